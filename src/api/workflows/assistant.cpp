// The workflow assistant: the designer designs or edits a graph from the chat, the explainer
// says in plain words what the graph does, and the verifier compares that with the request;
// a rejected graph is designed again with the verifier's reason, three attempts at most.
// Every model call goes through the Zaderurud's gated call, one at a time per process.
#include <cctype>
#include <future>

#include "api/http/json_body.hpp"
#include "api/workflows/answers.hpp"
#include "api/workflows/workflows.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "memory_extract/parse.hpp"
#include "workflows/store.hpp"
#include "workflows/validate.hpp"

namespace api::workflows {

namespace {

using core::json::Need;
using llm::ChatRequestMessage;

// The answer serves both as the description returned to the user and as the summary the verifier
// judges, so it has to stay plain text. The request it names as the language guide is sent in the
// user message by describe_graph_info.
constexpr std::string_view kExplainerPrompt =
    "You are the graph explainer inside TolVane's workflow designer. Read the workflow JSON and write what this graph "
    "DOES in plain humanized language a non-technical user understands: what triggers it, what happens step by step, "
    "and what the user receives at the end. 2-5 short sentences, no jargon, no node ids, no JSON, no markdown. Write in "
    "the SAME language as the user's request below (Persian request \u2192 Persian answer, otherwise English).";

// The keys "match" and "reason" are read by verify_graph_info; renaming "match" on one side alone
// would make every verdict a rejection.
constexpr std::string_view kVerifierPrompt =
    "You are the verifier for TolVane's workflow designer. Compare the USER REQUEST with the GRAPH SUMMARY (written by "
    "a second model describing the generated graph) and the graph JSON. Respond with JSON ONLY: {\"match\": "
    "true|false, \"reason\": \"<one short sentence>\"}. match=true ONLY when the trigger, the main steps and the final "
    "delivery in the summary do what the user asked. Be lenient on wording, strict on behavior.";

constexpr std::string_view kParseFeedback =
    "PREVIOUS ATTEMPT returned JSON the system could not parse. Respond with JSON ONLY (no markdown fence, no prose "
    "outside the JSON object). Double-check the JSON is complete and valid.";

secretary::drive::Waits waits_of(const ApiState& st) {
  secretary::drive::Waits w;
  w.clock = st.assistant_clock ? st.assistant_clock : core::system_clock();
  return w;
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// A JSON value of a reply: the fenced block first, then the first brace-balanced object.
std::optional<Json> fenced_or_object(std::string_view text) {
  if (auto v = extract_fenced_json(text)) return v;
  if (auto v = memory_extract::extract_json_object(text); v.ok()) return std::move(*v);
  return std::nullopt;
}

bool has_persian_letter(std::string_view text) {
  // U+0600..U+06FF are the two-byte sequences whose lead byte is 0xD8..0xDB.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Both bytes are tested: U+06AF is DA AF, a lead within the range and a continuation byte (AF
    // & C0 = 80). The loop bound keeps `i + 1` inside the text, so a lead byte at the very end
    // does not count and an empty text gives false.
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead >= 0xD8 && lead <= 0xDB && (next & 0xC0) == 0x80) return true;
  }
  return false;
}

// The answer body of a finished request.
Response answer(bool ok, const std::string& reply, const std::optional<Json>& workflow,
                const std::vector<std::string>& errors, const std::string& description, bool verified, int attempts,
                bool with_error = false) {
  // The status is 200 even when `ok` is false. `with_error` puts the joined errors, such as "a;
  // b", in "error" and leaves "workflow" out; otherwise "workflow" is present, as null when there
  // is none.
  Json out = Json::object();
  out["ok"] = ok;
  out["reply"] = reply;
  if (with_error) {
    out["error"] = join(errors, "; ");
  } else {
    out["workflow"] = workflow ? *workflow : Json(nullptr);
  }
  out["errors"] = errors;
  out["description"] = description;
  out["verified"] = verified;
  out["attempts"] = attempts;
  return Response::json(200, out);
}

}  // namespace

core::Result<AssistantMessage> AssistantMessage::from_json(const Json& v) {
  AssistantMessage m;
  core::json::RecordReader r("AssistantMessage");
  r.field("role", m.role, Need::Required).field("content", m.content, Need::Required);
  TV_CHECK(r.read(v));
  return m;
}

core::Result<AssistantRequest> AssistantRequest::from_json(const Json& v) {
  AssistantRequest out;
  // A body that is not an object reads as an empty request, which workflows_assistant then refuses
  // with "messages required".
  if (!v.is_object()) return out;
  Json workflow;
  core::json::RecordReader r("AssistantRequest");
  r.field("messages", out.messages).field("workflow", workflow);
  TV_CHECK(r.read(v));
  if (!workflow.is_null()) out.workflow = std::move(workflow);
  return out;
}

