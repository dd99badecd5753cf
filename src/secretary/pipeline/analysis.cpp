/*
 * Finds out what a web app is for by letting the model look around in a live browser, and returns
 * a cleaned list of inputs to watch and actions to perform. analyze opens the app and runs a
 * bounded number of rounds; in each, ask sends the page state to the model, which either names one
 * element to click or finishes. If the rounds run out, a last request demands the result. The
 * requests share no chat history: the notes and the latest snapshot, put into every prompt, are
 * all that the model remembers. parse_analysis then checks and tidies the answer before callers
 * see it.
 */
#include "secretary/pipeline/analysis.hpp"

#include <set>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/reply.hpp"

namespace secretary::pipeline {

namespace rec = core::record;
using rec::field;

namespace {

// A JSON null in `analysis` reads as none, like a missing key.
const auto& explore_table() {
  static const auto t = rec::table<ExploreResponse>("ExploreResponse", field<&ExploreResponse::done>("done"),
                                                    field<&ExploreResponse::explore>("explore"),
                                                    field<&ExploreResponse::analysis>("analysis"));
  return t;
}
// Only the name is marked required, so a model that leaves out a description does not spoil the
// whole analysis. The input and action tables follow the same pattern with their id and name.
const auto& arg_table() {
  static const auto t = rec::table<AnalysisArg>("AnalysisArg", field<&AnalysisArg::name>("name", rec::Required),
                                                field<&AnalysisArg::description>("description"),
                                                field<&AnalysisArg::required>("required"));
  return t;
}
const auto& input_table() {
  static const auto t = rec::table<AnalysisInput>("AnalysisInput", field<&AnalysisInput::id>("id", rec::Required),
                                                  field<&AnalysisInput::title>("title"),
                                                  field<&AnalysisInput::description>("description"));
  return t;
}
const auto& action_table() {
  static const auto t = rec::table<AnalysisAction>(
      "AnalysisAction", field<&AnalysisAction::name>("name", rec::Required), field<&AnalysisAction::title>("title"),
      field<&AnalysisAction::description>("description"), field<&AnalysisAction::goal>("goal"),
      field<&AnalysisAction::args>("args"));
  return t;
}
// No field is marked required here: parse_analysis supplies a missing kind and itself refuses an
// answer without actions.
const auto& result_table() {
  static const auto t = rec::table<AnalysisResult>(
      "AnalysisResult", field<&AnalysisResult::kind>("kind"), field<&AnalysisResult::summary>("summary"),
      field<&AnalysisResult::inputs>("inputs"), field<&AnalysisResult::actions>("actions"));
  return t;
}

bool blank(std::string_view s) { return core::text::is_blank(s); }
std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// Starts with a full stop because ask appends it straight after the read error. This wording
// leaves the model free to explore or finish, while the one below, for the last request, insists
// on "done": true.
constexpr std::string_view kDecisionCorrection =
    ". Return the SAME decision as ONE complete compact JSON object on a SINGLE line: {\"done\": bool, "
    "\"explore\": \"\", ...} \u2014 short strings, no markdown, no trailing commas, escape every double quote "
    "inside strings.";
constexpr std::string_view kAnalysisCorrection =
    ". Return the SAME analysis as ONE complete compact JSON object on a SINGLE line: {\"done\": true, "
    "\"explore\": \"\", \"analysis\": {...}} \u2014 short strings, no markdown, no trailing commas, escape every "
    "double quote inside strings.";
constexpr std::string_view kNoAnalysis = "analysis finished without the analysis object";
constexpr std::string_view kCancelled = "cancelled by user";

// The keys shown to the model must match the names in the tables above, or its answers will not be
// read into the fields. Rule 5 asks for snake_case names, but parse_analysis does not rely on it
// and normalizes each name itself.
constexpr std::string_view kSystemPrompt = R"(You analyse a web app for the Zaderurud, an AI office assistant that will operate the app on behalf of the office.
You are shown the app's page snapshot, in which interactive elements are listed as [1], [2], ….

The app can be ANY web app the office uses: a messenger, a CRM, an online shop, a social network,
a mail client, a dashboard or anything else the manager added. NEVER assume a specific product or
vendor: everything you report is derived from what you actually see on the pages, in the app's own
labels and wording.

Your job: identify the app's MOST-USED functionalities and report them as a structured contract
that the Zaderurud will use from now on.

Exploring: you may first reply {"done": false, "explore": "<index>", "analysis": null} to click one
element (a main section, a menu entry) and see the next snapshot. Explore at most the few sections
that matter. While exploring NEVER submit forms and never post or delete anything.

Finishing: when you know enough, reply {"done": true, "explore": "", "analysis": ...} with this
exact analysis shape:
{"kind": "messenger|crm|shop|social|mail|dashboard|other",
 "summary": "one short paragraph: what this app is and what the office will use it for",
 "inputs": [{"id": "dotted.id", "title": "Human name", "description": "What appears here and why the Zaderurud must watch it"}],
 "actions": [{"name": "snake_case", "title": "Human name", "description": "What it does, when to use it",
              "goal": "Precise driving instruction for a browser agent, with {arg} placeholders for each arg",
              "args": [{"name": "arg", "description": "meaning", "required": true}]}]}

Rules:
1. Inputs are pages or lists the Zaderurud should MONITOR for changes (a chat list, an orders feed,
   a notifications page); only lists that carry events the office cares about.
2. For SOCIAL and MESSENGER apps the input side is mandatory: every distinct list where new
   messages appear — direct chats, groups, channels (one input per list when the app separates
   them; the single conversation list only when it mixes all of them) — with a description of how
   the Zaderurud can tell WHO sent a new message (user, group or channel) and WHERE it appears on
   the page.
3. Actions are the MOST-USED operations, not an exhaustive sitemap. For SOCIAL and MESSENGER apps
   cover this standard set whenever the app supports it: send_message (args to, text), send_file
   (args to, file_path, caption), search (arg query; finds chats, contacts AND their messages),
   add_contact (args name, handle; saves a person by phone number or @username), join_group (arg
   link_or_name), leave_group (arg group), join_channel (arg link_or_name), leave_channel (arg
   channel). For any other kind of app, the operations its users do daily.
4. Every action's goal is a complete, self-contained instruction that an LLM browser driver can
   execute on this app (what to open, click or search, and what the final success looks like),
   with {arg} placeholders exactly where the call-time values go.
5. Action names are snake_case, stable and unique; use "send_message", "search" and "send_file"
   EXACTLY for those messenger operations (staff rely on them).
6. VALID JSON ONLY: one object, no markdown fences, no commentary before or after; escape every
   double quote inside strings («guillemets» are preferred when quoting app labels); descriptions
   at most two sentences, so that the whole object stays small and is never cut off in the middle
   of a list.
Respond with JSON only.)";

// The page's title and its visible navigation labels (at most 30, each under 40 units).
constexpr std::string_view kPageContextJs = R"((() => {
  const vis = (el) => { if (!el) return false; const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
    const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  const sel = 'nav a,nav button,[role="navigation"] a,[role="tab"],header a,aside a,[class*="menu" i] a,[class*="sidebar" i] a';
  const seen = new Set(); const out = [];
  for (const el of document.querySelectorAll(sel)) {
    if (!vis(el)) continue;
    const t = (el.textContent || '').trim();
    if (!t || t.length >= 40 || seen.has(t)) continue;
    seen.add(t); out.push(t);
    if (out.length >= 30) break;
  }
  return JSON.stringify({title: document.title || '', sections: out});
})())";

}  // namespace

