/*
 * Turns the trained actions of a web app into in-page scripts, one model request per action.
 * author_training_adapters walks the actions, gets a plan for each through ask_plan, writes the
 * script and its adapter.json entry, then loads and validates the folder and rolls both back if
 * that fails. The in-memory adapter document lives across the whole loop: each prompt shows it, so
 * a later action sees the entries accepted before it. The prompt builders mask credential headers
 * and cut long parts before anything reaches the model.
 */
#include "secretary/pipeline/action_adapters.hpp"

#include <iostream>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/reply.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/training.hpp"
#include "skills/adapter/adapter.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline {

namespace fs = std::filesystem;
namespace rec = core::record;
using rec::field;

namespace {

// Built once, on first use, and shared by from_json and to_json, so both directions use the same
// keys. Neither field is marked required; an empty script is dealt with later, in
// author_training_adapters.
const auto& plan_table() {
  static const auto t = rec::table<ActionAdapterPlan>("ActionAdapterPlan",
                                                      field<&ActionAdapterPlan::verify>("verify"),
                                                      field<&ActionAdapterPlan::adapter_js>("adapter_js"));
  return t;
}

// The two reply keys named here must stay equal to the names in plan_table. The reply carries no
// action name: the entry is filed under the name in the app record, whatever the model writes.
constexpr std::string_view kSystemPrompt = R"(You author a webapp adapter for the Zaderurud.
You get ONE trained interface of a web app and the recipe learnt from the live application. Write the
deterministic in-page code that the runtime will EXECUTE for that interface, with no model re-discovery at
call time.

Reply with ONE JSON object with exactly these keys:
{"verify": "one-line prose success signal", "adapter_js": "<the in-page JS body>"}

The body runs inside the signed-in page as an async function body; the runtime wraps it — do NOT add your
own wrapper. In scope: `args` (the call arguments) and the `tolvane` helpers:
- tolvane.wait(sel,ms) and tolvane.waitFn(fn,ms) poll; tolvane.sleep(ms);
- tolvane.visible(el); tolvane.scrollIntoView(el);
- tolvane.click(el) with real pointer events (never bare .click());
- tolvane.type(el,text) with native-setter input dispatch;
- tolvane.fetch(url,init), same origin and declared api_hosts only, returning {status,body};
- tolvane.idb(db,store,mode,fn) for IndexedDB;
- tolvane.fiber(el) and tolvane.fiberUp(el,pred) for React properties.
Return {ok:true, ...} with useful result fields on success, or {ok:false, error:"..."} on failure so that
the runtime can fall back; never throw.

Rules:
- Data layer first: a stable same-origin JSON interface or local cache observed in the recipe comes before
  clicking through the page.
- Selectors prefer stable structural handles (id, data-testid, aria-label, role, input types, svg href) over
  hashed CSS classes; visible text only through multilingual regular expressions; independent of text
  direction.
- No network outside the page origin and the declared api_hosts, no secrets, no destructive side effects
  beyond the interface itself.
- The interface name and the argument names are fixed: do not change them.
- VALID JSON ONLY: one object, no code fences, every double quote and newline inside adapter_js escaped.)";