std::optional<Json> extract_fenced_json(std::string_view text) {
  // For a reply of ```json, a newline, {}, a newline and ```, `p` moves from 3 past the tag to 7
  // and past the newline to 8, the closing fence is found at 11, and the text between parses as
  // {}. A block that does not parse is passed over.
  size_t open = text.find("```");
  while (open != std::string_view::npos) {
    size_t p = open + 3;
    if (text.substr(p, 4) == "json") p += 4;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    const size_t close = text.find("```", p);
    // An unclosed fence ends the search, so a reply cut off in mid-block yields nothing here and
    // is left to the looser searches of the callers.
    if (close == std::string_view::npos) return std::nullopt;
    if (auto v = core::json::parse(core::text::trim(text.substr(p, close - p))); v.ok()) return std::move(*v);
    open = text.find("```", close + 3);
  }
  return std::nullopt;
}

core::Result<std::string> call_assistant_llm(const ApiState& st, const std::vector<ChatRequestMessage>& messages,
                                             uint32_t max_tokens) {
  const secretary::drive::Waits waits = waits_of(st);
  // Retries only failures whose text looks temporary (429, 502, 503 or the concurrency limit),
  // found by searching the message. The pause grows by three seconds per try, 3 then 6 and so on,
  // and runs on the assistant clock. The limit is tested before the pause, so the last failure
  // returns at once.
  for (int attempt = 1;; ++attempt) {
    auto r = secretary::drive::generate_selected_with(max_tokens, *st.app, messages, waits);
    if (r.ok()) return r;
    const std::string failed = "LLM call failed: " + r.error().message;
    const bool transient = failed.find("429") != std::string::npos ||
                           failed.find("Concurrency limit") != std::string::npos ||
                           failed.find("503") != std::string::npos || failed.find("502") != std::string::npos;
    if (!transient || attempt >= kModelCallTries) return core::fail(failed);
    waits.clock->sleep_for(std::chrono::seconds(3 * attempt));
  }
}

AssistantOutput parse_assistant_output(const ApiState& st, const std::string& text) {
  AssistantOutput out;
  const std::string trim = trimmed(text);
  std::optional<Json> value = fenced_or_object(text);
  if (!value) {
    // Last resort after the fenced block and the balanced object: everything from the first '{' to
    // the last '}' is tried as one value. `first < last` keeps out a text such as "} {", where the
    // length would wrap below zero.
    const size_t first = trim.find('{'), last = trim.rfind('}');
    if (first != std::string::npos && last != std::string::npos && first < last)
      if (auto v = core::json::parse(std::string_view(trim).substr(first, last - first + 1)); v.ok())
        value = std::move(*v);
  }
  if (!value) {
    out.errors.push_back("assistant returned unparseable JSON: " + llm::errors::truncate_text(trim, 200));
    return out;
  }
  out.parsed = true;
  if (const Json* reply = core::json::get(*value, "reply"); reply && reply->is_string()) out.reply = reply->get<std::string>();
  std::optional<Json> candidate;
  // The workflow can sit under "workflow" or be the whole value, recognised by its "nodes" array.
  // A null candidate counts as none, which leaves a plain chat reply.
  if (const Json* wf = core::json::get(*value, "workflow")) {
    candidate = *wf;
  } else if (const Json* nodes = core::json::get(*value, "nodes"); nodes && nodes->is_array()) {
    candidate = *value;
  }
  if (candidate && candidate->is_null()) candidate.reset();
  if (!candidate) return out;
  // Shape and validation errors are reported beside the workflow rather than replacing it, so the
  // caller still receives a graph that has errors. Validation needs the typed record and is
  // skipped when the shape does not read.
  auto record = ::workflows::Workflow::from_json(*candidate);
  if (!record.ok()) {
    out.errors.push_back("workflow shape invalid: " + record.error().message);
  } else {
    out.errors = ::workflows::validate(*record, all_staff_names(*st.app), all_channel_ids(*st.app));
  }
  out.workflow = std::move(candidate);
  return out;
}

