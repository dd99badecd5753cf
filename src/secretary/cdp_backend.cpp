#include "secretary/cdp_backend.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/unicode.hpp"

namespace secretary::cdp {

namespace fs = std::filesystem;
using dererir_ude::browser::session::BrowserSession;
using dererir_ude::cdp::client::CdpClient;
using dererir_ude::cdp::client::CdpEvent;
namespace chrome = dererir_ude::cdp::browser;

std::optional<uint64_t> parse_element_target(const std::string& target) {
  std::string_view t = core::text::trim(target);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = core::text::trim(t.substr(1, t.size() - 2));
  else if (!t.empty() && t.front() == '@') t = core::text::trim(t.substr(1));
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

std::string closed_text(const std::string& reason) {
  return "the browser connection closed (" + reason + "); the page may be too large to read";
}

namespace {

// Every backend opened in this process, for close_all_under.
std::mutex g_open_mu;
std::vector<std::weak_ptr<CdpBackend>>& opened_backends() {
  static auto* v = new std::vector<std::weak_ptr<CdpBackend>>();
  return *v;
}

bool path_within(const fs::path& p, const fs::path& root) {
  const fs::path r = root.lexically_normal(), n = p.lexically_normal();
  auto i = n.begin();
  for (const auto& part : r) {
    if (part.empty()) continue;  // a trailing separator
    if (i == n.end() || *i != part) return false;
    ++i;
  }
  return true;
}

}  // namespace

size_t CdpBackend::close_all_under(const fs::path& root) {
  std::vector<std::shared_ptr<CdpBackend>> live;
  {
    std::lock_guard g(g_open_mu);
    auto& v = opened_backends();
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
    for (const auto& w : v)
      if (auto b = w.lock(); b && path_within(b->options_.user_data_dir, root)) live.push_back(std::move(b));
  }
  size_t closed = 0;
  for (auto& b : live) {
    bool launched = false;
    {
      std::lock_guard g(b->chrome_mu_);
      launched = b->chrome_ && b->chrome_->child;
    }
    if (!launched) continue;
    (void)b->close();
    ++closed;
  }
  return closed;
}

core::Result<std::shared_ptr<CdpBackend>> CdpBackend::open(const LaunchOptions& options) {
  std::error_code ec;
  fs::create_directories(options.user_data_dir, ec);
  if (ec) return core::fail("cannot create the profile folder " + options.user_data_dir.string() + ": " + ec.message());
  ::chmod(options.user_data_dir.c_str(), 0700);  // the profile holds the app's sign-in
  std::optional<chrome::LaunchedChrome> launched = chrome::try_attach_running(options.user_data_dir.string());
  if (!launched) {
    clear_stale_profile_lock(options.user_data_dir);
    chrome::BrowserLaunchConfig c;
    c.user_data_dir = options.user_data_dir.string();
    c.headless = options.headless;
    c.executable_path = options.executable_path;
    c.startup_timeout_secs = options.startup_timeout_secs;
    // A blank first page rather than the new-tab page: the pool reuses a browser only on a
    // blank or a web page, and takes any other address for a broken window.
    c.extra_args = {"--disable-gpu", "--no-first-run", "--no-default-browser-check", "about:blank"};
    if (::geteuid() == 0) c.extra_args.push_back("--no-sandbox");  // the browser refuses root otherwise
    auto r = chrome::launch_chrome(c);
    if (!r) return std::move(r).error();
    launched = std::move(*r);
  }
  auto client = CdpClient::connect(launched->ws_url, 30.0, nullptr, options.max_message_bytes);
  if (!client) {
    launched->kill_tree();
    return std::move(client).error();
  }
  auto session = BrowserSession::connect(*client, {}, options.user_data_dir / "downloads");
  if (!session) {
    launched->kill_tree();
    return std::move(session).error();
  }
  auto backend = std::make_shared<CdpBackend>(std::move(*session), std::move(launched), options);
  std::lock_guard g(g_open_mu);
  opened_backends().push_back(backend);
  return backend;
}

CdpBackend::CdpBackend(std::shared_ptr<BrowserSession> session, std::optional<chrome::LaunchedChrome> chrome,
                       LaunchOptions options)
    : session_(std::move(session)), chrome_(std::move(chrome)), options_(std::move(options)) {}

// The last holder gone, a browser this backend launched is ended with it.
CdpBackend::~CdpBackend() {
  bool launched = false;
  {
    std::lock_guard g(chrome_mu_);
    launched = chrome_ && chrome_->child;
  }
  if (launched) (void)close();
}

std::optional<std::string> CdpBackend::closed_reason() const {
  auto client = session_ ? session_->cdp_client() : nullptr;
  if (!client) return std::string("the browser is not connected");
  return client->closed_reason();
}

uint32_t CdpBackend::pid() const {
  std::lock_guard g(chrome_mu_);
  if (!chrome_ || !chrome_->child) return 0;
  return uint32_t(chrome_->child->pid());
}

bool CdpBackend::alive() {
  if (closed_reason()) return false;
  std::lock_guard g(chrome_mu_);
  if (chrome_ && chrome_->child) return !chrome_->child->try_wait().has_value();
  return true;
}

std::string CdpBackend::current_url() const { return session_->current_url_sync().value_or(""); }

core::Result<std::string> CdpBackend::page_session() { return session_->get_or_create_cdp_session(std::nullopt); }

TextResult CdpBackend::navigate(const std::string& url, bool) {
  auto client = session_->cdp_client();
  if (!client) return core::fail("Failed to navigate: browser is not running");
  auto sid = page_session();
  if (!sid) return core::fail("Failed to navigate: " + sid.error().message);
  // A page of the same host loads from warm caches; another host may take longer.
  const std::string before = current_url();
  const auto wait = dererir_ude::browser::session::same_host(before, url) ? std::chrono::seconds(3)
                                                                          : std::chrono::seconds(8);
  auto events = client->on_event();
  auto r = client->send_session("Page.navigate", Json{{"url", url}}, *sid, std::nullopt);
  if (!r) return core::fail("Failed to navigate: " + r.error().message);
  if (r->result && r->result->contains("errorText") && (*r->result)["errorText"].is_string() &&
      !(*r->result)["errorText"].get<std::string>().empty())
    return core::fail("Failed to navigate: " + (*r->result)["errorText"].get<std::string>());
  session_->invalidate_dom_cache();
  {
    std::lock_guard g(latest_mu_);
    latest_.reset();  // another page: the old numbers mean nothing there
  }
  auto clock = core::system_clock();
  const auto deadline = clock->now() + wait;
  for (;;) {
    auto e = events.recv_until(*clock, deadline);
    using Kind = core::BroadcastRecv<CdpEvent>::Kind;
    if (e.kind == Kind::Empty || e.kind == Kind::Closed) break;
    if (e.value && e.value->method == "Page.loadEventFired" && e.value->session_id == *sid) break;
  }
  return "Navigated to " + url;
}

TextResult CdpBackend::snapshot() {
  if (auto reason = closed_reason()) return core::fail(closed_text(*reason));
  auto s = session_->get_browser_state_summary(false);
  if (!s) {
    if (auto reason = closed_reason()) return core::fail(closed_text(*reason));
    return core::fail("Failed to read the page: " + s.error().message);
  }
  {
    std::lock_guard g(latest_mu_);
    latest_ = s->dom_state.selector_map;
  }
  std::string out = "URL: " + s->url + "\nTitle: " + s->title + "\n\n";
  out += s->dom_state.llm_representation();
  return out;
}

core::Result<std::pair<uint64_t, BrowserSession::NodeRef>> CdpBackend::target_node(const std::string& target) {
  auto index = parse_element_target(target);
  if (!index) return core::fail("Invalid element target: " + target);
  BrowserSession::NodeRef node;
  {
    std::lock_guard g(latest_mu_);
    if (latest_)
      if (auto it = latest_->find(*index); it != latest_->end()) node = it->second;
  }
  if (!node)
    return core::fail("Element index " + std::to_string(*index) +
                      " not available - page may have changed. Take a fresh snapshot.");
  return std::make_pair(*index, std::move(node));
}

BrowserSession::NodeRef CdpBackend::element_at(uint64_t index) const {
  std::lock_guard g(latest_mu_);
  if (!latest_) return nullptr;
  auto it = latest_->find(index);
  return it == latest_->end() ? nullptr : it->second;
}

std::optional<dererir_ude::browser::session::SelectorMap> CdpBackend::latest_elements() const {
  std::lock_guard g(latest_mu_);
  return latest_;
}

TextResult CdpBackend::click(const std::string& target) {
  auto t = target_node(target);
  if (!t) return std::move(t).error();
  const auto& [index, node] = *t;
  auto r = session_->click_element(node);
  if (!r) return core::fail("Failed to click element " + std::to_string(index) + ": " + r.error().message);
  return "Clicked <" + node->tag_name() + ">";
}

TextResult CdpBackend::fill(const std::string& target, const std::string& text) {
  auto t = target_node(target);
  if (!t) return std::move(t).error();
  const auto& [index, node] = *t;
  auto r = session_->input_text(node, text, true);
  if (!r) return core::fail("Failed to fill element " + std::to_string(index) + ": " + r.error().message);
  return "Filled element " + std::to_string(index) + " with " + text;
}

TextResult CdpBackend::type_text(const std::string& target, const std::string& text) {
  auto t = target_node(target);
  if (!t) return std::move(t).error();
  const auto& [index, node] = *t;
  auto r = session_->input_text(node, text, false);
  if (!r) return core::fail("Failed to type into element " + std::to_string(index) + ": " + r.error().message);
  return "Typed " + text + " into element " + std::to_string(index);
}

TextResult CdpBackend::press(const std::string& keys) {
  auto r = session_->send_keys(keys);
  if (!r) return core::fail("Failed to send keys: " + r.error().message);
  return "Pressed " + keys;
}

TextResult CdpBackend::screenshot(const std::optional<std::string>& path) {
  if (auto reason = closed_reason()) return core::fail(closed_text(*reason));
  auto png = session_->take_screenshot(false);
  if (!png) return core::fail("Failed to take a screenshot: " + png.error().message);
  if (!path) return core::base64_encode(*png);
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(png->data(), std::streamsize(png->size()));
  if (!out) return core::fail("Failed to write the screenshot to " + *path);
  return "Screenshot saved to " + *path;
}

TextResult CdpBackend::close() {
  std::optional<chrome::LaunchedChrome> launched;
  {
    std::lock_guard g(chrome_mu_);
    launched = std::move(chrome_);
    chrome_.reset();
  }
  if (launched && launched->child) {
    launched->kill_tree();
  } else if (auto client = session_->cdp_client(); client && !client->is_closed()) {
    // A browser this backend attached to is asked to close; it has no process of ours to end.
    (void)client->send_session("Browser.close", Json::object(), std::nullopt, 4.0);
  }
  session_->disconnect();
  return std::string("Browser closed");
}

core::Result<Json> CdpBackend::eval_raw(const std::string& expression, std::optional<double> limit_secs) {
  auto client = session_->cdp_client();
  if (!client) return core::fail("JS evaluation failed: browser is not running");
  auto sid = page_session();
  if (!sid) return core::fail("JS evaluation failed: " + sid.error().message);
  auto r = client->send_session(
      "Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, *sid,
      limit_secs);
  if (!r) return core::fail("JS evaluation failed: " + r.error().message);
  if (!r->result || !r->result->is_object()) return Json();
  auto res = r->result->find("result");
  if (res == r->result->end() || !res->is_object()) return Json();
  return res->value("value", Json());
}

std::vector<Json> CdpBackend::all_cookies() {
  auto client = session_->cdp_client();
  if (!client) return {};
  std::optional<std::string> sid;
  if (auto s = page_session()) sid = *s;
  struct Try {
    const char* method;
    bool on_page;
  };
  for (const Try t : {Try{"Storage.getCookies", true}, Try{"Network.getAllCookies", true},
                      Try{"Storage.getCookies", false}}) {
    if (t.on_page && !sid) continue;
    auto r = client->send_session(t.method, Json::object(), t.on_page ? sid : std::nullopt, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "secretary: %s failed: %s\n", t.method, r.error().message.c_str());
      continue;
    }
    if (r->result && r->result->contains("cookies") && (*r->result)["cookies"].is_array() &&
        !(*r->result)["cookies"].empty())
      return (*r->result)["cookies"].get<std::vector<Json>>();
  }
  return {};
}

void CdpBackend::mask_headless_ua() {
  auto client = session_->cdp_client();
  auto sid = page_session();
  if (!client || !sid) return;
  auto ua = eval_raw("navigator.userAgent", 5.0);
  if (!ua || !ua->is_string()) return;
  std::string text = ua->get<std::string>();
  if (auto at = text.find("HeadlessChrome"); at != std::string::npos) text.replace(at, 14, "Chrome");
  (void)client->send_session("Network.setUserAgentOverride", Json{{"userAgent", text}}, *sid, 5.0);
  const std::string script = "Object.defineProperty(navigator, 'userAgent', {get: () => " +
                             Json(text).dump() + "});";
  (void)client->send_session("Page.addScriptToEvaluateOnNewDocument", Json{{"source", script}}, *sid, 5.0);
}

void CdpBackend::keep_page_active() {
  auto client = session_->cdp_client();
  auto sid = page_session();
  if (!client || !sid) return;
  (void)client->send_session("Page.bringToFront", Json::object(), *sid, 5.0);
  (void)client->send_session("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}}, *sid, 5.0);
}

namespace {
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(INT32_MAX)) return INT32_MAX;
  if (v <= double(INT32_MIN)) return INT32_MIN;
  return int32_t(v);
}
}  // namespace

