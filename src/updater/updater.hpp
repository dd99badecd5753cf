// The desktop application's updater. The check asks the maker's update feed at most every
// six hours unless forced and keeps the last answer in update_state.json; the installation
// takes the stored or a fresh offer, downloads the package that suits the machine over HTTPS
// into a private temporary folder with progress events, installs it with the distribution's
// tools (as root directly, else through pkexec or sudo -n) or swaps the running application
// image, and restarts the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace updater {

using core::json::Json;
namespace fs = std::filesystem;

// What the updater needs of the application that runs it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::string version() const = 0;                 // the running version, "1.20.0"
  virtual std::optional<fs::path> state_folder() const = 0;  // the per-user application data folder
  virtual void emit(const std::string& event, const Json& payload) = 0;  // failures ignored
  virtual void restart() = 0;                                // in the application, does not return
  virtual bool open_url(const std::string& url) = 0;         // the user's browser
  // The clock of the pauses and the progress spacing, and the wall clock of the throttle.
  virtual std::shared_ptr<core::Clock> clock() const { return core::system_clock(); }
  virtual std::chrono::system_clock::time_point utc_now() const { return std::chrono::system_clock::now(); }
};

struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::map<std::string, std::string> assets;
  bool force = false;
  std::string platform;
  std::optional<double> download_progress;
  std::string status;
};
Json to_json(const UpdateInfo& info);
// Every key optional; a value of the wrong type makes the record unreadable.
std::optional<UpdateInfo> from_json(const Json& j);

inline constexpr const char* kPlatform = "linux-x86_64";
inline constexpr std::chrono::seconds kCheckInterval{21'600};
inline constexpr std::chrono::seconds kCheckLimit{30};
inline constexpr std::chrono::seconds kDownloadLimit{1'800};

core::Result<UpdateInfo> check_for_update(AppHandle& app, std::optional<std::string> lang, std::optional<bool> force);
core::Result<UpdateInfo> check_linux(AppHandle& app);

fs::path state_path(AppHandle& app);
Json load_state(const fs::path& path);
void save_state(const fs::path& path, const Json& doc);
void mark_checked(AppHandle& app, const fs::path& path);
bool should_check(AppHandle& app, const fs::path& path);
void save_result(const fs::path& path, const UpdateInfo& info);
std::optional<UpdateInfo> cached_result(const fs::path& path);

struct VersionTuple {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTuple&) const = default;
};
VersionTuple parse_version_tuple(const std::string& text);
bool update_already_applied(AppHandle& app, const UpdateInfo& info);

// RFC 3339 text as an instant; none when it does not parse.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text);

// ---- installation ----
core::Result<Json> install_update(AppHandle& app);
core::Result<Json> install_linux(AppHandle& app, const UpdateInfo& info);
std::optional<std::pair<std::string, std::string>> pick_linux_asset(const UpdateInfo& info);
std::optional<std::string> ext_from_url(const std::string& url);
core::Status download_to_file(const std::string& url, const fs::path& file, AppHandle& app);
void emit_progress(AppHandle& app, const std::string& phase, uint64_t downloaded, uint64_t total);

struct ElevateError {
  enum class Kind { Cancelled, Failed } kind;
  std::string text;
};
std::optional<ElevateError> elevated_install(const std::string& program, const std::vector<std::string>& args);
bool command_exists(const std::string& name);
core::Status replace_running_appimage(const fs::path& new_image);

// The program a restart after an update starts. An AppImage starts again through its image
// (the running program lives in the image's mount); otherwise the program's own path. Once an
// update has replaced that file, /proc/self/exe names the old, deleted one ("… (deleted)"),
// and starting it would run the old version again.
std::string restart_program_from(const char* appimage, const std::optional<fs::path>& exe_link);
std::string restart_program();

}  // namespace updater
