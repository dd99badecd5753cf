#include "api/settings/reset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "api/http/json_body.hpp"
#include "app_state/data_dir.hpp"
#include "core/background.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/record.hpp"
#include "manager_process/probe.hpp"
#include "secretary/ops/state.hpp"

namespace api {

namespace fs = std::filesystem;

namespace {

constexpr auto kResetRequest = core::record::table<settings::ResetRequest>("ResetRequest",
    core::record::field<&settings::ResetRequest::remove_account>("remove_account"));

// Equal paths by components ("a//b" and "a/b" are the same entry).
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool is_kept(const fs::path& p, const std::vector<fs::path>& kept) {
  for (const auto& k : kept)
    if (same_path(p, k)) return true;
  return false;
}

// True when `inner` lies inside `folder`, compared by path components.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  auto f = folder.lexically_normal(), i = inner.lexically_normal();
  auto fi = f.begin(), ii = i.begin();
  for (; fi != f.end(); ++fi, ++ii) {
    if (fi->empty()) continue;  // a trailing separator
    if (ii == i.end() || *fi != *ii) return false;
  }
  return true;
}

// A folder (the link itself when it is a symbolic link) or a file; errors ignored.
void remove_entry(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec)) {
    fs::remove(e.path(), ec);
  } else if (e.is_directory(ec)) {
    fs::remove_all(e.path(), ec);
  } else {
    fs::remove(e.path(), ec);
  }
}

}  // namespace

void remove_dir_contents_except(const fs::path& folder, const std::vector<fs::path>& kept) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_kept(it->path(), kept)) remove_entry(*it);
  }
}

namespace settings {

core::Result<ResetRequest> ResetRequest::from_json(const Json& v) { return kResetRequest.read(v); }

std::vector<fs::path> reset_kept_paths(const fs::path& data_dir, bool remove_account) {
  if (remove_account) return {};
  return {data_dir / "config" / "auth.json", data_dir / "config" / "providers.json",
          data_dir / "data" / "providers.json"};
}

void clear_data_dir(const fs::path& data_dir, bool remove_account) {
  const auto kept = reset_kept_paths(data_dir, remove_account);
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto name = it->path().filename();
      if (name == "manager.log" || name == "manager.lock") continue;
      std::error_code kind_ec;
      // A folder here is one the link points to as well: when a kept path lies inside it,
      // only its direct entries are compared; the link itself is never followed for removal.
      if (it->is_directory(kind_ec)) {
        bool holds_kept = false;
        for (const auto& k : kept) holds_kept = holds_kept || lies_inside(k, it->path());
        if (holds_kept) {
          remove_dir_contents_except(it->path(), kept);
        } else {
          remove_entry(*it);
        }
      } else if (!is_kept(it->path(), kept)) {
        remove_entry(*it);
      }
    }
  }
  fs::create_directories(data_dir, ec);
}

uint16_t relaunch_port(const fs::path& data_dir) {
  std::ifstream in(data_dir / "manager.lock", std::ios::binary);
  if (!in) return 8090;
  std::stringstream text;
  text << in.rdbuf();
  auto lock = core::json::parse(text.str());
  if (!lock.ok() || !lock->is_object()) return 8090;
  auto port = lock->find("port");
  if (port == lock->end() || !port->is_number_integer()) return 8090;
  if (port->is_number_unsigned()) return static_cast<uint16_t>(port->get<uint64_t>());
  auto v = port->get<int64_t>();
  return v < 0 ? uint16_t{8090} : static_cast<uint16_t>(v);
}

namespace {

// The stops of subsystems that plug in later; each does nothing until its subsystem exists.
// The Zaderurud's browsers and configuration caches.
void shutdown_secretary_for_reset(app_state::AppState& app) { secretary::daemon::shutdown_for_reset(app); }
// The channel store's in-memory table.
void forget_channels(app_state::AppState&) {}

void close_agent_browser(app_state::AppState& app) {
  auto adapter = app.agent_browser.with([](auto& slot) { return std::exchange(slot, nullptr); });
  if (adapter) adapter->stop();
}

void forget_records(app_state::AppState& app) {
  app.sessions.with([](auto& s) { s.clear_all(); });
  forget_channels(app);
  app.workspaces.with([](auto& s) { s.forget_all(); });
  app.workspace_settings.with([](auto& s) { s.forget_all(); });
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Starts `tolvane manager --port P` in a session of its own, its output appended to
// manager.log, and lets it go.
void relaunch_manager(const fs::path& data_dir, uint16_t port) {
  core::process::Options o;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  o.argv = {ec || exe.empty() ? std::string("tolvane") : exe.string(), "manager", "--port", std::to_string(port)};
  o.env_set.emplace_back("TOLVANE_RESET_RELAUNCH", "1");
  if (auto v = env_or_empty("TOLVANE_SURFACE"); !v.empty()) o.env_set.emplace_back("TOLVANE_SURFACE", v);
  // The child-process helper leaves the server password out of children, and a serving
  // process has already taken it out of its own environment; the new manager serves the
  // same API and needs it.
  if (auto pw = manager_process::server_password(); pw && !pw->empty())
    o.env_set.emplace_back("TOLVANE_SERVER_PASSWORD", *pw);
  o.in = core::process::Stdio::Null;
  o.out = o.err = core::process::Stdio::Inherit;
  o.new_session = true;
  int log = ::open((data_dir / "manager.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log >= 0) o.out_fd = o.err_fd = log;
  auto child = core::process::spawn(o);
  if (log >= 0) ::close(log);
  if (child.ok()) {
    child->detach();
  } else {
    core::log::warn("reset", "the new manager did not start: " + child.error().message);
  }
}

}  // namespace

Response reset_app(const ApiState& st, Request& req) {
  bool remove_account = false;
  // Without a Content-Type the body is not read at all.
  if (req.header("Content-Type")) {
    Json body;
    if (auto refused = read_json_body(req, body)) return *refused;
    auto parsed = ResetRequest::from_json(body);
    if (!parsed.ok()) return unfit_body(parsed.error().message);
    remove_account = parsed->remove_account.value_or(false);
  }
  auto& app = *st.app;
  close_agent_browser(app);
  shutdown_secretary_for_reset(app);
  forget_records(app);
  // Skill servers, plugins and tool servers are child processes of their own groups; they
  // are stopped now rather than left running after this process ends.
  app.services.stop_all();

  const fs::path data_dir = app_state::resolve_data_dir();
  clear_data_dir(data_dir, remove_account);
  relaunch_manager(data_dir, relaunch_port(data_dir));
  std::error_code ec;
  fs::remove(data_dir / "manager.lock", ec);

  core::background::spawn([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    std::_Exit(0);
  });

  Json answer = Json::object();
  answer["ok"] = true;
  answer["message"] = remove_account ? kResetAllMessage : kResetKeptMessage;
  return Response::json(200, answer);
}

}  // namespace settings
}  // namespace api