core::Status CdpBackend::upload_file_via_chooser(const std::string& path, double x, double y) {
  auto client = session_->cdp_client();
  if (!client) return core::fail("browser is not running");
  auto sid = page_session();
  if (!sid) return core::fail("no page session: " + sid.error().message);
  if (auto r = client->send_session("Page.enable", Json::object(), *sid, 5.0); !r)
    return core::fail("Page.enable failed: " + r.error().message);
  if (auto r = client->send_session("Page.setInterceptFileChooserDialog", Json{{"enabled", true}}, *sid, 5.0); !r)
    return core::fail("setInterceptFileChooserDialog failed: " + r.error().message);
  auto events = client->on_event();
  if (auto r = session_->click_coordinate(to_i32(x), to_i32(y)); !r)
    return core::fail("chooser-opening click failed: " + r.error().message);
  std::optional<int64_t> node;
  auto clock = core::system_clock();
  const auto deadline = clock->now() + std::chrono::seconds(15);
  bool opened = false;
  // A busy page sends many events: falling behind skips some (the receiver says so once and
  // goes on from the oldest kept), which is no reason to stop waiting for the chooser.
  while (!opened) {
    auto e = events.recv_until(*clock, deadline);
    using Kind = core::BroadcastRecv<CdpEvent>::Kind;
    if (e.kind == Kind::Closed || e.kind == Kind::Empty) break;
    if (e.kind == Kind::Lagged) continue;
    if (e.value && e.value->method == "Page.fileChooserOpened") {
      opened = true;
      auto id = e.value->params.find("backendNodeId");
      if (id != e.value->params.end() && id->is_number_integer()) node = id->get<int64_t>();
    }
  }
  (void)client->send_session("Page.setInterceptFileChooserDialog", Json{{"enabled", false}}, *sid, 5.0);
  if (!node) return core::fail("the file chooser did not open within 15s");
  if (auto r = client->send_session("DOM.setFileInputFiles",
                                    Json{{"files", Json::array({path})}, {"backendNodeId", *node}}, *sid, 10.0);
      !r)
    return core::fail("DOM.setFileInputFiles failed: " + r.error().message);
  return {};
}

