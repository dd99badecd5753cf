/*
 * Builds the texts sent to the model that drives a messenger page, and keeps what the runs learn
 * in the company's memory store. Notes go round in a loop: store_success_entry and store_fix_entry
 * both write through store_ui_entry, read_driver_memory searches for them, and memory_text
 * flattens the hits into the form step_messages takes. repair_hint is the one function here that
 * asks the model itself; it reuses the driver's system prompt and turns a failed snapshot or reply
 * into text instead of an error.
 */
#include "secretary/drive/prompts.hpp"

#include "core/unicode.hpp"
#include "memory/service.hpp"
#include "secretary/drive/text.hpp"

namespace secretary::drive {

namespace {

// Puts a line feed between elements and none after the last, so {"a", "", "b"} gives "a\n\nb"; an
// empty element is how the prompts get a blank line. The views are copied into the result, so they
// need to stay valid only during the call.
std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Both kinds of entry are written here. The path parts "secretary", the app id and "ui" are the
// same words read_driver_memory puts in its query, so change the two together or stored notes may
// no longer be found.
void store_ui_entry(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                    const std::string& body) {
  auto mem = memory::MemoryService::open_for(state.data_dir(), company_id);
  // A failed write changes nothing in the run.
  (void)mem.add_ext("reference", {"secretary", std::string(app_id), "ui"}, body, 1.0f, true);
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// JSON keys and the five kinds named in the text must agree with the field tables and with
// execute_action: a kind offered only here would come back as an unknown action.
const std::string& driver_system_prompt() {
  static const std::string prompt = join({
      "You are the browser-automation driver for the Zaderurud.",
      "You drive a messenger web app through a numbered page snapshot.",
      "The snapshot lists interactive elements as [1], [2], \u2026 \u2014 use ONLY these indices.",
      "",
      "Respond with a single JSON object and nothing else:",
      R"({"done": false, "note": "", "action": {"kind": "click|fill|type|press|upload", "target": "12", "value": ""}})",
      "",
      R"(- kind "click": click the element with index `target`.)",
      R"(- kind "fill": set input `target`'s value to `value` (for search/phone/contact forms).)",
      R"(- kind "type": type `value` into input `target` (for message composers).)",
      R"(- kind "press": press a key (`target` empty, `value` like "Enter" or "Shift+Enter").)",
      R"(- kind "upload": attach the file whose ABSOLUTE PATH is in `value` to the file input with)",
      "  index `target`. When the snapshot shows an attach/paperclip BUTTON instead of a visible",
      R"(  <input type="file">, click the button and let the next snapshot reveal the picker.)",
      "  After the file appears as attached (name/thumbnail listed in the composer), type any",
      "  caption asked for and send.",
      "",
      "SEARCHING:",
      "- Type the query into the search box. After filling it, report done=false so the next",
      "  snapshot shows the loaded result list \u2014 search results appear one UI cycle later.",
      "- Do not claim nothing matched until the snapshot actually shows the result list.",
      R"(- If nothing matches and the goal allows it, look for the "new contact / new chat" entry)",
      "  (\u0646\u0645\u0627\u06cc\u0634 \u0645\u062e\u0627\u0637\u0628 \u062c\u062f\u06cc\u062f, New Contact, "
      "add-contact icon) and continue as the goal instructs.",
      "",
      "SENDING RULES (critical):",
      "- In these messengers a PLAIN Enter SENDS the message. To send: press Enter",
      R"(  (kind "press", value "Enter") or CLICK the send button (paper-plane/arrow icon,)",
      "  or a button labeled \u0627\u0631\u0633\u0627\u0644 / send / \u062b\u0628\u062a).",
      R"(- A NEW LINE requires Shift+Enter (kind "press", value "Shift+Enter") )"
      "\u2014 never use",
      "  Shift+Enter when you intend to send.",
      "- Before typing the message, CLEAR the composer completely if it contains stray text or",
      "  newlines left over from failed attempts (select-all + Delete, or press a clear button).",
      "- Type the message EXACTLY as given \u2014 do not reorder, translate or alter it.",
      R"(Typing alone NEVER completes a send task; "done" is only accepted once the sent content)",
      "is visible as a chat bubble (or attachment row).",
      R"(Respond with {"done": true, "note": "...", "action": null} only when the goal is fully)",
      "reached (a lookup goal is done as soon as you have READ the answer).",
      "In `note`, always describe exactly which UI elements worked: their",
      "labels/placeholders/button texts and indices, so the same process can be repeated",
      "faster next time. This note is stored as memory. When you looked something up, state the",
      R"(concrete answer in `note` (e.g. "contact found: )"
      "\u0631\u06cc\u0627\u0636\u06cc"
      R"x( +989... (top row)").)x",
  });
  return prompt;
}