core::Result<ExploreResponse> ExploreResponse::from_json(const Json& v) {
  auto r = read_record(explore_table(), v, "ExploreResponse");
  return r;
}
core::Result<AnalysisArg> AnalysisArg::from_json(const Json& v) { return read_record(arg_table(), v, "AnalysisArg"); }
core::Result<AnalysisInput> AnalysisInput::from_json(const Json& v) {
  return read_record(input_table(), v, "AnalysisInput");
}
core::Result<AnalysisAction> AnalysisAction::from_json(const Json& v) {
  return read_record(action_table(), v, "AnalysisAction");
}
core::Result<AnalysisResult> AnalysisResult::from_json(const Json& v) {
  return read_record(result_table(), v, "AnalysisResult");
}

Json ExploreResponse::to_json() const { return explore_table().write(*this); }
Json AnalysisArg::to_json() const { return arg_table().write(*this); }
Json AnalysisInput::to_json() const { return input_table().write(*this); }
Json AnalysisAction::to_json() const { return action_table().write(*this); }
Json AnalysisResult::to_json() const { return result_table().write(*this); }

// Checks only the outer decision. The analysis inside stays raw JSON until parse_analysis reads
// it, so an analysis of the wrong shape does not trigger the second try in ask.
core::Result<ExploreResponse> parse_explore(std::string_view reply) {
  return read_json_reply<ExploreResponse>(reply, [](const Json& v) { return ExploreResponse::from_json(v); });
}