void clear_stale_profile_lock(const fs::path& profile_dir) {
  const fs::path lock = profile_dir / "SingletonLock";
  std::error_code ec;
  if (!fs::is_symlink(lock, ec) && !fs::exists(lock, ec)) return;
  std::string text;
  if (fs::is_symlink(lock, ec)) {
    text = fs::read_symlink(lock, ec).string();
  } else {
    std::ifstream in(lock);
    std::getline(in, text);
  }
  const size_t dash = text.rfind('-');
  std::string host = dash == std::string::npos ? std::string() : text.substr(0, dash);
  long pid = 0;
  if (dash != std::string::npos) {
    try {
      size_t used = 0;
      pid = std::stol(text.substr(dash + 1), &used);
      if (used != text.size() - dash - 1) pid = 0;
    } catch (...) {
      pid = 0;
    }
  }
  char hostname[256] = {0};
  ::gethostname(hostname, sizeof hostname - 1);
  bool ours = false;
  if (pid >= 2 && host == hostname) {
    // Only a browser on this very profile is ended: the number may be anyone's after a reboot.
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    const std::string want = "--user-data-dir=" + profile_dir.string();
    const std::string want_canon = "--user-data-dir=" + fs::weakly_canonical(profile_dir, ec).string();
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find('\0', start);
      if (end == std::string::npos) end = line.size();
      const std::string arg = line.substr(start, end - start);
      if (arg == want || arg == want_canon) ours = true;
      start = end + 1;
    }
  }
  if (ours) {
    ::kill(pid_t(pid), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (::kill(pid_t(pid), 0) == 0) ::kill(pid_t(pid), SIGKILL);
  }
  fs::remove(lock, ec);
}

}  // namespace secretary::cdp
