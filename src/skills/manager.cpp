/*
 * Keeps an in-memory map of the skills found as folders on disk, together with their saved state,
 * setup logs and server processes. Discovery fills the map, the state file restores statuses, and
 * each status or server change writes that file again. The map and the running setups share
 * skills_mu_, while child processes, start locks and company managers have a mutex each. The
 * default manager creates one further manager per company on demand, and the service registration
 * at the end ties them to the application's hooks and stop. At a stop, begin_shutdown has to come
 * before the servers are killed.
 */
#include "skills/manager.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>

#include "agent/runner/types.hpp"
#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/setup.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace skills {

namespace fs = std::filesystem;
using core::json::Json;
using types::Skill;

// The result is relative to the data directory. The id is sanitized because it becomes part of a
// folder name.
std::string skills_subdir_for(std::string_view company_id) {
  if (companies::normalize_company_id(company_id) == "default") return "config/ai/skills";
  return "config/ai/skills-" + companies::sanitize_company_id(company_id);
}

// state_path_ is built from the member dir_, as the parameter has been moved from; dir_ must stay
// declared before it in the class.
SkillManager::SkillManager(fs::path dir) : dir_(std::move(dir)), state_path_(dir_ / "state.json") {}

std::shared_ptr<SkillManager> SkillManager::new_with_dir(const fs::path& dir) {
  std::error_code ec;
  // A failure is not reported: the reload then finds no folder to read and the manager starts
  // empty.
  fs::create_directories(dir, ec);
  std::shared_ptr<SkillManager> m(new SkillManager(dir));
  m->reload();
  return m;
}

std::shared_ptr<SkillManager> SkillManager::create(const fs::path& data_dir) {
  auto m = new_with_dir(data_dir / "config" / "ai" / "skills");
  // Set only here, so managers made for a company have no data directory and cannot create further
  // ones.
  m->data_dir_ = data_dir;
  return m;
}

void SkillManager::discover_dir(const fs::path& dir, std::map<std::string, Skill>& map) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A read error ends the walk quietly and keeps the skills found so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code e2;
    if (!fs::is_directory(p, e2) || !types::is_regular_file_at(p / "SKILL.md")) continue;
    // Uninstall renames a skill's folder to "<name>.disabled"; such a folder is no skill.
    if (p.extension() == ".disabled") continue;
    auto skill = types::parse_skill(p);
    // The key is the name from the parsed skill, not the folder name. Of two folders with one name
    // the first visited wins, and directory order is not specified.
    if (!skill || map.count(skill->name)) continue;
    skill->state = SkillState{};
    map.emplace(skill->name, std::move(*skill));
  }
}

namespace {

// The state file as a map; empty when it is missing, unreadable or not such a map.
std::map<std::string, SkillState> read_state_file(const fs::path& path) {
  std::map<std::string, SkillState> out;
  auto text = types::read_utf8(path);
  if (!text) return out;
  auto v = core::json::parse(*text);
  if (!v.ok() || !v->is_object()) return out;
  for (const auto& [name, entry] : v->items()) {
    auto st = SkillState::from_json(entry);
    // One entry that cannot be read discards the whole file, not just that skill.
    if (!st.ok()) return {};
    out[name] = std::move(st.value());
  }
  return out;
}

}  // namespace

void SkillManager::reload() {
  std::map<std::string, Skill> fresh;
  discover_dir(dir_, fresh);
  std::lock_guard g(skills_mu_);
  // Read under the same lock that writers of the file hold. Read earlier, it could miss a status
  // set in between, and the swap below would bring the old one back.
  const auto stored = read_state_file(state_path_);
  for (auto& [name, skill] : fresh) {
    if (auto it = stored.find(name); it != stored.end()) skill.state = it->second;
    if (skill.state.status.empty()) skill.state.status = "discovered";
    if (auto old = skills_.find(name); old != skills_.end()) {
      // The log and the process id are not in the state file, so they are carried over from the
      // old map. Skills whose folder is gone drop out here.
      skill.setup_log = std::move(old->second.setup_log);
      skill.server_pid = old->second.server_pid;
    }
  }
  skills_ = std::move(fresh);
}