// Header names are case-insensitive, hence the lowering. The parts match anywhere in the name:
// "X-CSRF-Token" is caught by "token", and so is a harmless "X-Author" by "auth", which costs only
// a masked value in the prompt.
bool credential_header(std::string_view name) {
  const std::string n = core::text::ascii_lower(name);
  if (n == "authorization" || n == "proxy-authorization") return true;
  for (const char* part : {"token", "auth", "secret", "session", "csrf", "xsrf", "api-key"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// Serves both the prompt and the adapter.json entry, so the model sees the arguments just as they
// are registered. An action without arguments gives [], not null.
Json args_json(const std::vector<webapp::WebAppArg>& args) {
  Json out = Json::array();
  for (const auto& a : args)
    out.push_back(Json{{"name", a.name}, {"description", a.description}, {"required", a.required}});
  return out;
}

// Asks once, with no second try: a failed request or an unreadable reply comes back as an error,
// and the caller moves on to the next action.
core::Result<ActionAdapterPlan> ask_plan(app_state::AppState& state, const webapp::WebApp& app,
                                         const webapp::WebAppAction& action, const std::string& doc,
                                         const drive::Waits& waits) {
  std::vector<llm::ChatRequestMessage> msgs{
      llm::ChatRequestMessage::simple("system", action_adapter_system_prompt()),
      llm::ChatRequestMessage::simple("user", action_adapter_user_prompt(app, action, doc))};
  auto reply = drive::generate_selected_with(kReplyTokens, state, msgs, waits);
  if (!reply) return reply.error();
  return parse_action_adapter_plan(*reply);
}

}  // namespace

core::Result<ActionAdapterPlan> ActionAdapterPlan::from_json(const Json& v) {
  return read_record(plan_table(), v, "ActionAdapterPlan");
}

Json ActionAdapterPlan::to_json() const { return plan_table().write(*this); }

core::Result<ActionAdapterPlan> parse_action_adapter_plan(std::string_view reply) {
  return read_json_reply<ActionAdapterPlan>(reply, [](const Json& v) { return ActionAdapterPlan::from_json(v); });
}

Json fingerprint_for_prompt(const network::NetworkFingerprint& fp) {
  Json out = fp.to_json();
  if (auto it = out.find("request_headers"); it != out.end() && it->is_object())
    for (auto& [name, value] : it->items())
      if (credential_header(name)) value = "{auth}";
  return out;
}

std::string action_adapter_system_prompt() {
  return with_manifest_section(kSystemPrompt, "authoring");
}

std::string action_adapter_user_prompt(const webapp::WebApp& app, const webapp::WebAppAction& action,
                                       const std::string& current_doc) {
  // Blank or absent parts get a visible placeholder, so no heading of the prompt stands over
  // nothing.
  const std::string recipe =
      core::text::is_blank(action.recipe) ? "(none)" : drive::truncate(action.recipe, kRecipePromptChars);
  // Masking comes before dumping and cutting, because it needs the parsed headers; the cut text
  // may no longer be valid JSON and is only for reading.
  const std::string network =
      action.network ? drive::truncate(core::json::dump_compact(fingerprint_for_prompt(*action.network)),
                                       kPromptDocChars)
                     : "(none)";
  const std::string doc = core::text::is_blank(current_doc) ? "(none yet)" : drive::truncate(current_doc, kPromptDocChars);
  return "App: " + app.title + " (" + app.id + ")\nHome URL: " + app.url + "\n\nInterface name: " + action.name +
         "\nTitle: " + action_label(action) + "\nDescription: " + action.description + "\nGoal: " + action.goal +
         "\nArgs: " + core::json::dump_compact(args_json(action.args)) + "\n\nTrained recipe:\n" + recipe +
         "\n\nObserved network fingerprint:\n" + network + "\n\nCurrent adapter.json:\n" + doc +
         "\n\nAuthor the adapter for this exact interface. Respond with JSON only.";
}

void author_training_adapters(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits) {
  if (app.actions.empty()) return;
  const fs::path dir = improve::skill_dir(state, app.company_id, app.id);
  if (dir.empty()) return;
  // The error code overloads keep file system failures from throwing; without the folder there is
  // nowhere to put scripts, so the run ends here.
  std::error_code ec;
  fs::create_directories(dir / "adapters" / "actions", ec);
  if (ec) return;
  const fs::path adapter_path = dir / "adapter.json";
  const std::string skill = skill_name_of(app);
  Json doc = working_document(adapter_path, app);
  for (const auto& action : app.actions) {
    // The name becomes a file name: anything but snake_case could leave adapters/actions/.
    if (!is_snake_case(action.name)) {
      std::cerr << "[secretary] adapter authoring failed for '" << action.name << "': name is not snake_case\n";
      continue;
    }
    const std::string rel = "adapters/actions/" + action.name + ".js";
    const fs::path script = dir / rel;
    // Refers into doc and is taken anew for each action; it must not be used after doc is
    // reassigned in the rollback below.
    Json& interfaces = doc["interfaces"];
    // An action counts as done when its entry names an adapter and the script file exists, so a
    // repeated run asks the model only for what is lacking. Deleting the script makes the next run
    // write it again.
    if (auto it = interfaces.find(action.name); it != interfaces.end() && it->is_object()) {
      auto a = it->find("adapter");
      if (a != it->end() && a->is_string() && !a->get<std::string>().empty() && fs::is_regular_file(script, ec))
        continue;
    }
    // With neither a recipe nor observed traffic the model would have nothing to build on.
    if (core::text::is_blank(action.recipe) && !action.network) continue;
    auto plan = ask_plan(state, app, action, core::json::dump_compact(doc), waits);
    if (!plan) {
      std::cerr << "[secretary] adapter authoring failed for '" << action.name << "': " << plan.error().message
                << "\n";
      continue;
    }
    const std::string body(core::text::trim(plan->adapter_js));
    if (body.empty()) continue;
    // Both the file text and the document in memory are kept before the first change, since a
    // rollback has to restore the two together.
    const AdapterText before = read_adapter_text(adapter_path);
    const Json saved = doc;
    Json entry = Json::object();
    entry["title"] = action_label(action);
    entry["args"] = args_json(action.args);
    entry["adapter"] = rel;
    entry["verify"] = plan->verify;
    // The new entry replaces the old one whole, so "api" and "server" are copied over first;
    // without this, authoring a script would drop them.
    if (auto old = interfaces.find(action.name); old != interfaces.end() && old->is_object()) {
      for (const char* keep : {"api", "server"})
        if (auto k = old->find(keep); k != old->end()) entry[keep] = *k;
    }
    interfaces[action.name] = std::move(entry);
    // Both files must be on disk before the load below, which reads the folder rather than the
    // document in memory.
    write_document(adapter_path, doc);
    stores::atomic_write_text(script, body);
    auto loaded = skills::adapter::WebAdapter::load(dir);
    if (loaded && loaded->validate(dir, skill)) continue;
    // Also resets doc, or the rejected entry would appear in the next action's prompt and be
    // written out with the next accepted one.
    restore_adapter_text(adapter_path, before, &saved);
    fs::remove(script, ec);
    doc = saved;
    std::cerr << "[secretary] authored adapter for '" << action.name << "' failed validation \u2014 reverted\n";
  }
}

}  // namespace secretary::pipeline
