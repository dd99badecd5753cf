#include "desktop/commands.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend_log/backend_error.hpp"
#include "core/version.hpp"
#include "updater/updater.hpp"
#include "browser_agent/adapter/picker.hpp"
#include "browser_agent/adapter/placement.hpp"

namespace desktop {

namespace {

constexpr const char* kBrowserNotRunning = "Browser is not running";
// The application identifier that names its per-user data folder (the updater's state).
constexpr const char* kBundleId = "app.tolvane.desktop";
constexpr const char* kNoUpdater = "Updates are not available in this build of TolVane.";

// Reads the named arguments; a missing one or one of the wrong type is the argument error,
// and the command body does not run.
class Args {
 public:
  // Keeps references only, so the object must not outlive the name and JSON passed in. Delayed
  // work captures the extracted values instead.
  Args(const std::string& cmd, const Json& args) : cmd_(cmd), args_(args) {}

  // Holds the first problem found; later ones do not replace it. The getters return empty or zero
  // values on failure, so this must be checked before their results are used.
  std::optional<std::string> error;

  std::string text(const char* key) {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) {
      wrong(key, "a string");
      return {};
    }
    return v->get<std::string>();
  }
  double number(const char* key) {
    const Json* v = find(key);
    if (!v) return 0;
    if (!v->is_number()) {
      wrong(key, "a number");
      return 0;
    }
    return v->get<double>();
  }
  bool boolean(const char* key) {
    const Json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) {
      wrong(key, "a boolean");
      return false;
    }
    return v->get<bool>();
  }
  std::optional<std::string> opt_text(const char* key) {
    // Absence and null both mean not given, without an error. A present value of the wrong type
    // still sets the error through text.
    if (!present(key)) return std::nullopt;
    return text(key);
  }
  std::optional<bool> opt_bool(const char* key) {
    if (!present(key)) return std::nullopt;
    return boolean(key);
  }

 private:
  bool present(const char* key) const {
    return args_.is_object() && args_.contains(key) && !args_.at(key).is_null();
  }
  const Json* find(const char* key) {
    // Arguments that are not an object, a key that is absent and a null value are treated alike,
    // as a missing key.
    if (!args_.is_object() || !args_.contains(key) || args_.at(key).is_null()) {
      if (!error) error = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: missing required key " + key;
      return nullptr;
    }
    return &args_.at(key);
  }
  void wrong(const char* key, const char* what) {
    if (!error) error = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: expected " + what;
  }

  const std::string& cmd_;
  const Json& args_;
};

// Success has no value to return, so it becomes JSON null; a failure keeps its error.
core::Result<Json> unit(const core::Status& st) {
  if (!st) return st.error();
  return Json(nullptr);
}

void run_async(const CommandServices& svc, std::function<void()> body) {
  if (svc.spawn) {
    svc.spawn(std::move(body));
  } else {
    // Without a spawn hook the body runs in the caller's thread, and the reply comes before
    // dispatch_command returns.
    body();
  }
}

}  // namespace

// Fills the browser and updater entries so that commands get a clear refusal instead of an empty
// callback. Other members, such as open_url_external and data_dir, stay as the struct creates
// them.
CommandServices unavailable_services() {
  CommandServices s;
  s.sync_browser_view = [](bool, double, double, double, double) { return core::Status(core::fail(kBrowserNotRunning)); };
  s.hide_browser_view = [] { return core::Status(); };  // nothing to hide
  s.reload_browser_view = [] { return core::Status(core::fail(kBrowserNotRunning)); };
  s.set_browser_display = [](app_state::BrowserDisplay) { return core::Status(core::fail(kBrowserNotRunning)); };
  s.browser_display = [] { return app_state::BrowserDisplay::Docked; };
  s.start_element_pick = [] { return core::Status(core::fail(kBrowserNotRunning)); };
  // This copies the entry above, so the order matters; replacing one of the two later leaves the
  // other unchanged.
  s.stop_element_pick = s.start_element_pick;
  s.check_for_update = [](std::optional<std::string>, std::optional<bool>) {
    return core::Result<Json>(core::fail(kNoUpdater));
  };
  s.install_update = s.check_for_update;
  return s;
}

void add_browser_services(CommandServices& s, EventSink emit) {
  s.sync_browser_view = &browser_agent::adapter::sync_browser_view;
  s.hide_browser_view = &browser_agent::adapter::hide_browser_view;
  s.reload_browser_view = &browser_agent::adapter::reload_browser_view;
  s.set_browser_display = &browser_agent::adapter::set_browser_display;
  s.browser_display = &browser_agent::adapter::browser_display;
  // The lambda owns the sink and hands it over at each start, so picking can be started
  // repeatedly.
  s.start_element_pick = [emit = std::move(emit)] { return browser_agent::adapter::start_element_pick(emit); };
  s.stop_element_pick = [] { return browser_agent::adapter::stop_element_pick(); };
}

namespace {

// The updater's view of the desktop application.
class DesktopApp final : public updater::AppHandle {
 public:
  DesktopApp(EventSink emit, std::function<core::Status(const std::string&)> open, std::function<void()> restart)
      : emit_(std::move(emit)), open_(std::move(open)), restart_(std::move(restart)) {}
  std::string version() const override { return core::kAppVersion; }
  std::optional<std::filesystem::path> state_folder() const override {
    // The per-user application data folder, named after the application's identifier.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x) / kBundleId;
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share" / kBundleId;
    return std::nullopt;
  }
  void emit(const std::string& event, const Json& payload) override {
    if (emit_) emit_(event, payload);
  }
  void restart() override {
    if (restart_) restart_();
  }
  // False covers both a missing opener and one that reports failure.
  bool open_url(const std::string& url) override { return open_ && open_(url).ok(); }