// Each step is a fresh pair of messages, with no earlier turns: the model knows what it did before
// only through `history`. Nothing is shortened here, so the size of the request is up to the
// caller.
std::vector<llm::ChatRequestMessage> step_messages(std::string_view app_id, std::string_view display_name,
                                                   std::string_view goal, std::string_view memory,
                                                   std::string_view history, std::string_view snapshot) {
  std::string user;
  user += "Web app: ";
  user += app_id;
  user += " (";
  user += display_name;
  user += ")\nGoal: ";
  user += goal;
  user += "\n\nMemory from previous sessions:\n";
  user += memory;
  user += "\n\nActions taken so far:\n";
  user += history;
  user += "\n\nCurrent page snapshot:\n";
  user += snapshot;
  user += "\n\nDecide the next single action, or finish when done. Respond with JSON only.";
  return {llm::ChatRequestMessage::simple("system", driver_system_prompt()),
          llm::ChatRequestMessage::simple("user", std::move(user))};
}

std::vector<std::string> read_driver_memory(app_state::AppState& state, std::string_view company_id,
                                            std::string_view app_id) {
  auto mem = memory::MemoryService::open_for(state.data_dir(), company_id);
  std::vector<std::string> lines;
  // For the app id "x" the query is "secretary x ui". The scores are dropped and the bodies keep
  // the order the search gave; no hits leave the vector empty, which memory_text answers with the
  // first-run text.
  for (auto& [entry, score] : mem.search("secretary " + std::string(app_id) + " ui", 4)) lines.push_back(entry.body);
  return lines;
}

std::string memory_text(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::string(kFirstRunMemory);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void store_success_entry(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                         std::string_view display_name, std::string_view note) {
  const std::string_view trimmed = core::text::trim(note);
  // Tested before the body is built, because the heading alone makes every body non-empty and an
  // entry without content could take one of the four places read back later.
  if (trimmed.empty()) return;
  store_ui_entry(state, company_id, app_id,
                 "Web app " + std::string(app_id) + " (" + std::string(display_name) + ") UI triggers:\n" +
                     std::string(trimmed));
}

// The goal is written into the body because the entries of one app share the same path, so only
// the body tells which task a fix belongs to.
void store_fix_entry(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                     std::string_view display_name, std::string_view goal, std::string_view instruction) {
  store_ui_entry(state, company_id, app_id,
                 "Web app " + std::string(app_id) + " (" + std::string(display_name) + ") fix for goal \"" +
                     std::string(goal) + "\": " + std::string(instruction));
}

std::string repair_hint(app_state::AppState& state, cdp::CdpBackend& browser, std::string_view app_id,
                        const webapp::WebAppSpec& spec, std::string_view goal, std::string_view attempt_issue,
                        const Waits& waits) {
  auto snap = browser.snapshot();
  // A failed snapshot does not end the repair: its error text stands in for the page, and the
  // model still has the goal and the issue to work from.
  const std::string page = snap ? *snap : "(snapshot failed: " + snap.error().message + ")";
  // Several elements are temporary strings seen through views. They live until the end of this
  // statement, by which time join has copied them; putting the list of views in a variable first
  // would leave those views dangling.
  const std::string prompt = join({
      "Web app: " + std::string(app_id) + " (" + spec.name + ")",
      "Task goal: " + std::string(goal),
      "",
      "The previous attempt FAILED with this issue:",
      attempt_issue,
      "",
      "Current page snapshot:",
      truncate(page, 16000),
      "",
      "Diagnose WHY the task failed on THIS app and describe the CORRECT way to complete it \u2014 name the "
      "concrete UI elements/labels to use, or the missing precondition that must happen first. Answer with ONE "
      "short paragraph of actionable instructions (no JSON).",
  });
  // The system prompt demands a JSON object, so the user prompt has to end by asking for plain
  // prose, or the answer would be shaped like a page action.
  auto reply = generate_selected(state,
                                 {llm::ChatRequestMessage::simple("system", driver_system_prompt()),
                                  llm::ChatRequestMessage::simple("user", prompt)},
                                 waits);
  if (!reply) return "(repair pass unavailable: " + reply.error().message + ")";
  // The mark added to a cut text comes on top of the limit, so a long reply ends up as 800
  // characters plus "…".
  return truncate(*reply, 800);
}

}  // namespace secretary::drive