// Returns a copy. A miss triggers a reload, so a folder added since the last scan is found without
// a restart.
std::optional<Skill> SkillManager::get(const std::string& name) {
  {
    std::lock_guard g(skills_mu_);
    if (auto it = skills_.find(name); it != skills_.end()) return it->second;
  }
  // The first lock must be released by now, because reload takes skills_mu_ itself.
  reload();
  std::lock_guard g(skills_mu_);
  if (auto it = skills_.find(name); it != skills_.end()) return it->second;
  return std::nullopt;
}

// Copies, so callers can do slow work or take other locks without holding skills_mu_.
std::vector<Skill> SkillManager::snapshot() const {
  std::lock_guard g(skills_mu_);
  std::vector<Skill> out;
  out.reserve(skills_.size());
  for (const auto& [_, s] : skills_) out.push_back(s);
  return out;
}

namespace {
std::vector<Skill> sorted(std::vector<Skill> v) {
  std::stable_sort(v.begin(), v.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return v;
}
}  // namespace

std::vector<Json> SkillManager::list_json() const {
  std::vector<Json> out;
  for (auto& s : sorted(snapshot())) {
    // A server that died on its own keeps its process id until the next start; the listing
    // does not call it running.
    if (s.server_pid && !child_alive(s.name)) s.server_pid.reset();
    out.push_back(s.to_json());
  }
  return out;
}

// Lists at most 20 skills, one line each; with 23 installed the text ends in "+3 more skills".
std::string SkillManager::skill_overview_text() const {
  const auto skills = sorted(snapshot());
  std::string text = "\n=== INSTALLED SKILLS ===\n";
  for (size_t i = 0; i < skills.size() && i < 20; ++i) {
    std::string_view d = core::text::trim(skills[i].description);
    std::string joined;
    size_t start = 0;
    while (true) {
      size_t nl = d.find('\n', start);
      std::string_view line = d.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // `start` is 0 only for the first line, so this puts one space between lines:
      // "Reads\r\nmail" becomes "Reads mail".
      if (start) joined += ' ';
      joined += line;
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    // A joined description of 250 characters is cut to 200 and gets three dots; one of exactly 200
    // stays whole.
    if (core::text::char_count(joined) > 200) joined = std::string(core::text::take_chars(joined, 200)) + "...";
    text += "\n- " + skills[i].name + ": " + joined;
  }
  if (skills.size() > 20) text += "\n- +" + std::to_string(skills.size() - 20) + " more skills";
  return text;
}

// The caller must hold skills_mu_. The file is rebuilt from the map, so entries of skills no
// longer in it disappear with the next save.
void SkillManager::save_state_locked() {
  Json map = Json::object();
  for (const auto& [name, s] : skills_) map[name] = s.state.to_json();
  // Through a sibling and a rename: a write cut off half way never leaves a torn file. A
  // failed write keeps the file's older content; memory keeps the change.
  (void)stores::write_text_atomically(state_path_, core::json::dump_pretty(map));
}

// An unknown name changes no entry, though the file is still written. Passing no error clears the
// earlier one; `setup_done` is left alone.
void SkillManager::set_status(const std::string& name, const std::string& status, std::optional<std::string> error) {
  std::lock_guard g(skills_mu_);
  if (auto it = skills_.find(name); it != skills_.end()) {
    it->second.state.status = status;
    it->second.state.error = std::move(error);
    it->second.state.updated_at = stores::now_iso();
  }
  save_state_locked();
}

// Port 0 without a process id records a stopped server. Only the port reaches the file, as the id
// is held outside the saved state.
void SkillManager::set_server(const std::string& name, uint16_t port, std::optional<uint32_t> pid) {
  std::lock_guard g(skills_mu_);
  if (auto it = skills_.find(name); it != skills_.end()) {
    it->second.state.port = port;
    it->second.server_pid = pid;
    it->second.state.updated_at = stores::now_iso();
  }
  save_state_locked();
}

void SkillManager::mark_installed(const std::string& name) {
  std::lock_guard g(skills_mu_);
  if (auto it = skills_.find(name); it != skills_.end()) {
    it->second.state.status = "installed";
    it->second.state.error.reset();
    it->second.state.setup_done = true;
    it->second.state.updated_at = stores::now_iso();
  }
  save_state_locked();
}

void SkillManager::push_setup_log(const std::string& name, std::string line) {
  std::lock_guard g(skills_mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return;
  auto& log = it->second.setup_log;
  log.push_back(std::move(line));
  // Keeps the last kSetupLogLines lines by dropping from the front.
  if (log.size() > kSetupLogLines) log.erase(log.begin(), log.begin() + (log.size() - kSetupLogLines));
}

// ---- server child processes ----

void SkillManager::store_child(const std::string& name, core::process::Child child) {
  // Declared outside the locked block so that the handle is destroyed after children_mu_ is
  // released; ending a process there does not hold up other callers.
  core::process::Child replaced;
  {
    std::lock_guard g(children_mu_);
    // After the stop began, a server that was just started is not kept: its handle goes here
    // and ends the process with it.
    if (shutting_down_.load()) {
      replaced = std::move(child);
      return;
    }
    auto& slot = children_[name];
    replaced = std::move(slot);
    slot = std::move(child);
  }
  // A replaced handle is normally of a process that has exited; one that still runs is
  // ended here rather than left without an owner.
}

// A server without a handle in this manager counts as not alive, even if its process id is
// recorded.
bool SkillManager::child_alive(const std::string& name) const {
  std::lock_guard g(children_mu_);
  auto it = children_.find(name);
  if (it == children_.end() || it->second.pid() <= 0) return false;
  return !it->second.try_wait().has_value();
}

// When this returns, the process has been waited for. The lock is held throughout, so no new child
// can be stored under the name meanwhile.
void SkillManager::kill_child(const std::string& name) {
  std::lock_guard g(children_mu_);
  auto it = children_.find(name);
  if (it == children_.end()) return;
  core::process::Child child = std::move(it->second);
  children_.erase(it);
  // The exit check comes first so that no signal goes to the group of a process that has already
  // ended. Signalling the group also reaches processes the server started within it.
  if (child.pid() > 0 && !child.try_wait()) child.kill_group(SIGKILL);
  if (child.pid() > 0) (void)child.wait();
}

void SkillManager::kill_all_children() {
  std::vector<std::string> names;
  {
    std::lock_guard g(children_mu_);
    // Names are copied first because kill_child takes the same mutex and erases from the map.
    for (const auto& [n, _] : children_) names.push_back(n);
  }
  for (const auto& n : names) kill_child(n);
}

// Setting the flag under children_mu_ leaves no gap: a child is either stored before it, where the
// kill that follows finds it, or refused by store_child.
void SkillManager::begin_shutdown() {
  std::lock_guard g(children_mu_);
  shutting_down_ = true;
}

// Stops embedded skills as well and resets the port of every known skill, whether or not it had a
// child process.
void SkillManager::shutdown_all() {
  kill_all_children();
  for (const auto& s : snapshot()) {
    embedded::stop(s.name);
    set_server(s.name, 0, std::nullopt);
  }
}

// Touches only skills with a child handle in this manager; embedded skills and the other entries
// stay as they are.
void SkillManager::stop_own_servers() {
  std::vector<std::string> names;
  {
    std::lock_guard g(children_mu_);
    for (const auto& [n, _] : children_) names.push_back(n);
  }
  for (const auto& n : names) {
    kill_child(n);
    set_server(n, 0, std::nullopt);
  }
}

// Hands out one mutex per skill name, made on first use. The caller locks it after starts_mu_ is
// free, so a slow start of one skill does not block the others.
std::shared_ptr<std::mutex> SkillManager::start_lock(const std::string& name) {
  std::lock_guard g(starts_mu_);
  auto& m = starts_[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// ---- installation ----

core::Status SkillManager::install(std::shared_ptr<app_state::AppState> app, const std::string& name,
                                   llm::LlmConfig config) {
  // A success only means that the setup was started; its outcome shows up later in the skill's
  // status.
  if (!get(name)) return core::fail("Skill '" + name + "' not found");
  {
    std::lock_guard g(skills_mu_);
    // Only a setup running in this process refuses: "installing" left behind by a process
    // that ended mid-setup would otherwise block the skill for good.
    if (setups_.count(name)) return core::fail("Skill '" + name + "' is already being installed");
    if (auto it = skills_.find(name); it != skills_.end()) {
      it->second.state.status = "installing";
      it->second.state.error.reset();
      it->second.state.updated_at = stores::now_iso();
    }
    // Added under the same lock as the check above, so of two calls at once only one goes on.
    setups_.insert(name);
    save_state_locked();
  }
  // Holding `self` keeps the manager alive until the setup ends.
  core::background::spawn([self = shared_from_this(), app = std::move(app), name, config = std::move(config)] {
    // The destructor clears the running mark on each way out of run_setup, an exception included.
    // A mark left behind would refuse every later install in this process.
    struct Done {
      SkillManager& m;
      const std::string& n;
      ~Done() { m.setup_finished(n); }
    } done{*self, name};
    setup::run_setup(app, self, name, config);
  });
  return {};
}

bool SkillManager::setup_running(const std::string& name) const {
  std::lock_guard g(skills_mu_);
  return setups_.count(name) > 0;
}

void SkillManager::setup_finished(const std::string& name) {
  std::lock_guard g(skills_mu_);
  setups_.erase(name);
}

// ---- companies ----

std::shared_ptr<SkillManager> SkillManager::for_company(const std::string& company_id) {
  // The normalized id is the map key, so spellings that normalize alike share a manager.
  const std::string id = companies::normalize_company_id(company_id);
  if (id == "default" || !data_dir_) return shared_from_this();
  // Held while the manager is created, so a company never gets two, each writing the same state
  // file from its own map.
  std::lock_guard g(companies_mu_);
  auto& m = companies_[id];
  if (!m) {
    m = new_with_dir(*data_dir_ / skills_subdir_for(id));
    // A manager first asked for during a stop gets the flag at once, so it keeps no server it is
    // given.
    if (shutting_down()) m->begin_shutdown();
  }
  return m;
}

// The default manager comes first, followed by those companies that have been asked for so far.
std::vector<std::pair<std::string, std::shared_ptr<SkillManager>>> SkillManager::all_managers() {
  std::vector<std::pair<std::string, std::shared_ptr<SkillManager>>> out{{"default", shared_from_this()}};
  std::lock_guard g(companies_mu_);
  for (const auto& [id, m] : companies_) out.emplace_back(id, m);
  return out;
}

// Null when no skill service is registered.
std::shared_ptr<SkillManager> skills_for_company(app_state::AppState& app, const std::string& company_id) {
  auto m = app.services.get<SkillManager>(app_state::service_name::skills);
  return m ? m->for_company(company_id) : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<SkillManager>>> all_skills(app_state::AppState& app) {
  auto m = app.services.get<SkillManager>(app_state::service_name::skills);
  if (!m) return {};
  return m->all_managers();
}

app_state::Service registration(const fs::path& data_dir, bool owner) {
  auto mgr = SkillManager::create(data_dir);
  if (size_t n = owner ? mgr->seed_plumeth(data_dir) : 0; n > 0) std::printf("Seeded %zu skills from the plumeth catalog\n", n);
  auto s = app_state::Service::of<SkillManager>(std::string(app_state::service_name::skills), mgr);
  // The hook and the stop function hold weak references, so they do not keep the manager alive;
  // once it is gone, they do nothing or return an empty list.
  std::weak_ptr<SkillManager> weak = mgr;
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    hooks.skills_for_company = [weak](const std::string& company) -> std::vector<Json> {
      auto m = weak.lock();
      if (!m) return {};
      auto c = m->for_company(company);
      // Scans the folders again before listing, so each run sees skills added or removed since the
      // last one.
      c->reload();
      return c->list_json();
    };
  };
  s.stop = [weak, owner] {
    auto m = weak.lock();
    if (!m) return;
    for (auto& [_, c] : m->all_managers()) {
      c->begin_shutdown();
      // The owner resets every skill's server; any other process ends only the servers it started
      // itself.
      if (owner)
        c->shutdown_all();
      else
        c->stop_own_servers();
    }
  };
  return s;
}

}  // namespace skills