std::string describe_graph_info(const std::string& graph_json, const std::string& lang_hint, app_state::AppState& app,
                                const secretary::drive::Waits& waits) {
  std::vector<ChatRequestMessage> messages{
      ChatRequestMessage::simple("system", std::string(kExplainerPrompt)),
      ChatRequestMessage::simple("user",
                                 "User request (language hint): " + lang_hint + "\n\nWorkflow JSON:\n" + graph_json)};
  // A task of its own, awaited; a failure of any kind gives the empty description.
  auto shared = app.shared();
  // Without a shared handle no call is made. The task captures `shared` to keep the application
  // alive while it runs, and owns its copies of the messages and waits.
  if (!shared) return "";
  auto task = std::async(std::launch::async, [shared, messages = std::move(messages), waits]() -> std::string {
    auto r = secretary::drive::generate_selected_with(kExplainerTokens, *shared, messages, waits);
    return r.ok() ? trimmed(*r) : std::string();
  });
  try {
    // Waits for the task and rethrows what it threw; the catch turns that into the empty
    // description, which verify_graph_info treats as a mismatch.
    return task.get();
  } catch (...) {
    return "";
  }
}

GraphVerdict verify_graph_info(const ApiState& st, const std::string& user_request, const std::string& description,
                               const std::string& graph_json) {
  // Two cases are settled without a model call: no request to compare with passes, and no summary
  // fails, so a failed explainer costs a design attempt.
  if (core::text::is_blank(user_request)) return {true, "no user request to check against"};
  if (core::text::is_blank(description)) return {false, "describer returned no summary"};
  const std::vector<ChatRequestMessage> messages{
      ChatRequestMessage::simple("system", std::string(kVerifierPrompt)),
      ChatRequestMessage::simple("user", "USER REQUEST:\n" + user_request + "\n\nGRAPH SUMMARY:\n" + description +
                                             "\n\nGRAPH JSON:\n" + graph_json)};
  // Only an unparseable verdict is asked for again, once; a failed call is final here because
  // call_assistant_llm has done its own retries.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = call_assistant_llm(st, messages, kVerifierTokens);
    if (!r.ok()) return {false, "verifier LLM failed: " + r.error().message};
    auto v = fenced_or_object(*r);
    if (!v) continue;
    GraphVerdict out;
    const Json* match = core::json::get(*v, "match");
    // Anything but the boolean true is a rejection: a missing "match" and the string "true" both
    // give false.
    out.matched = match && match->is_boolean() && match->get<bool>();
    const Json* reason = core::json::get(*v, "reason");
    out.reason = reason && reason->is_string() ? reason->get<std::string>() : "no reason";
    return out;
  }
  return {false, "verifier returned unparseable JSON"};
}

std::optional<Json> inject_description(std::optional<Json> workflow, const std::string& description) {
  if (workflow && workflow->is_object()) (*workflow)["description"] = description;
  return workflow;
}

std::string fallback_assistant_reply(const std::string& user_request, const Json& workflow) {
  // A missing name becomes "workflow" and missing nodes count as 0. A graph named "Daily" with
  // three nodes gives: Built workflow "Daily" with 3 nodes.
  const Json* name = core::json::get(workflow, "name");
  const std::string title = name && name->is_string() ? name->get<std::string>() : "workflow";
  const Json* nodes = core::json::get(workflow, "nodes");
  const std::string count = std::to_string(nodes && nodes->is_array() ? nodes->size() : 0);
  if (has_persian_letter(user_request))
    return "\u06af\u0631\u062f\u0634\u200c\u06a9\u0627\u0631 \u00ab" + title + "\u00bb \u0628\u0627 " + count +
           " \u06af\u0631\u0647 \u0633\u0627\u062e\u062a\u0647 \u0634\u062f \u2014 \u062f\u0631 \u062a\u0628 "
           "\u06af\u0631\u0627\u0641 \u0628\u0627\u0632\u0628\u06cc\u0646\u06cc \u06a9\u0646 \u0648 \u0628\u0639\u062f "
           "\u0645\u0646\u062a\u0634\u0631 \u06a9\u0646.";
  return "Built workflow \"" + title + "\" with " + count + " nodes \u2014 review it in the Graph tab, then publish.";
}

