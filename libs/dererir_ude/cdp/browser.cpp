#include "dererir_ude/cdp/browser.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/random.hpp"
#include "core/unicode.hpp"
#include "dererir_ude/cdp/client.hpp"

namespace dererir_ude::cdp::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

static core::Error err(BrowserErrorKind k, std::string text) {
  return core::Error(std::move(text), static_cast<int>(k));
}
core::Error BrowserError::not_found(size_t n) {
  return err(BrowserErrorKind::NotFound, "Browser executable not found (checked " + std::to_string(n) + " candidates)");
}
core::Error BrowserError::launch_failed(const std::string& e) {
  return err(BrowserErrorKind::LaunchFailed, "Failed to launch browser: " + e);
}
core::Error BrowserError::message(const std::string& t) { return err(BrowserErrorKind::Message, t); }

std::vector<std::string> candidate_paths(const std::string& browser) {
  std::vector<std::string> names;
  if (browser == "chrome" || browser == "chrome-dev" || browser == "chrome-beta" || browser == "chrome-canary")
    names = {"google-chrome", "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable"};
  else if (browser == "msedge")
    names = {"microsoft-edge", "microsoft-edge-beta", "microsoft-edge-stable"};
  else
    names = {"chromium", "chromium-browser", "google-chrome", "microsoft-edge"};
  std::vector<std::string> out;
  for (const auto& n : names)
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) out.push_back(dir + n);
  const char* home = std::getenv("HOME");
  if (home && core::text::is_valid_utf8(home)) {
    out.push_back(std::string(home) + "/.cache/ms-playwright/");
    out.push_back(std::string(home) + "/.cache/puppeteer/");
  }
  return out;
}

std::optional<std::string> find_browser_executable(const BrowserLaunchConfig& c) {
  std::error_code ec;
  if (c.executable_path && fs::exists(*c.executable_path, ec)) return c.executable_path;
  const char* env = std::getenv("BROWSER_PATH");
  if (env && core::text::is_valid_utf8(env) && fs::exists(env, ec)) return std::string(env);
  for (const auto& cand : candidate_paths(c.browser)) {
    if (fs::is_regular_file(cand, ec)) return cand;
    fs::path p(cand);
    std::string last = p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
    if (last.find("ms-playwright") == std::string::npos) continue;
    fs::directory_iterator it(cand, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code e2;
      if (!entry.is_directory(e2)) continue;
      if (entry.path().filename().string().find("chromium") == std::string::npos) continue;
      for (const char* sub : {"chrome-linux/chrome", "chrome-linux64/chrome",
                              "chrome-mac/Chromium.app/Contents/MacOS/Chromium", "chrome-win/chrome.exe"}) {
        fs::path exe = entry.path() / sub;
        if (fs::is_regular_file(exe, e2)) return exe.string();
      }
    }
  }
  return std::nullopt;
}

