/*
 * Runs the desktop application from the display check to the exit status. run() registers a
 * single-instance GTK application; a second start forwards its arguments and ends, while the first
 * settles its backend and enters the loop. Command lines arrive in on_command_line, which builds
 * the window and tray the first time and afterwards only handles links. Window, tray, signal and
 * updater callbacks share one Desktop object through g_desk, and they leave the loop through
 * request_quit(). The clean-up then runs in on_shutdown, before run() returns or replaces the
 * process for a restart.
 */
#include "desktop/run.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/http/security.hpp"
#include "core/background.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/manager.hpp"
#include "manager_process/paths.hpp"
#include "plugins/manager.hpp"
#include "secretary/daemon.hpp"
#include "desktop/backend.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/engine_host.hpp"
#include "browser_agent/adapter/placement.hpp"
#include "desktop/notify.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"
#include "updater/updater.hpp"
#include "backend_log/backend_error.hpp"
#include "app_state/app_state.hpp"

namespace desktop {

namespace {

constexpr const char* kAppId = "app.tolvane.desktop";
constexpr const char* kStillRunning =
    "Still running in the tray — click the tray icon to reopen, or choose Quit to exit.";

// Copies the value, because the pointer from getenv may not outlive a later change of the
// environment. A variable that is set but empty still counts as present.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Everything the desktop's callbacks share; one per process, alive until run() returns.
struct Desktop {
  GtkApplication* app = nullptr;
  std::shared_ptr<app_state::AppState> state;
  BackendChoice backend;
  WebDriverSetting webdriver;
  std::atomic<bool> quit_requested{false};
  // Tells the first command line, which builds the interface, from those of later starts.
  bool ui_built = false;
  WebKitWebContext* web = nullptr;
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  std::unique_ptr<Tray> tray;
  std::optional<core::TempDir> icon_dir;
  std::string icon_path;
  CommandServices services;
  bool restart_requested = false;
};

// Points at the Desktop on run()'s stack and is null again once the loop has ended. The callbacks
// use it without a check, so they may only run in between.
Desktop* g_desk = nullptr;

void show_main_window() {
  if (g_desk->main_window) present_window(g_desk->main_window);
}

// The flag has to be set before the loop is told to end: the window handlers read it to tell a
// quit from a plain close, and would otherwise hide the window or announce that the program is
// still running. g_application_quit ends the loop in spite of the hold taken in run().
void request_quit() {
  g_desk->quit_requested = true;
  g_application_quit(G_APPLICATION(g_desk->app));
}

// Returning TRUE stops GTK from destroying the window, so a close with a tray only hides it and
// the page stays loaded for the next show. FALSE, once a quit is under way, lets the destruction
// go ahead.
gboolean on_main_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (g_desk->quit_requested) return FALSE;
  if (!g_desk->tray) {
    // Without a tray icon a hidden window could never be reopened or quit: closing it quits.
    request_quit();
    return TRUE;
  }
  gtk_widget_hide(window);
  notify_os("TolVane", kStillRunning);
  return TRUE;
}

// Covers a window that is destroyed without passing through the hiding above. Both pointers are
// cleared first, so that no later callback reaches a dead widget; the choice between staying in
// the tray and quitting is the same as for a close.
void on_main_destroy(GtkWidget*, gpointer) {
  g_desk->main_window = nullptr;
  g_desk->main_view = nullptr;
  if (!g_desk->quit_requested) {
    if (g_desk->tray) {
      notify_os("TolVane", kStillRunning);
    } else {
      request_quit();
    }
  }
}

void on_tray_menu(const std::string& id) {
  if (id == "zelm-open") {
    show_main_window();
  } else if (id == "zelm-quit") {
    request_quit();
  }
}

// GLib calls this from the loop and not inside the signal handler itself, so ordinary GTK calls
// are allowed here. The source stays installed, so a repeated signal comes here too.
gboolean on_signal(gpointer) {
  request_quit();
  return G_SOURCE_CONTINUE;
}

// An automation session asking for a web view gets the one already showing the interface, not a
// new one.
WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer) { return g_desk->main_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), nullptr);
}