// Reduces a name to lower-case ASCII letters, digits and single underscores. "Send Message!"
// becomes "send_message": the space gives "_", and the "_" from the final "!" is stripped.
// "sendMessage" becomes "sendmessage", as capitals do not split words. A name with no ASCII letter
// or digit, such as one wholly in Persian, comes out empty, and parse_analysis drops that action.
std::string normalize_action_name(std::string_view name) {
  std::string out;
  for (char c : core::text::trim(name)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      out += c;
    } else if (u >= 'A' && u <= 'Z') {
      out += static_cast<char>(u - 'A' + 'a');
    } else if (u < 0x80 || u >= 0xC0) {
      // One "_" per character: ASCII others and the lead byte of a multi-byte character
      // (continuation bytes add nothing).
      if (!out.empty() && out.back() != '_') out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  size_t lead = out.find_first_not_of('_');
  return lead == std::string::npos ? std::string() : out.substr(lead);
}

// Turns the raw analysis into one that callers can use as keys: action names normalized and
// distinct, input ids non-blank and distinct, order kept. Bad single entries are dropped quietly;
// only a wrong overall shape or a missing action list fails the whole.
core::Result<AnalysisResult> parse_analysis(Json value) {
  auto read = AnalysisResult::from_json(value);
  if (!read) return core::Error("analysis object has the wrong shape: " + read.error().message);
  AnalysisResult r = std::move(*read);
  if (blank(r.kind)) r.kind = "other";
  // An answer without a single action is taken as a sign that the page never loaded. An empty list
  // of inputs is accepted.
  if (r.actions.empty()) return core::Error("the analysis found no actions \u2014 the app may not have loaded");
  std::vector<AnalysisAction> kept;
  std::set<std::string> taken;
  for (auto& a : r.actions) {
    // Counts the actions kept so far, not those read, so dropped entries use up no place; the
    // earliest ones win.
    if (kept.size() >= kMaxActions) break;
    std::string name = normalize_action_name(a.name);
    if (name.empty()) continue;
    // Compared after normalizing, so "Send Message" and "send_message" clash and the first stays.
    if (!taken.insert(name).second) continue;
    // A bare name gives a driver nothing to carry out.
    if (blank(a.title) && blank(a.description) && blank(a.goal)) continue;
    // The goal is the driving instruction, so it is filled from the other texts: title "Search"
    // and description "Finds chats" give "Search: Finds chats".
    if (blank(a.goal)) a.goal = a.title + ": " + a.description;
    a.name = std::move(name);
    kept.push_back(std::move(a));
  }
  r.actions = std::move(kept);
  std::vector<AnalysisInput> inputs;
  std::set<std::string> ids;
  for (auto& in : r.inputs) {
    // Trimmed before comparing, so "chats" and " chats " count as one input, and the first is
    // kept. Unlike action names, ids are not lower-cased, and their number is not capped.
    const std::string id = trimmed(in.id);
    if (id.empty() || !ids.insert(id).second) continue;
    inputs.push_back(std::move(in));
  }
  r.inputs = std::move(inputs);
  return r;
}

// Extra orientation for the model, not a condition for going on: a failed evaluation gives an
// empty string, and a result of an unexpected form leaves the title and labels blank.
std::string page_context(cdp::CdpBackend& browser) {
  auto v = browser.eval_raw(std::string(kPageContextJs));
  if (!v) return "";
  std::string title, labels;
  if (v->is_string()) {
    // The script returns its object through JSON.stringify, so the value arrives as a string and
    // has to be parsed here. Each member's type is checked before use, since the title and labels
    // come from a foreign page.
    auto obj = core::json::parse(v->get<std::string>());
    if (obj && obj->is_object()) {
      if (auto t = obj->find("title"); t != obj->end() && t->is_string()) title = t->get<std::string>();
      if (auto s = obj->find("sections"); s != obj->end() && s->is_array())
        for (const auto& e : *s)
          if (e.is_string()) labels += (labels.empty() ? "" : ", ") + e.get<std::string>();
    }
  }
  return "Page title: " + title + "\nVisible sections/nav: " + labels;
}

// The usage setting outranks the detected kind: a messenger marked "work" is not social, and an
// app of kind "crm" marked "social" is. Only with another or empty usage does the kind decide.
bool is_social(const webapp::WebApp& app) {
  if (app.usage == "work") return false;
  if (app.usage == "social") return true;
  return app.kind == "social" || app.kind == "messenger";
}

std::string analysis_system_prompt() {
  return with_manifest_section(kSystemPrompt, "analysis");
}

// Carries everything the model needs for one decision, since earlier requests are not sent again.
// The snapshot is cut here; click results were already cut when they were added to the notes.
std::string cycle_prompt(const webapp::WebApp& app, const std::string& context, const std::string& notes,
                         const std::string& snapshot) {
  return "App: " + app.title + " (" + app.id + ")\nURL: " + app.url + "\n\n" + context +
         "\n\nSections explored so far:\n" + notes + "\n\nCurrent page snapshot:\n" +
         drive::truncate(snapshot, kSnapshotChars) +
         "\n\nExplore one more section, or finish with the analysis. Respond with JSON only.";
}

// The snapshot passed in was taken at the start of the last round, so the effect of a click made
// in that round shows only in the notes.
std::string final_prompt(const webapp::WebApp& app, const std::string& notes, const std::string& snapshot) {
  return "App: " + app.title + " (" + app.id + ")\nURL: " + app.url + "\n\nSections explored:\n" + notes +
         "\n\nLast page snapshot:\n" + drive::truncate(snapshot, kSnapshotChars) +
         "\n\nProduce the analysis NOW from everything seen. Respond with JSON only: "
         "{\"done\": true, \"explore\": \"\", \"analysis\": {...}}.";
}

namespace {

// One decision of the model, asked again once with the read error when it is not JSON.
core::Result<ExploreResponse> ask(app_state::AppState& state, const std::string& system, const std::string& user,
                                  std::string_view correction, const drive::Waits& waits) {
  std::vector<llm::ChatRequestMessage> msgs{llm::ChatRequestMessage::simple("system", system),
                                            llm::ChatRequestMessage::simple("user", user)};
  auto reply = drive::generate_selected_with(kReplyTokens, state, msgs, waits);
  // A failed request is returned at once; only a reply that cannot be read earns the second try.
  if (!reply) return reply.error();
  auto parsed = parse_explore(*reply);
  if (parsed) return parsed;
  // Replaces the user message instead of adding one, so the second request again has two messages:
  // the system prompt and the same question, now followed by the read error and the wanted format.
  msgs.back() = llm::ChatRequestMessage::simple(
      "user", user + "\n\nIMPORTANT: your previous reply was NOT valid JSON \u2014 fix: " + parsed.error().message +
                  std::string(correction));
  auto again = drive::generate_selected_with(kReplyTokens, state, msgs, waits);
  if (!again) return again.error();
  // A second unreadable reply is final, and its error goes to the caller.
  return parse_explore(*again);
}

// A null flag means that the caller offers no way to cancel.
bool aborted(const AbortFlag& abort) { return abort && abort->load(); }

}  // namespace

// Needs a running manager, whose browser for this company and app it uses. When live is given,
// each navigation and click is also shown there as a tool call, first as running and then as done
// or failed; without it the analysis takes the same course.
core::Result<AnalysisResult> analyze(app_state::AppState& state, const webapp::WebApp& app,
                                     const std::optional<session::LiveMessage>& live, const AbortFlag& abort,
                                     const drive::Waits& waits) {
  auto m = manager_of(state);
  if (!m) return core::Error("the Zaderurud is not running");
  auto browser = browser_pool::daemon_browser(*m, launch_policy(state), app.company_id, app.id);
  if (!browser) return browser.error();
  const Json open_input{{"operation", "open"}, {"url", app.url}};
  // Remembers which entry of the live message the next done or error call belongs to. It is set
  // whenever live is set, which is why it can be dereferenced under the same condition.
  std::optional<size_t> part;
  if (live) part = session::Live::tool_running(*live, "browser", open_input);
  // Unlike a failed click or snapshot later on, a failure to open the app ends the analysis, as
  // there would be nothing to look at.
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) {
    if (live) session::Live::tool_error(*live, *part, "browser", open_input, nav.error().message);
    return nav.error();
  }
  if (live) session::Live::tool_done(*live, *part, "browser", open_input);

  const std::string system = analysis_system_prompt();
  std::vector<std::string> notes;
  std::string snapshot;
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < notes.size(); ++i) out += (i ? "\n" : "") + notes[i];
    return out;
  };
  // Shared by an early finish and the last request. It tests the analysis itself and not the done
  // flag, so a model that claims to be done but sends null gets a plain error instead of a shape
  // error.
  auto finish_with = [](const ExploreResponse& r) -> core::Result<AnalysisResult> {
    if (r.analysis.is_null()) return core::Error(std::string(kNoAnalysis));
    return parse_analysis(r.analysis);
  };
  // Each round makes one decision and at most one click. The abort flag is read between rounds, so
  // a model request already under way is completed before a cancel takes effect.
  for (size_t cycle = 0; cycle < kExploreCycles; ++cycle) {
    if (aborted(abort)) return core::Error(std::string(kCancelled));
    auto snap = (*browser)->snapshot();
    // A failed snapshot does not stop the round: the model reads the failure text in place of the
    // page and can still decide from the navigation labels and notes.
    snapshot = snap ? *snap : "(snapshot failed: " + snap.error().message + ")";
    const std::string context = page_context(**browser);
    const std::string notes_text = notes.empty() ? "(none yet \u2014 this is the app's home page)" : joined();
    auto decision = ask(state, system, cycle_prompt(app, context, notes_text, snapshot), kDecisionCorrection, waits);
    if (!decision) return decision.error();
    if (decision->done) return finish_with(*decision);
    const std::string target = trimmed(decision->explore);
    // Neither finished nor chose: asking the same again would gain little, so the loop ends and
    // the final prompt, which includes this note, demands the result.
    if (target.empty()) {
      notes.push_back("(model neither finished nor chose a section \u2014 finishing)");
      break;
    }
    // The brackets are only for the live display, in the style of the snapshot's own listing: an
    // answer of "5" is shown as "[5]" while click receives "5".
    const Json click_input{{"operation", "click"}, {"target", "[" + target + "]"}};
    if (live) part = session::Live::tool_running(*live, "browser", click_input);
    auto clicked = (*browser)->click(target);
    if (clicked) {
      // Cut once for both the live message and the notes. The notes go into every later prompt, so
      // uncut results would make each request longer than the one before.
      const std::string shown = drive::truncate(*clicked, kClickResultChars);
      if (live) session::Live::tool_done(*live, *part, "browser", click_input, Json(shown));
      notes.push_back("clicked [" + target + "] -> " + shown);
    } else {
      if (live) session::Live::tool_error(*live, *part, "browser", click_input, clicked.error().message);
      // A failed click becomes a note rather than an error, so in the next round the model can see
      // what went wrong and choose another element.
      notes.push_back("click [" + target + "] failed: " + clicked.error().message);
    }
    // Gives the page time to react to the click before the next snapshot; without the pause the
    // model could be shown the old section again.
    waits.clock->sleep_for(std::chrono::milliseconds(1200), waits.stop);
  }
  // Catches a cancel that came during the last round or its pause, before one more model request
  // is spent.
  if (aborted(abort)) return core::Error(std::string(kCancelled));
  // Reached when the rounds are used up or the model chose nothing. There is no further exploring:
  // an answer that still lacks an analysis ends in an error from finish_with.
  auto last = ask(state, system, final_prompt(app, joined(), snapshot), kAnalysisCorrection, waits);
  if (!last) return last.error();
  return finish_with(*last);
}

}  // namespace secretary::pipeline