static std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Lines split at line feeds; a carriage return before the feed belongs to the separator.
static std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string fmt_stderr_tail(const std::string& bytes) {
  std::string text = trim(core::text::repair_utf8(bytes));
  if (text.empty()) return "";
  std::string joined;
  for (const auto& l : split_lines(text)) {
    std::string t = trim(l);
    if (t.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += t;
  }
  // At most 400 scalar values.
  size_t count = 0, i = 0;
  while (i < joined.size() && count < 400) {
    unsigned char c = joined[i];
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  joined.resize(std::min(i, joined.size()));
  return "; chromium stderr: " + joined;
}

std::optional<std::pair<uint16_t, std::string>> read_devtools_active_port(const std::string& root) {
  std::FILE* f = std::fopen((fs::path(root) / "DevToolsActivePort").c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad || !core::text::is_valid_utf8(text)) return std::nullopt;
  auto lines = split_lines(text);
  if (lines.empty()) return std::nullopt;
  std::string first = trim(lines[0]);
  std::string digits = !first.empty() && first[0] == '+' ? first.substr(1) : first;
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long port = std::stoul(digits);
  if (port > 65535) return std::nullopt;
  std::string path = lines.size() > 1 ? trim(lines[1]) : "/devtools/browser";
  return std::make_pair(static_cast<uint16_t>(port), path);
}

std::vector<std::string> launch_args(const BrowserLaunchConfig& c, const std::string& root) {
  std::vector<std::string> a = {
      "--disable-field-trial-config", "--disable-background-networking",
      "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
      "--disable-back-forward-cache", "--disable-breakpad", "--disable-client-side-phishing-detection",
      "--disable-component-update", "--no-default-browser-check", "--disable-dev-shm-usage",
      "--disable-hang-monitor", "--disable-ipc-flooding-protection", "--disable-popup-blocking",
      "--disable-prompt-on-repost", "--disable-renderer-backgrounding", "--metrics-recording-only",
      "--no-first-run", "--no-service-autorun", "--export-tagged-pdf",
      "--disable-search-engine-choice-screen", "--disable-sync", "--allow-legacy-extension-manifests",
      "--disable-blink-features=AutomationControlled", "--disable-infobars", "--noerrdialogs",
      "--disable-default-apps", "--log-level=2"};
  if (c.headless) a.push_back("--headless=new");
  if (c.window_size)
    a.push_back("--window-size=" + std::to_string(c.window_size->first) + "," + std::to_string(c.window_size->second));
  a.push_back("--user-data-dir=" + root);
  a.push_back("--profile-directory=" + c.profile_directory);
  a.push_back("--remote-debugging-port=0");
  if (c.proxy_server) {
    a.push_back("--proxy-server=" + *c.proxy_server);
    if (c.proxy_bypass_list) a.push_back("--proxy-bypass-list=" + *c.proxy_bypass_list);
  }
  if (c.user_agent) a.push_back("--user-agent=" + *c.user_agent);
  for (const auto& e : c.extra_args)
    if (std::find(a.begin(), a.end(), e) == a.end()) a.push_back(e);
  return a;
}

namespace {

// Browsers are started from this one thread, which lives as long as the process: the
// parent-death signal follows the thread that started the child, so a pool thread that
// ended would take the browser with it.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher l;
    return l;
  }
  core::Result<core::process::Child> spawn(const core::process::Options& opts) {
    std::packaged_task<core::Result<core::process::Child>()> task([&] { return core::process::spawn(opts); });
    auto fut = task.get_future();
    {
      std::lock_guard g(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Launcher() : thread_([this](std::stop_token st) { run(st); }) {}
  void run(std::stop_token st) {
    while (true) {
      std::packaged_task<core::Result<core::process::Child>()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<core::Result<core::process::Child>()>> jobs_;
  std::jthread thread_;
};

// Drains the browser's standard error, keeping only the newest 8192 bytes.
struct StderrReader {
  std::future<std::string> result;
  std::jthread thread;
  void start(int fd) {
    std::promise<std::string> p;
    result = p.get_future();
    thread = std::jthread([fd, p = std::move(p)]() mutable {
      std::string held;
      char buf[2048];
      while (fd >= 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        held.append(buf, static_cast<size_t>(n));
        if (held.size() > 8192) held.erase(0, held.size() - 8192);
      }
      if (fd >= 0) ::close(fd);
      p.set_value(std::move(held));
    });
  }
};

// Readers left draining a running browser's pipe; they end when the browser closes it and
// are joined when the process ends.
std::mutex g_readers_mu;
std::vector<std::jthread>& running_readers() {
  static std::vector<std::jthread> v;
  return v;
}

void remove_tree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

core::Result<LaunchedChrome> launch_chrome(const BrowserLaunchConfig& c) {
  auto exe = find_browser_executable(c);
  if (!exe) return BrowserError::not_found(candidate_paths(c.browser).size());

  std::string root, owned;
  if (c.user_data_dir) {
    root = *c.user_data_dir;
  } else {
    // Owner-only and unpredictable, and removed again when this launch fails or when
    // kill_tree ends the browser: a profile holds the session's cookies and cache.
    fs::path p = fs::temp_directory_path() / ("dererirude-rs-" + core::uuid_v4());
    if (::mkdir(p.c_str(), 0700) == 0) owned = p.string();
    root = core::text::repair_utf8(p.string());
  }
  std::error_code ec;
  fs::remove(fs::path(root) / "DevToolsActivePort", ec);

  core::process::Options opts;
  opts.argv.push_back(*exe);
  for (auto& a : launch_args(c, root)) opts.argv.push_back(std::move(a));
  opts.in = core::process::Stdio::Inherit;
  opts.out = core::process::Stdio::Null;
  opts.err = core::process::Stdio::Pipe;
  opts.parent_death_signal = SIGTERM;
  auto started = Launcher::instance().spawn(opts);
  if (!started) {
    remove_tree(owned);
    const auto& e = started.error();
    return BrowserError::launch_failed(e.kind == -1 ? "parent died during browser launch" : e.message);
  }
  auto child = std::make_unique<core::process::Child>(std::move(*started));
  child->detach();  // dropping the handle leaves the browser running
  StderrReader reader;
  reader.start(child->release_stderr());

  auto deadline = std::chrono::steady_clock::time_point::max();
  auto now = std::chrono::steady_clock::now();
  if (c.startup_timeout_secs < static_cast<uint64_t>((deadline - now) / 1s))
    deadline = now + std::chrono::seconds(c.startup_timeout_secs);

  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = child->try_wait()) {
      std::string bytes = reader.result.get();
      remove_tree(owned);
      std::string status = st->signal ? "signal: " + std::to_string(st->signal) : "exit status: " + std::to_string(st->code);
      return BrowserError::message("chromium exited immediately (" + status + ")" + fmt_stderr_tail(bytes));
    }
    if (auto port = read_devtools_active_port(root)) {
      std::string http_url = "http://127.0.0.1:" + std::to_string(port->first);
      if (auto ws = client::CdpClient::resolve_debugger_url(http_url)) {
        LaunchedChrome out;
        out.pid = static_cast<uint32_t>(child->pid());
        out.child = std::move(child);
        out.ws_url = std::move(*ws);
        out.http_url = http_url;
        out.owned_profile_dir = owned;
        std::lock_guard g(g_readers_mu);
        running_readers().push_back(std::move(reader.thread));
        return out;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  bool running = !child->try_wait().has_value();
  child->kill_group(SIGKILL);
  child->wait();
  std::string bytes = reader.result.get();
  remove_tree(owned);
  if (running)
    return BrowserError::message("chromium did not open its debugging port within " +
                                 std::to_string(c.startup_timeout_secs) +
                                 "s while running — check that no enterprise policy (RemoteDebuggingAllowed) "
                                 "or antivirus blocks automation" + fmt_stderr_tail(bytes));
  return BrowserError::message("chromium is not running and its debugging port never opened");
}

std::optional<LaunchedChrome> try_attach_running(const std::string& root) {
  auto port = read_devtools_active_port(root);
  if (!port) return std::nullopt;
  std::string http_url = "http://127.0.0.1:" + std::to_string(port->first);
  auto ws = client::CdpClient::resolve_debugger_url(http_url);
  if (!ws) {
    std::error_code ec;
    fs::remove(fs::path(root) / "DevToolsActivePort", ec);
    return std::nullopt;
  }
  LaunchedChrome out;
  out.ws_url = std::move(*ws);
  out.http_url = http_url;
  return out;
}

void LaunchedChrome::kill_tree() {
  auto c = std::move(child);
  if (!c) return;
  // The browser's helpers (zygote, renderers, utilities) share its group. A leader that has
  // exited and been reaped already leaves them there, so the group is signalled all the same:
  // its number stays taken while any of them lives.
  if (c->try_wait().has_value() && c->pid() > 0) ::kill(-c->pid(), SIGKILL);
  c->kill_group(SIGKILL);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (!c->try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  remove_tree(owned_profile_dir);
  owned_profile_dir.clear();
}

}  // namespace dererir_ude::cdp::browser