// Each attempt runs design, parse, describe and verify in that order. It answers early on a failed
// design call (502), on a reply without a workflow and on a match; an unparseable reply or a
// rejection sets `feedback` and goes round again until the attempts run out.
Response workflows_assistant(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  auto read = AssistantRequest::from_json(body);
  if (!read.ok()) return unfit_body(read.error().message);
  const AssistantRequest& in = *read;
  const std::string wid = req.param("wid");
  if (in.messages.empty()) return failure(400, "messages required");

  std::string user_request;
  for (auto it = in.messages.rbegin(); it != in.messages.rend(); ++it)
    if (it->role != "assistant") {
      // The newest message not from the assistant is the request the graph is checked against.
      // With none it stays empty, and verify_graph_info then passes the graph if it has a summary
      // or not.
      user_request = it->content;
      break;
    }
  const Json* nodes = in.workflow ? core::json::get(*in.workflow, "nodes") : nullptr;
  const bool editing = nodes && nodes->is_array() && !nodes->empty();
  const std::string current = editing ? core::json::dump_pretty(*in.workflow) : std::string();
  const std::string office = assistant_office_context(st, wid);
  std::vector<ChatRequestMessage> history;
  // Keeps the last kHistoryWindow messages; the size test comes first because the unsigned
  // subtraction would wrap on a shorter list. A list two longer than the window starts at index 2.
  const size_t from = in.messages.size() > kHistoryWindow ? in.messages.size() - kHistoryWindow : 0;
  for (size_t i = from; i < in.messages.size(); ++i)
    history.push_back(ChatRequestMessage::simple(in.messages[i].role == "assistant" ? "assistant" : "user",
                                                 in.messages[i].content));

  std::string feedback, reason, reply, description;
  std::optional<Json> workflow;
  std::vector<std::string> errors;
  for (int attempt = 1; attempt <= kDesignAttempts; ++attempt) {
    std::vector<ChatRequestMessage> messages{
        ChatRequestMessage::simple("system", assistant_system_prompt(wid, office, editing, current, feedback))};
    // Each attempt starts from the same history; rejected replies are not added, so the feedback
    // in the system prompt is all the designer learns of them.
    messages.insert(messages.end(), history.begin(), history.end());
    auto raw = call_assistant_llm(st, messages, kDesignerTokens);
    if (!raw.ok()) return failure(502, raw.error().message);
    AssistantOutput out = parse_assistant_output(st, *raw);
    if (!out.parsed) {
      if (attempt < kDesignAttempts) {
        feedback = std::string(kParseFeedback);
        continue;
      }
      return answer(false, out.reply, std::nullopt, out.errors, "", false, attempt, true);
    }
    if (core::text::is_blank(out.reply) && out.workflow)
      out.reply = fallback_assistant_reply(user_request, *out.workflow);
    // A reply without a workflow is a chat answer: there is no graph to describe or check, so it
    // returns as verified.
    if (!out.workflow) return answer(true, out.reply, std::nullopt, out.errors, "", true, attempt);
    const std::string graph = core::json::dump_pretty(*out.workflow);
    const std::string desc = describe_graph_info(graph, user_request, *st.app, waits_of(st));
    const GraphVerdict verdict = verify_graph_info(st, user_request, desc, graph);
    reply = out.reply;
    workflow = out.workflow;
    errors = out.errors;
    description = desc;
    reason = verdict.reason;
    // Only the verdict decides here: validation errors do not start another attempt by themselves
    // but travel in the answer.
    if (verdict.matched)
      return answer(true, reply, inject_description(workflow, description), errors, description, true, attempt);
    feedback = "PREVIOUS ATTEMPT " + std::to_string(attempt) + " WAS REJECTED by the verifier because: " + reason +
               ". Fix the graph so its behavior matches the user's request below, then return the FULL corrected doc.";
  }
  // Reached only when the verifier rejected the last attempt: that graph is still returned, with
  // ok true and verified false, and the reason is added to its errors.
  errors.push_back("graph self-check did not pass after " + std::to_string(kDesignAttempts) +
                   " attempts: " + reason);
  return answer(true, reply, inject_description(workflow, description), errors, description, false, kDesignAttempts);
}

Response describe_workflow(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  const std::string wid = req.param("wid"), id = req.param("id");
  // The description is saved as a draft of `wid`, a posted workflow whole: an edit like a
  // create, so another company's workspace is refused before anything is read or asked.
  if (auto refused = company_guard(st, req, wid)) return *refused;
  const ::workflows::WorkflowStore store(st.app->data_dir());
  std::optional<::workflows::Workflow> record;
  // A posted workflow comes first, the stored draft next and a published one last. A posted value
  // that does not read as a workflow is passed over, not refused.
  if (const Json* posted = core::json::get(body, "workflow"))
    if (auto wf = ::workflows::Workflow::from_json(*posted); wf.ok()) record = std::move(*wf);
  if (!record) record = store.get_draft(wid, id);
  if (!record)
    for (auto& [workspace, pub] : store.all_published())
      if (pub.doc.id == id) {
        record = std::move(pub.doc);
        break;
      }
  if (!record) return failure(404, "workflow not found");
  const Json* lang = core::json::get(body, "lang");
  const std::string hint = lang && lang->is_string() ? lang->get<std::string>() : std::string();
  record->description = describe_graph_info(record->to_pretty(), hint, *st.app, waits_of(st));
  (void)store.save_draft(wid, *record);  // a failed save is not reported
  Json out = ok_body();
  out["description"] = record->description;
  return Response::json(200, out);
}

}  // namespace api::workflows