// Registers this program as the handler of tolvane:// links for the user's desktop.
void register_scheme_handler() {
  auto exe = manager_process::current_exe();
  if (!exe) return;
  std::filesystem::path dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  std::filesystem::path file = dir / "tolvane-handler.desktop";
  // The Exec key needs the path in double quotes with four characters escaped by a backslash:
  // /opt/a$b/tolvane becomes "/opt/a\$b/tolvane". The %u after it is where the desktop puts the
  // link.
  std::string quoted = "\"";
  for (char c : exe->string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  std::string text = "[Desktop Entry]\nType=Application\nName=TolVane\nExec=" + quoted +
                     " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + kDeepLinkScheme + ";\n";
  std::ifstream in(file);
  std::stringstream old;
  old << in.rdbuf();
  // A missing file reads as empty text and so counts as different. When the entry is already up to
  // date, neither the write nor the xdg-mime run below is repeated, which keeps ordinary starts
  // cheap; a moved executable changes the text and registers again.
  if (old.str() == text) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(file) << text;
  if (core::process::find_program("xdg-mime").empty()) return;
  core::background::spawn([] {
    core::process::Options o;
    std::string mime = "x-scheme-handler/";
    mime += kDeepLinkScheme;
    o.argv = {"xdg-mime", "default", "tolvane-handler.desktop", mime};
    core::process::RunLimits lim;
    lim.timeout = std::chrono::seconds(10);
    (void)core::process::run(o, lim);
  });
}

// Starts from the set of unavailable services and replaces those the desktop can offer, so a
// service not assigned here keeps its unavailable form.
CommandServices make_services() {
  CommandServices s = unavailable_services();
  s.notify = [](const std::string& t, const std::string& b) { notify_os(t, b); };
  s.open_url_external = [](const std::string& url) -> core::Status {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return {};
    std::string msg = err ? err->message : "the desktop could not open the address";
    if (err) g_error_free(err);
    return core::fail(msg);
  };
  s.data_dir = [] { return app_state::resolve_data_dir(); };
  // The agent browser's placement and picker act on the engine's webview once one exists;
  // the picker's outcome reaches the interface as an application event.
  add_browser_services(s, &emit_app_event);
  // A finished update ends the event loop through Quit (its clean-up included) and starts
  // the program again with the arguments of this process.
  add_updater_services(s, &emit_app_event, [] {
    // restart_requested is a plain bool, so it is written on the loop's thread, where run() also
    // reads it after the loop. It is set before the quit so that run() finds it when the loop
    // returns.
    post_to_main([] {
      g_desk->restart_requested = true;
      request_quit();
    });
  });
  s.spawn = [](std::function<void()> body) { core::background::spawn(std::move(body)); };
  return s;
}

// Runs once, on the first command line. The order matters: the web context comes before the view
// made from it, the engine host before the window is attached to it, and the icon file before the
// tab windows and the tray that take its path. Without a temporary folder the icon path stays
// empty and the tray falls back to a stock icon.
void build_ui() {
  Desktop& d = *g_desk;
  d.ui_built = true;
  d.web = make_web_context(d.state->data_dir().string(), d.webdriver.enabled);
  if (d.webdriver.enabled) g_signal_connect(d.web, "automation-started", G_CALLBACK(on_automation_started), nullptr);

  if (auto dir = core::TempDir::create("tolvane-icon")) {
    d.icon_dir.emplace(std::move(*dir));
    d.icon_path = write_icon_png(d.icon_dir->path().string());
  }
  if (!d.icon_path.empty()) gtk_window_set_default_icon_from_file(d.icon_path.c_str(), nullptr);

  GtkWidget* win = gtk_application_window_new(d.app);
  gtk_window_set_title(GTK_WINDOW(win), "TolVane");
  gtk_window_set_role(GTK_WINDOW(win), "main");
  gtk_widget_set_name(win, "main");
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  GdkGeometry geo{};
  geo.min_width = 800;
  geo.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  d.main_view = make_webview(d.web, &d.services, true, d.webdriver.enabled);
  // The browser engine reaches GTK through this process's loop; its webview docks into
  // this window above the interface.
  install_engine_host();
  attach_main_window(win, GTK_WIDGET(d.main_view));
  d.main_window = win;
  g_signal_connect(win, "delete-event", G_CALLBACK(on_main_delete), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(on_main_destroy), nullptr);
  std::string main_uri(api::kDesktopScheme);
  main_uri += "://localhost/index.html";
  webkit_web_view_load_uri(d.main_view, main_uri.c_str());
  gtk_widget_show_all(win);

  d.state->app_windows->register_app(std::make_shared<GtkTabWindows>(d.web, &d.services, d.icon_path));
  d.tray = Tray::create(d.icon_path, on_tray_menu);
  if (!d.tray) {
    std::fprintf(stderr, "tolvane: no tray icon (libayatana-appindicator3 is not installed); closing the window quits.\n");
  }
  register_scheme_handler();
}

// Runs in the first instance for its own start and for every forwarded one. Index 0 is the program
// name and is skipped; the array returned by GLib is a copy that has to be freed here.
int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  auto links = deep_link_args(args);
  if (!g_desk->ui_built) {
    build_ui();
    // This launch's own deep links.
    if (!links.empty()) handle_tolvane_deep_link(show_main_window, links);
    // This value becomes the exit status of the process that sent the command line.
    return 0;
  }
  // A second start: bring the window forward and take over its deep links (each once).
  handle_tolvane_deep_link(show_main_window, links);
  return 0;
}