 private:
  EventSink emit_;
  std::function<core::Status(const std::string&)> open_;
  std::function<void()> restart_;
};

// The result must already be known to hold a value, since it is dereferenced without a check.
Json answer_of(const core::Result<updater::UpdateInfo>& r) { return updater::to_json(*r); }

}  // namespace

void add_updater_services(CommandServices& s, EventSink emit, std::function<void()> restart) {
  // Copies open_url_external at this moment, so it must be set before this call; a later change
  // does not reach the updater. Both callbacks below share the one app object and keep it alive.
  auto app = std::make_shared<DesktopApp>(std::move(emit), s.open_url_external, std::move(restart));
  s.check_for_update = [app](std::optional<std::string> lang, std::optional<bool> force) -> core::Result<Json> {
    auto r = updater::check_for_update(*app, std::move(lang), force);
    if (!r.ok()) return core::fail(r.error().message);
    return answer_of(r);
  };
  // The two arguments exist only to fit the shared callback signature and have no effect on the
  // installation.
  s.install_update = [app](std::optional<std::string>, std::optional<bool>) { return updater::install_update(*app); };
}

// Quotes the rejected text with escapes so that control characters show up in the message instead
// of acting on the display.
std::string unknown_display_mode(const std::string& mode) {
  std::string quoted = "\"";
  static const char* hex = "0123456789abcdef";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : mode) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          quoted += "\\u{";
          if (c >= 16) quoted += hex[c >> 4];
          quoted += hex[c & 15];
          quoted += "}";
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  quoted += "\"";
  return "Unknown browser display mode " + quoted + " — use docked | hidden | window";
}

Json backend_boot_error(const std::filesystem::path& data_dir) {
  // An error held in memory wins over the log file, which may stem from an earlier run.
  if (auto held = backend_log::backend_error()) return *held;
  std::ifstream in(data_dir / "backend-error.log", std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only a carriage return directly before a line feed is part of the line ending; one at the
    // end of an unfinished last line is kept.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The newest line with visible content is the answer: a log of a, b and a blank line gives b. A
  // missing, empty or blank log gives JSON null.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find_first_not_of(" \t\r\n\v\f") != std::string::npos) return *it;
  }
  return nullptr;
}

// Returns false, without replying, only for an unknown name. An argument error is still a handled
// command: it sends an error reply and returns true.
bool dispatch_command(const std::string& name, const Json& args, const Reply& reply, const CommandServices& svc) {
  Args a(name, args);
  // Called after all arguments of a command are read, so the reply names the first bad one in
  // reading order and the service is never run with placeholder values.
  auto arg_error = [&] {
    if (!a.error) return false;
    reply(core::fail(*a.error));
    return true;
  };

  if (name == "notify_system") {
    std::string title = a.text("title");
    std::string body = a.text("body");
    if (arg_error()) return true;
    // The reply goes out before the notification, so the interface neither waits for it nor learns
    // whether it was shown.
    reply(Json(nullptr));
    if (svc.notify) svc.notify(title, body);
  } else if (name == "install_update") {
    auto lang = a.opt_text("lang");
    auto download = a.opt_bool("download");
    if (arg_error()) return true;
    // Everything is captured by value because the body may run after this call has returned, when
    // the references held by Args may be gone.
    run_async(svc, [svc, reply, lang, download] { reply(svc.install_update(lang, download)); });
  } else if (name == "check_for_update") {
    auto lang = a.opt_text("lang");
    auto force = a.opt_bool("force");
    if (arg_error()) return true;
    run_async(svc, [svc, reply, lang, force] { reply(svc.check_for_update(lang, force)); });
  } else if (name == "open_url_external") {
    std::string url = a.text("url");
    if (arg_error()) return true;
    reply(unit(svc.open_url_external(url)));
  } else if (name == "browser_view_sync") {
    // The reading order fixes which error is reported: with both x and visible missing, the
    // message names x.
    double x = a.number("x"), y = a.number("y"), w = a.number("width"), h = a.number("height");
    bool visible = a.boolean("visible");
    if (arg_error()) return true;
    reply(unit(svc.sync_browser_view(visible, x, y, w, h)));
  } else if (name == "browser_view_hide") {
    reply(unit(svc.hide_browser_view()));
  } else if (name == "browser_pick_stop") {
    run_async(svc, [svc, reply] { reply(unit(svc.stop_element_pick())); });
  } else if (name == "browser_pick_start") {
    run_async(svc, [svc, reply] { reply(unit(svc.start_element_pick())); });
  } else if (name == "backend_boot_error") {
    reply(backend_boot_error(svc.data_dir()));
  } else if (name == "browser_view_reload") {
    reply(unit(svc.reload_browser_view()));
  } else if (name == "browser_display_set") {
    std::string mode = a.text("mode");
    if (arg_error()) return true;
    // The text is checked here, so the service receives only a parsed mode; the refusal repeats
    // the text in quoted form.
    auto parsed = app_state::browser_display::parse(mode);
    if (!parsed) {
      reply(core::fail(unknown_display_mode(mode)));
    } else {
      reply(unit(svc.set_browser_display(*parsed)));
    }
  } else if (name == "browser_display_get") {
    reply(Json(std::string(app_state::browser_display::name(svc.browser_display()))));
  } else if (name == "check_for_update_startup") {
    // The startup check takes no arguments: it passes no language and an explicit false for force,
    // where check_for_update passes on what the interface gave.
    run_async(svc, [svc, reply] { reply(svc.check_for_update(std::nullopt, false)); });
  } else {
    return false;
  }
  return true;
}

}  // namespace desktop
