// The skills of one skills folder: discovery, the records in memory, the folder's state
// file, the child processes of external skill servers, installation and seeding. There is
// one manager per company; the default company's manager also keeps the others.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "skills/types.hpp"

namespace app_state { struct AppState; struct Service; }

namespace skills {

// The skills folder of a company relative to the data directory: "config/ai/skills" for the
// default company, else "config/ai/skills-<sanitized id>".
std::string skills_subdir_for(std::string_view company_id);

// Lines of a skill's setup log kept in memory.
inline constexpr size_t kSetupLogLines = 300;

class SkillManager : public std::enable_shared_from_this<SkillManager> {
 public:
  // The manager of config/ai/skills under the data directory.
  static std::shared_ptr<SkillManager> create(const std::filesystem::path& data_dir);
  // Creates the folder (a failure is ignored), then reloads.
  static std::shared_ptr<SkillManager> new_with_dir(const std::filesystem::path& dir);

  SkillManager(const SkillManager&) = delete;
  SkillManager& operator=(const SkillManager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& state_path() const { return state_path_; }

  // Rebuilds the records from the folder and the state file.
  void reload();
  // Adds the skill folders found in `dir` to `map`; the first folder of a name wins.
  static void discover_dir(const std::filesystem::path& dir, std::map<std::string, types::Skill>& map);

  // A copy of the skill; reloads once when the name is not known.
  std::optional<types::Skill> get(const std::string& name);
  std::vector<types::Skill> snapshot() const;
  // Every skill's to_json, sorted by name.
  std::vector<core::json::Json> list_json() const;
  // The block that prompts list the skills with.
  std::string skill_overview_text() const;

  void set_status(const std::string& name, const std::string& status, std::optional<std::string> error);
  void set_server(const std::string& name, uint16_t port, std::optional<uint32_t> pid);
  void mark_installed(const std::string& name);
  void push_setup_log(const std::string& name, std::string line);

  // Child processes of external servers.
  void store_child(const std::string& name, core::process::Child child);
  bool child_alive(const std::string& name) const;
  void kill_child(const std::string& name);
  void kill_all_children();
  // From now on no server of this manager starts, and a child handed to store_child is
  // ended at once: a start still under way when the process stops leaves nothing behind.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_.load(); }
  // Stops every server of this manager and records port 0 for every skill.
  void shutdown_all();
  // Stops the external servers this process started and records port 0 for those only.
  void stop_own_servers();
  // The lock that one start of the skill's server holds, so that overlapping starts find the
  // first start's server instead of starting a second one.
  std::shared_ptr<std::mutex> start_lock(const std::string& name);

  // Marks the skill "installing" and runs its setup in the background.
  core::Status install(std::shared_ptr<app_state::AppState> app, const std::string& name, llm::LlmConfig config);
  // Whether a setup of the skill runs in this process now.
  bool setup_running(const std::string& name) const;
  // Ends the record of a setup of this process (the setup task calls it when it ends).
  void setup_finished(const std::string& name);
  // Copies the sibling catalogue's skills that the folder lacks; the number copied.
  size_t seed_plumeth(const std::filesystem::path& data_dir);

  // The manager of a company: this one for "default", else one kept per normalized id over
  // the company's folder (created on first use). Only the default manager keeps them.
  std::shared_ptr<SkillManager> for_company(const std::string& company_id);
  // ("default", this manager) first, then the company managers created so far.
  std::vector<std::pair<std::string, std::shared_ptr<SkillManager>>> all_managers();

 private:
  explicit SkillManager(std::filesystem::path dir);
  // Writes state.json from the map; called with the skills lock held.
  void save_state_locked();

  std::filesystem::path dir_;
  std::filesystem::path state_path_;
  std::optional<std::filesystem::path> data_dir_;  // set on the default manager only

  mutable std::mutex skills_mu_;
  std::map<std::string, types::Skill> skills_;
  std::set<std::string> setups_;  // setups running in this process (under skills_mu_)

  // Mutable: asking whether a child still runs reaps it once it has exited.
  mutable std::mutex children_mu_;
  mutable std::map<std::string, core::process::Child> children_;
  std::atomic<bool> shutting_down_{false};  // read under children_mu_ by store_child

  std::mutex starts_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> starts_;

  std::mutex companies_mu_;
  std::map<std::string, std::shared_ptr<SkillManager>> companies_;
};

// The manager of a company through the application state's registered skills service; null
// when this process has none.
std::shared_ptr<SkillManager> skills_for_company(app_state::AppState& app, const std::string& company_id);
// Every manager of the application state, the default company's first.
std::vector<std::pair<std::string, std::shared_ptr<SkillManager>>> all_skills(app_state::AppState& app);

// The default company's manager over config/ai/skills as the registered skills service: runs
// get the company's skills for their prompts. The owner of the data directory seeds the
// folder from the sibling catalogue, and its stop ends every skill server of every company;
// a guest process seeds nothing and its stop ends only the servers it started itself.
app_state::Service registration(const std::filesystem::path& data_dir, bool owner = true);

}  // namespace skills