// Emitted when the loop has ended but before g_application_run returns, so g_desk is still valid.
// The tray and the icon folder go last, after the services have stopped.
void on_shutdown(GApplication*, gpointer) {
  Desktop& d = *g_desk;
  ExitOps ops;
  // The registered services stop here, the skill managers' servers among them; the
  // Zaderurud's browsers close on a thread of their own.
  ops.close_secretary_browsers = [] { secretary::daemon::shutdown_all(); };
  // The lambda holds its own shared reference to the state, which may be null.
  ops.shutdown_skills = [state = d.state] {
    if (state) state->services.stop_all();
  };
  ops.shutdown_plugins = [state = d.state] {
    if (!state) return;
    if (auto plugins = state->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins))
      plugins->shutdown_all();
  };
  ops.stop_manager = [] { (void)manager_process::stop_manager(kApiPort); };
  // The recorded process id is compared first, so a lock that another process has taken over in
  // the meantime stays in place.
  ops.remove_own_lock = [] {
    if (manager_process::locked_pid() == static_cast<uint32_t>(::getpid())) manager_process::remove_lock();
  };
  desktop_exit_cleanup(d.backend.uses_separate_manager, d.backend.claimed_lock, ops);
  d.tray.reset();
  d.icon_dir.reset();
}

// The pointers lead into the strings of `storage`, which must outlive the result and stay
// unchanged. The closing null is what execv needs; it is not an argument, so callers pass size() -
// 1 as the count. With no arguments the result is "tolvane" and null, and the count is 1.
std::vector<char*> c_argv(std::vector<std::string>& storage) {
  std::vector<char*> out;
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  backend_log::install_panic_recorder();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr,
                 "tolvane: cannot open the desktop window: no graphical display is available (DISPLAY=%s, "
                 "WAYLAND_DISPLAY=%s). Run `tolvane manager` for the headless manager or `tolvane web` for the "
                 "browser interface.\n",
                 display ? display : "(unset)", wayland ? wayland : "(unset)");
    return 101;
  }
  // Has to come before anything uses run_on_main, which compares thread ids to decide between a
  // direct call and a posted one.
  mark_main_thread();

  Desktop desk;
  g_desk = &desk;
  desk.webdriver = webdriver_setting(env);
  if (desk.webdriver.enabled) {
    // The automation endpoint of the webviews; set before any web process starts.
    std::string addr = "127.0.0.1:" + std::to_string(desk.webdriver.port);
    g_setenv("WEBKIT_INSPECTOR_SERVER", addr.c_str(), TRUE);
  }

  std::vector<std::string> argv_storage{"tolvane"};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  auto argv = c_argv(argv_storage);

  desk.app = gtk_application_new(kAppId, G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(desk.app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(desk.app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  GError* err = nullptr;
  // Registration settles whether this process is the first instance; the remote check below means
  // nothing before it.
  if (!g_application_register(G_APPLICATION(desk.app), nullptr, &err)) {
    std::fprintf(stderr, "tolvane: the single-instance service is unavailable: %s\n", err ? err->message : "unknown");
    if (err) g_error_free(err);
    g_object_unref(desk.app);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(desk.app))) {
    // Another TolVane runs on this desktop: it takes our arguments and we end.
    int status = g_application_run(G_APPLICATION(desk.app), static_cast<int>(argv.size() - 1), argv.data());
    g_object_unref(desk.app);
    g_desk = nullptr;
    return status;
  }

  // From here on an interrupt or termination takes the Quit path (handled once the loop
  // runs), so a lock claimed below is always removed again.
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);

  // These operations are built without a state because the question about a separate manager is
  // settled before the state exists; the second set, which does the settling, gets the real one.
  BackendOps first = real_backend_ops(nullptr);
  bool separate = ask_separate_manager(first);
  desk.state = app_state::AppState::new_in_dir(app_state::resolve_data_dir());
  desk.backend = settle_backend(separate, real_backend_ops(desk.state));
  desk.services = make_services();

  // Windows come and go (close to the tray); only Quit ends the loop.
  g_application_hold(G_APPLICATION(desk.app));
  int status = g_application_run(G_APPLICATION(desk.app), static_cast<int>(argv.size() - 1), argv.data());
  // Copied out before the teardown, and acted on only after on_shutdown has run, so the new
  // program starts with the services stopped and a lock claimed here released.
  const bool restart = desk.restart_requested;
  g_object_unref(desk.app);
  g_desk = nullptr;
  if (restart) {
    const std::string program = updater::restart_program();
    ::execv(program.c_str(), argv.data());
    // execv returns only on failure, so reaching this line means the first attempt did not work.
    // The running executable is the fallback, unless it was the one just tried.
    if (program != "/proc/self/exe") ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "tolvane: could not start the updated program: %s\n", std::strerror(errno));
  }
  return status;
}

}  // namespace desktop
