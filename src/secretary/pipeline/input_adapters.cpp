/*
 * Has the model write an app's inbound scripts, stores them in the skill folder and tests them in
 * the live page. author_input_adapters drives it: ask and parse, write the scripts, name them in
 * adapter.json, validate the folder, then run the named scripts in the app's browser. A failed
 * validation takes back the whole change, while a failed live test drops only that script's entry.
 * If no browser can be had, the validated scripts stay without a live test. The function returns
 * nothing; failed requests, validations and live tests are reported on stderr.
 */
#include "secretary/pipeline/input_adapters.hpp"

#include <iostream>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/reply.hpp"
#include "skills/adapter/adapter.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline {

namespace fs = std::filesystem;
namespace rec = core::record;
using rec::field;

namespace {

// No field is required, so the model may leave out any script. Missing or short bodies are
// filtered out when the plan is used.
const auto& plan_table() {
  static const auto t = rec::table<InputAdapterPlan>(
      "InputAdapterPlan", field<&InputAdapterPlan::self_js>("self_js"),
      field<&InputAdapterPlan::inbox_js>("inbox_js"), field<&InputAdapterPlan::observe_js>("observe_js"),
      field<&InputAdapterPlan::inbox_route>("inbox_route"),
      field<&InputAdapterPlan::outgoing_markers>("outgoing_markers"));
  return t;
}

// The keys in the reply shape must stay equal to the field names in plan_table, which reads the
// answer. The self and inbox results are also tested later for certain members, so a change to
// what the scripts return has to be matched in author_input_adapters.
constexpr std::string_view kSystemPrompt = R"(You write the INBOUND (input) adapters of a web-app skill for the Zaderurud: the code that the runtime runs inside the signed-in page to detect INCOMING messages on the app's monitored list. From the app's analysis contract and the recipes learnt while training on the live app you produce deterministic adapters.

Return ONE JSON object:
{"self_js": "<adapters/self.js body — or empty string>",
 "inbox_js": "<adapters/inbox.js body — or empty string>",
 "observe_js": "<adapters/observe.js body — or empty string>",
 "inbox_route": "<route/path of the monitored list page, or empty>",
 "outgoing_markers": {"classes": [], "aria_labels": [], "data_testids": [], "note": ""}}

Which adapters to author:
- self_js: for social and messenger apps, the signed-in account's stable identity; it feeds the echo guard so that the account's own sends never come back as inbound. Empty only when nothing stable can be found in the material given.
- inbox_js: whenever the app has a monitored list (chat list, inbox, feed), the rows of that list; it is the watch daemon's periodic scan source.
- observe_js: for messenger-class apps with a chat list, the MutationObserver that pushes enriched diff events; empty when the app has no such surface or the material shows no reliable markers for it.
- outgoing_markers: the machine-readable signs that a message bubble is the account's OWN output (delivery-tail aria-labels, data-testids; hashed class substrings only as secondary hints). Empty object when unknown.

Every body follows the same contract as the action adapters: an async function body run inside the signed-in page with `args` and the `tolvane` helpers in scope, wrapped by the runtime (do NOT add your own wrapper), returning {ok:true, ...} or {ok:false, error} and never throwing.

Rules:
- Derive selectors and data-layer paths from the TRAINED RECIPES and the app's own structure; never invent selectors you have not seen evidence of.
- DATA-LAYER FIRST for inbox_js: the app's IndexedDB dialogs or messages cache beats scrolling a virtualised list (it is complete even when the view is unmounted); scroll-and-read is the fallback.
- The material comes from ONE user's account: no names, numbers, chat titles or other personal data may appear in the code, which must work for every user of the platform, in any interface language.
- VALID JSON ONLY: one object, no markdown fences, every double quote and line break inside the script texts escaped.)";

// Ties a script's path inside the skill folder (rel) to the place in adapter.json that names it
// (pointer). The pointer is used only for looking up; the code that writes the entries spells out
// the same members by hand, so the two must be changed together.
struct Slot {
  const char* rel;
  const char* pointer;
};
constexpr Slot kSelf{"adapters/self.js", "/identity/self/adapter"};
constexpr Slot kInbox{"adapters/inbox.js", "/monitors/inbox/adapter"};
constexpr Slot kObserve{"adapters/observe.js", "/observer/adapter"};

