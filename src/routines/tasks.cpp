/*
 * Prepares what a routine's run needs: the prompt text, the workspace path and the model. It also
 * turns failures into the statuses and short notes that record_routine_result stores. Provider
 * data is read inside the store's `with` callback, and choice_of copies the needed values into a
 * ModelChoice that can be used after the callback returns.
 */
#include "routines/tasks.hpp"

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace routines {

namespace text = core::text;

// Both prompts end with this block. Its four status words are the ones record_routine_result
// accepts, and it ignores any other, so a renamed status must change in both places.
const std::string kRunStatusBlock =
    "<run-status>\n"
    "When you finish, declare the outcome through final_answer's `status` argument:\n"
    "- \"success\" — the task completed fully.\n"
    "- \"warning\" — a TEMPORARY problem stopped you (network down, one-time failure); the next scheduled run "
    "will likely succeed. Explain what happened in your answer.\n"
    "- \"error\" — the run failed for a reason that will repeat on every run (a task-specific failure), but "
    "nothing needs to be reconfigured. Repeated errors eventually stop this routine.\n"
    "- \"panic\" — you CANNOT proceed at all: missing credentials, missing/invalid API key or any other setup "
    "only the user can fix. Say exactly what the user must change.\n"
    "Omitting the status counts as success.\n"
    "</run-status>";

// Collects the sections in order and joins them with blank lines. Blank notes, a blank script and
// an empty file list leave out their whole section, while the standing task and the status block
// are always present.
std::string initial_task(const Routine& r) {
  std::vector<std::string> parts;
  parts.push_back("[روزمره] INITIAL SETUP RUN for the new routine «" + r.title +
                  "». This runs ONCE, right after the user confirmed the plan. Prepare the environment now:\n"
                  "\n"
                  "1. Create every tracking file listed below under the current working directory (create parent "
                  "folders as needed).\n"
                  "2. If a setup script is provided, review it, adapt it if needed, save it as `setup.sh`, make it "
                  "executable and run it.\n"
                  "3. Verify the environment works for the standing task (dry-run whatever can be checked cheaply).\n"
                  "4. Finish with a concise summary of what was created and anything the user must do manually.");
  if (!text::is_blank(r.notes)) parts.push_back("<setup-notes>\n" + r.notes + "\n</setup-notes>");
  if (!text::is_blank(r.script)) parts.push_back("<setup-script>\n" + r.script + "\n</setup-script>");
  if (!r.files.empty()) {
    std::string body;
    bool first = true;
    for (const auto& f : r.files) {
      // Entries come straight from the stored file, so the shape is tested before use. An entry
      // without a string path is skipped; one without string content still contributes its header
      // line, so the agent knows to create it.
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
      if (!first) body += "\n\n";
      first = false;
      body += "--- " + f["path"].get<std::string>() + "\n";
      if (f.contains("content") && f["content"].is_string()) body += f["content"].get<std::string>();
    }
    parts.push_back("<tracking-files>\n" + body + "\n</tracking-files>");
  }
  parts.push_back("<standing-task-for-context>\n" + r.prompt + "\n</standing-task-for-context>");
  parts.push_back(kRunStatusBlock);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

// The time is a parameter, so the same routine and time give the same text; scheduled_task
// supplies the current time.
std::string scheduled_task_at(const Routine& r, const std::string& now_iso) {
  return "[روزمره] Scheduled run of the routine «" + r.title + "» at " + now_iso +
         ".\n\nExecute the standing task below now, using your tools as needed, then finish with a concise "
         "report.\n\n<task>\n" +
         r.prompt + "\n</task>\n\n" + kRunStatusBlock;
}

std::string scheduled_task(const Routine& r) { return scheduled_task_at(r, stores::now_iso()); }

std::string clamp_note(std::string_view raw) {
  std::string s(text::trim(raw));
  for (char& c : s)
    if (c == '\n') c = ' ';
  // The limit counts characters, not bytes, so multi-byte text is not cut short. A note of 300
  // characters keeps 240 plus the ellipsis, 241 in all.
  if (text::char_count(s) <= 240) return s;
  return std::string(text::take_chars(s, 240)) + "…";
}

// Chooses between "panic", which stops the routine at once, and "warning", which leaves its error
// streak alone. A 401 or 403 status, a credential word in the code or a telling message gives
// "panic"; status 503 with the message "overloaded" and no code gives "warning".
std::string classify_infra_error(const std::optional<std::string>& code, std::optional<uint16_t> status,
                                 std::string_view message) {
  auto has = [](const std::string& hay, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
      if (hay.find(n) != std::string::npos) return true;
    return false;
  };
  const std::string msg = text::to_lower(message);
  bool credential = false;
  // Matching is by substring on lower-cased text, so a code such as "Authentication_Error" matches
  // "auth".
  if (code) credential = has(text::to_lower(*code), {"auth", "permission", "forbidden", "unauthorized", "api_key", "apikey"});
  if (status && (*status == 401 || *status == 403)) credential = true;
  if (has(msg, {"api key", "api_key", "apikey", "unauthorized", "authentication", "permission denied"})) return "panic";
  // This phrase is the error text default_choice returns when there are no providers; rewording it
  // there would turn that case into a warning.
  if (credential || has(msg, {"no model provider configured"})) return "panic";
  return "warning";
}

// Yields "" for a routine without a workspace and for an id the store does not know.
// Routine::working_dir then falls back to the routine's own folder unless `directory` is set.
std::string routine_workspace_path(app_state::AppState& app, const Routine& r) {
  if (text::is_blank(r.workspace_id)) return "";
  auto ws = app.workspaces.with([&](auto& s) { return s.get_workspace(r.workspace_id); });
  return ws ? ws->path : "";
}

namespace {

// An empty key or base URL stays nullopt, so callers can tell "not configured" from a value.
ModelChoice choice_of(const models::Provider& p, const std::string& model_id) {
  ModelChoice c{p.id, p.name, model_id, std::nullopt, std::nullopt};
  if (!p.api_key.empty()) c.api_key = p.api_key;
  if (!p.base_url.empty()) c.base_url = p.base_url;
  return c;
}

core::Result<ModelChoice> default_choice(const stores::providers::ProviderStore& store) {
  if (auto d = store.default_model()) return choice_of(d->first, d->second.id);
  // Providers are listed by id, which fixes which one the message names.
  auto all = store.list();
  if (all.empty()) return core::Error("no model provider configured");
  // Picks the provider to name in the error, preferring the one closest to usable: key and base
  // URL first, then a key alone, then the first listed. With A lacking a key, B having only a key
  // and C having both, the message names C.
  const models::Provider* named = nullptr;
  for (const auto& p : all)
    if (!p.api_key.empty() && !p.base_url.empty()) { named = &p; break; }
  if (!named)
    for (const auto& p : all)
      if (!p.api_key.empty()) { named = &p; break; }
  if (!named) named = &all.front();
  return core::Error("provider '" + named->name + "' has no models");
}

}  // namespace

// The lambda states its return type because its two paths return different types, a ModelChoice
// and a Result.
core::Result<ModelChoice> resolve_model_for_routine(app_state::AppState& app, const Routine& r) {
  return app.providers.with([&](const stores::providers::ProviderStore& store) -> core::Result<ModelChoice> {
    // The routine's own choice counts only when both ids are set and the provider lists that model
    // as enabled. Otherwise the default model is used without an error, so a removed or disabled
    // model does not by itself stop the routine.
    if (!text::is_blank(r.provider_id) && !text::is_blank(r.model_id)) {
      const std::string model_id(text::trim(r.model_id));
      if (auto p = store.get_provider(text::trim(r.provider_id)))
        for (const auto& m : p->models)
          if (m.id == model_id && m.enabled) return choice_of(*p, model_id);
    }
    return default_choice(store);
  });
}

core::Result<ModelChoice> resolve_default_model(app_state::AppState& app) {
  return app.providers.with([&](const stores::providers::ProviderStore& store) { return default_choice(store); });
}

}  // namespace routines