// An empty string or a value of another type counts as no script. The path is tested first because
// at() throws when it does not exist.
bool names_script(const Json& doc, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!doc.contains(p)) return false;
  const Json& v = doc.at(p);
  return v.is_string() && !v.get<std::string>().empty();
}

// The member `key` of `doc` as an object (created, or replaced when it is something else).
Json& object_member(Json& doc, const char* key) {
  // Indexing creates a null member when the key is absent, so the one test below covers both a
  // missing member and one of the wrong type.
  Json& m = doc[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

// One non-empty list is enough. Empty lists with only a note give false, so markers that say
// nothing do not overwrite those already in the document.
bool has_marker_lists(const Json& m) {
  if (!m.is_object()) return false;
  for (const char* k : {"classes", "aria_labels", "data_testids"})
    if (auto it = m.find(k); it != m.end() && it->is_array() && !it->empty()) return true;
  return false;
}

std::optional<Json> read_document(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Works on what is on disk, so adapter.json and the scripts must be written before the call.
bool validates(const fs::path& dir, const std::string& skill) {
  auto loaded = skills::adapter::WebAdapter::load(dir);
  return loaded && loaded->validate(dir, skill);
}

// Only text with something besides whitespace counts: "17" passes, while the number 17 and " " do
// not.
bool text_present(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && !core::text::is_blank(it->get<std::string>());
}

}  // namespace

core::Result<InputAdapterPlan> InputAdapterPlan::from_json(const Json& v) {
  return read_record(plan_table(), v, "InputAdapterPlan");
}

Json InputAdapterPlan::to_json() const { return plan_table().write(*this); }

core::Result<InputAdapterPlan> parse_input_adapter_plan(std::string_view reply) {
  return read_json_reply<InputAdapterPlan>(reply, [](const Json& v) { return InputAdapterPlan::from_json(v); });
}

void rollback_input_adapters(const fs::path& dir, const fs::path& adapter_path, const AdapterText& before,
                             const std::set<std::string>& written, const Json* fallback) {
  // adapter.json goes back first, so it stops naming the scripts before they are deleted.
  // `written` must hold only paths created by this run, since each of them is removed from the
  // folder.
  restore_adapter_text(adapter_path, before, fallback);
  std::error_code ec;
  for (const auto& rel : written) fs::remove(dir / rel, ec);
}

std::string input_adapter_system_prompt() {
  return with_manifest_section(kSystemPrompt, "inputs");
}

std::string input_adapter_user_prompt(const webapp::WebApp& app, const std::string& current_doc) {
  std::string inputs;
  for (const auto& in : app.inputs)
    inputs += (inputs.empty() ? "" : "\n") + ("- `" + in.id + "` \u2014 " + in.title + ": " + in.description);
  // Reached for social apps, which author_input_adapters lets through even when they have no
  // inputs.
  if (app.inputs.empty()) inputs = "- (the app's main list \u2014 infer from the recipes)";
  std::string recipes;
  // Actions without a recipe add nothing. Each recipe is cut on its own, so one long recipe does
  // not push out those after it.
  for (const auto& a : app.actions)
    if (!core::text::is_blank(a.recipe))
      recipes += "### " + a.name + " (" + a.title + ")\n" +
                 drive::truncate(core::text::trim(a.recipe), kInputRecipeChars) + "\n\n";
  recipes = core::text::is_blank(recipes)
                ? "(none \u2014 the app was trained without recipes; derive what you can from the inputs)"
                : std::string(core::text::trim(recipes));
  // The cut may fall in the middle of the JSON. This copy is only for the model to read; the
  // document that gets edited is loaded separately.
  const std::string doc = core::text::is_blank(current_doc) ? "(none yet)" : drive::truncate(current_doc, 4'000);
  return "App: " + app.title + " (" + app.id + ")\nHome URL: " + app.url + "\nApp kind: " + app.kind +
         " (usage: " + app.usage + ")\n\nMonitored inputs (pages/lists the Zaderurud watches for inbound):\n" +
         inputs +
         "\n\nTrained recipes from the live app (the selectors/labels/routes these adapters must be built from):\n" +
         recipes + "\n\nCurrent adapter.json interfaces (already authored actions \u2014 do not touch them):\n" + doc +
         "\n\nAuthor the input adapters. Respond with JSON only.";
}

void author_input_adapters(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits) {
  const std::string skill = skill_name_of(app);
  const fs::path dir = improve::skill_dir(state, app.company_id, app.id);
  if (dir.empty()) return;
  const fs::path adapter_path = dir / "adapter.json";
  const bool social = is_social(app);
  // An app that has no inputs and is not social needs none of these scripts, so the model is not
  // called.
  if (app.inputs.empty() && !social) return;

  // Used only for the prompt. The model call that follows can take a while, so the text for a
  // rollback is read again after it.
  const AdapterText current = read_adapter_text(adapter_path);
  std::vector<llm::ChatRequestMessage> msgs{
      llm::ChatRequestMessage::simple("system", input_adapter_system_prompt()),
      llm::ChatRequestMessage::simple(
          "user", input_adapter_user_prompt(app, current.state == AdapterText::State::Read ? current.text : ""))};
  auto reply = drive::generate_selected_with(kReplyTokens, state, msgs, waits);
  if (!reply) {
    std::cerr << "[secretary] input-adapter authoring for '" << app.id << "' failed: " << reply.error().message
              << "\n";
    return;
  }
  auto plan = parse_input_adapter_plan(*reply);
  if (!plan) {
    std::cerr << "[secretary] input-adapter authoring for '" << app.id << "' failed to parse: "
              << plan.error().message << "\n";
    return;
  }

  Json doc = working_document(adapter_path, app);
  struct Take {
    Slot slot;
    std::string body;
  };
  std::vector<Take> taken;
  // Takes a body only if it is allowed, long enough after trimming, and its place in the document
  // is still free. If /monitors/inbox/adapter already names a script, a new inbox_js is ignored,
  // so running this again does not replace adapters that are in use.
  auto consider = [&](const Slot& slot, const std::string& body, bool allowed) {
    const std::string trimmed(core::text::trim(body));
    if (allowed && trimmed.size() >= kMinBodyBytes && !names_script(doc, slot.pointer))
      taken.push_back({slot, trimmed});
  };
  consider(kSelf, plan->self_js, true);
  consider(kInbox, plan->inbox_js, true);
  // The observer is taken for social apps only, even if the model sends one for another kind of
  // app.
  consider(kObserve, plan->observe_js, social);
  // With no script taken nothing is written, so outgoing markers that arrive alone are not saved.
  if (taken.empty()) return;

  const AdapterText before = read_adapter_text(adapter_path);
  // A copy from before the entries below are added to `doc`.
  const Json doc_before = doc;  // what adapter.json gets back when its text could not be read
  std::set<std::string> written;
  for (const auto& t : taken) {
    stores::atomic_write_text(dir / t.slot.rel, t.body);
    std::error_code ec;
    // A script that did not reach the disk is left out of both the document and `written`, so
    // adapter.json never names a file this loop failed to create.
    if (!fs::is_regular_file(dir / t.slot.rel, ec)) continue;
    written.insert(t.slot.rel);
    // This compares addresses, not text. It works because each slot in `taken` is a copy of one of
    // the three constants and holds the same pointer; a slot built elsewhere from equal text might
    // not match.
    if (t.slot.rel == kSelf.rel) {
      object_member(doc, "identity")["self"] = Json{{"adapter", kSelf.rel}};
    } else if (t.slot.rel == kInbox.rel) {
      object_member(doc, "monitors")["inbox"] =
          Json{{"adapter", kInbox.rel}, {"route", std::string(core::text::trim(plan->inbox_route))}};
    } else {
      doc["observer"] = Json{{"adapter", kObserve.rel}};
    }
  }
  // Goes beside "self" under "identity" and replaces earlier markers as a whole.
  if (has_marker_lists(plan->outgoing_markers)) object_member(doc, "identity")["outgoing_markers"] = plan->outgoing_markers;
  if (written.empty()) return;
  write_document(adapter_path, doc);
  // This check covers the whole folder, so one bad script takes back all the scripts written in
  // this run.
  if (!validates(dir, skill)) {
    rollback_input_adapters(dir, adapter_path, before, written, &doc_before);
    std::cerr << "[secretary] input adapters for '" << skill << "' failed validation \u2014 reverted\n";
    return;
  }

  // Live tests, in the app's headless browser, of this folder's own skill.
  auto m = manager_of(state);
  // From here on, an early return leaves the validated scripts and adapter.json in place.
  if (!m) return;
  auto browser = browser_pool::daemon_browser(*m, launch_policy(state), app.company_id, app.id);
  if (!browser) return;
  adapter::ensure_on_home(state, **browser, app);
  auto mgr = skills_of(state, app);
  if (!mgr) return;
  mgr->reload();
  // The scripts tested are this folder's own, installed yet or not (a first generation
  // writes SKILL.md only after authoring), not those of another skill the app's names match.
  std::optional<skills::types::Skill> found;
  if (auto own = skills::adapter::WebAdapter::load(dir)) {
    found.emplace();
    found->name = skill;
    found->dir = dir;
    found->adapter = std::move(*own);
  }
  if (!found) return;
  // Read back from disk, with the document in memory as the fallback. The tests below cover every
  // script it names, including any that were there before this run.
  Json live = read_document(adapter_path).value_or(doc);
  bool failed = false;
  if (names_script(live, kSelf.pointer)) {
    auto r = adapter::run_extract(*browser, *found, kSelf.rel);
    // One of the three as non-blank text is enough: a result with an empty uid but a username
    // passes.
    if (!r || !(text_present(*r, "uid") || text_present(*r, "username") || text_present(*r, "phone"))) {
      std::cerr << "[secretary] self.js for '" << skill << "' failed live verification \u2014 dropping\n";
      // Emptying the entry is enough for names_script to stop finding it. The script file stays in
      // the folder, and other members of "identity", such as the outgoing markers, are kept.
      object_member(live, "identity")["self"] = Json::object();
      failed = true;
    }
  }
  if (names_script(live, kInbox.pointer)) {
    auto r = adapter::run_extract(*browser, *found, kInbox.rel);
    // An empty rows array passes, so an account with no messages does not lose its inbox script.
    // Only a missing or non-array "rows" fails.
    const bool ok = r && r->is_object() && r->contains("rows") && (*r)["rows"].is_array();
    if (!ok) {
      std::cerr << "[secretary] inbox.js for '" << skill << "' failed live verification \u2014 dropping\n";
      object_member(live, "monitors")["inbox"] = Json::object();
      failed = true;
    }
  }
  if (names_script(live, kObserve.pointer)) {
    bool ok = false;
    if (auto js = adapter::observer_install_js(*found)) {
      if (auto v = (*browser)->eval_raw(*js)) {
        // The page may answer with plain text or a JSON value. Dumping the value lets the same
        // word search serve both, so {"state":"already"} passes just like "installed".
        const std::string text = v->is_string() ? v->get<std::string>() : core::json::dump_compact(*v);
        ok = text.find("installed") != std::string::npos || text.find("already") != std::string::npos;
      }
    }
    if (!ok) {
      std::cerr << "[secretary] observe.js for '" << skill << "' failed live verification \u2014 dropping\n";
      // The observer has a top-level member of its own, so it is removed whole instead of being
      // emptied like the other two.
      if (live.is_object()) live.erase("observer");
      failed = true;
    }
  }
  // When every test passed, the adapter.json written earlier stands and needs no second write.
  if (!failed) return;
  write_document(adapter_path, live);
  // Dropping an entry changes the document, so it has to validate once more before the manager
  // reloads it.
  if (validates(dir, skill)) {
    mgr->reload();
    return;
  }
  // Without its failed entries the document no longer validates, so the whole run is undone,
  // including scripts that passed their live test.
  rollback_input_adapters(dir, adapter_path, before, written, &doc_before);
}

}  // namespace secretary::pipeline
