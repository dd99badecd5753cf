/*
 * Drives one webview as the browser engine's single page. Page operations turn their arguments
 * into a JSON object, send it through call_bridge to the script installed in the page, and turn
 * the JSON answer into a line of text or an error. A page that times out is reset to a blank one,
 * so later calls meet a page that can answer. The last known address is kept in url_ under its own
 * mutex: navigate sets it to the requested address, snapshot corrects it from the page's answer,
 * and the tab listings read it. The tab calls all map onto that one page.
 */
#include "browser_agent/adapter/webview_backend.hpp"

#include <sys/stat.h>

#include "browser_agent/adapter/placement.hpp"
#include "browser_agent/adapter/snapshot_text.hpp"

namespace embedded {
extern const std::string_view browser_bridge_js;
extern const std::string_view browser_guard_js;
}  // namespace embedded

namespace browser_agent::adapter {

namespace {

// The label is how the webview is found again: get_or_create looks it up before building one, and
// alive compares the webview now under it with its own.
constexpr const char* kEngineLabel = "agent-browser";
constexpr const char* kTabId = "abrw";
constexpr const char* kTabTitle = "TolVane Browser";

// At most one of the two is set. Neither is set when the text names no element, and click and
// fill_like refuse that case before calling the page.
struct Target {
  std::optional<std::string> selector;
  std::optional<uint64_t> index;
};

// Splits a target into a CSS selector or an element index. "  css: #go " is trimmed to "css: #go",
// the prefix is cut off, and the rest is trimmed again to give the selector "#go". The prefix is
// case-sensitive. A bare "css:" with nothing after it is not a selector and goes on to
// resolve_target_index like any other text.
Target read_target(const std::string& target) {
  std::string_view t = target;
  const char* ws = " \t\n\r\f\v";
  size_t a = t.find_first_not_of(ws);
  t = a == std::string_view::npos ? std::string_view{} : t.substr(a, t.find_last_not_of(ws) - a + 1);
  if (t.size() > 3 && t.substr(0, 4) == "css:") {
    std::string_view rest = t.substr(4);
    size_t b = rest.find_first_not_of(ws);
    if (b != std::string_view::npos) {
      rest = rest.substr(b, rest.find_last_not_of(ws) - b + 1);
      return {std::string(rest), std::nullopt};
    }
  }
  return {std::nullopt, resolve_target_index(target)};
}

// The outcome of an action result: success, or its error text (else `fallback`).
core::Status read_outcome(const Json& r, const char* fallback) {
  // The flag must be the JSON boolean true; a number 1 or a string "true" counts as failure. A
  // caller that gets success therefore also knows that the answer is an object.
  if (r.is_object() && r.contains("success") && r.at("success").is_boolean() && r.at("success").get<bool>()) return {};
  if (r.is_object() && r.contains("error") && r.at("error").is_string()) return core::fail(r.at("error").get<std::string>());
  return core::fail(fallback);
}

// Creates the profile folder owner-only, and tightens one of ours left more open by an
// earlier build: it holds the engine's cookies and logins.
void prepare_profile_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The parents are made first because mkdir creates one level only; the owner-only mode applies
  // to the last folder alone.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // Passing the mode to mkdir means that a new folder is never open to others, not even for a
  // moment. The call also fails when the folder exists, which leads to the check below.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a link in this place is not a directory here and
    // is left alone. The mask 077 picks the group and other bits: 0755 & 077 is 055, so that
    // folder is tightened, while 0700 gives 0 and stays untouched.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) != 0) {
      ::chmod(dir.c_str(), 0700);
    }
  }
}

}  // namespace

std::string_view bridge_script_text() { return embedded::browser_bridge_js; }
std::string_view guard_script_text() { return embedded::browser_guard_js; }

TauriWebviewBackend::TauriWebviewBackend(std::shared_ptr<AppHandle> app, WebviewId webview,
                                         std::shared_ptr<core::Clock> clock)
    : app_(std::move(app)), webview_(webview), clock_(std::move(clock)) {}

// Needs a running app handle. The webview is looked up by label first, so repeated calls give
// separate backend objects over the same webview rather than a second one.
core::Result<std::shared_ptr<TauriWebviewBackend>> TauriWebviewBackend::get_or_create(
    bool persistent, const std::filesystem::path& data_dir) {
  auto app = app_handle();
  if (!app) {
    return core::fail(std::string(kFrameworkName) +
                      " app handle not available — the browser engine requires the TolVane app or a manager with an "
                      "embedded UI runtime");
  }
  // With an existing webview, `persistent` and `data_dir` have no effect: the profile was chosen
  // when that webview was built. The new object starts with an empty current URL until a
  // navigation or snapshot sets it.
  if (auto existing = app->webview(kEngineLabel)) return std::make_shared<TauriWebviewBackend>(app, *existing);
  // The window "main" is preferred. "agent-host" is built only when neither window exists, so a
  // later call finds it and does not build another.
  std::string host = "main";
  if (!app->has_window(host)) {
    host = "agent-host";
    if (!app->has_window(host)) {
      if (auto built = app->build_window(WindowSpec{host, "TolVane", 1280, 800, std::nullopt, false}); !built) {
        return core::fail("Failed to create the browser host window: " + built.error().message);
      }
    }
  }
  WebviewSpec spec;
  spec.label = kEngineLabel;
  spec.url = "about:blank";
  if (persistent) {
    spec.data_dir = data_dir / "browser-data";
    // This must come before add_child_webview, so that the folder already has its owner-only mode
    // when the engine is given the path.
    prepare_profile_dir(*spec.data_dir);
  }
  spec.init_scripts = {std::string(bridge_script_text()), std::string(guard_script_text())};
  auto wv = app->add_child_webview(host, spec, 0, 0, 1, 1);
  if (!wv) {
    return core::fail("Failed to create " + std::string(kFrameworkName) + " browser webview: " + wv.error().message);
  }
  (void)app->webview_op(*wv, WebviewOp::Hide);
  return std::make_shared<TauriWebviewBackend>(app, *wv);
}

// Page operations other than the polls in navigate come through here, so that a timeout resets the
// page in one place. Other errors pass through unchanged and leave the page as it is.
core::Result<Json> TauriWebviewBackend::call_bridge(const std::string& action, const Json& args) {
  auto r = bridge_call(*app_, webview_, action, args, *clock_);
  // The timeout is recognised by its exact text, here and twice in the polling of navigate. If
  // bridge_call words it differently, no page is reset any more.
  if (!r && r.error().message == "JS eval timed out") {
    reset_page();
    return core::fail("JS eval timed out — the page did not answer within " + std::to_string(kBridgeWait.count()) +
                      " s; it was stopped and the browser now shows a blank page");
  }
  return r;
}

void TauriWebviewBackend::reset_page() {
  (void)app_->webview_op(webview_, WebviewOp::Reset);
  // The address is set directly, since the page that was just stopped cannot be asked for it.
  set_current_url("about:blank");
}

bool TauriWebviewBackend::alive() {
  auto id = app_->webview(kEngineLabel);
  // The id is compared as well as the label: if another webview now holds the label, this object's
  // id no longer matches and it counts as dead.
  return id && *id == webview_;
}

void TauriWebviewBackend::set_current_url(const std::string& url) {
  std::lock_guard g(url_mu_);
  url_ = url;
}

// Returns a copy made under the lock, so the caller holds no reference that a later navigation
// could change.
std::string TauriWebviewBackend::current_url() const {
  std::lock_guard g(url_mu_);
  return url_;
}

// Loads the URL in the one page, whatever the new-tab flag says, then polls until the document
// reports "complete" and answers with a snapshot.
TextResult TauriWebviewBackend::navigate(const std::string& url, bool) {
  // js_quoted turns the URL into a string literal, so its characters do not end the statement. If
  // the script cannot be sent, the recorded address stays the former one.
  if (auto sent = app_->eval(webview_, "location.href = " + js_quoted(url)); !sent) return std::move(sent).error();
  set_current_url(url);
  // A page that leaves two captures in a row unanswered (a script that never yields, a
  // document too large to parse in time) is not waited for twenty times: it is reset. One
  // slow answer alone is allowed, as a busy machine starting the page's process may give.
  int unanswered = 0;
  // The sleeps add up to at most 20 × 200 ms = 4 s, plus the time the answers take. Running out of
  // polls is no error: the snapshot below shows what has loaded by then.
  for (int poll = 0; poll < 20; ++poll) {
    clock_->sleep_for(std::chrono::milliseconds(200));
    // bridge_call is used directly because call_bridge would reset the page at the first timeout,
    // and one slow answer is allowed here.
    auto r = bridge_call(*app_, webview_, "tree_snapshot", Json::object(), *clock_);
    if (r && r->is_object() && r->value("ready", Json()) == Json("complete")) break;
    // Any answer, and any error other than a timeout, sets the count back to 0, so only two
    // timeouts in a row reach 2.
    unanswered = !r && r.error().message == "JS eval timed out" ? unanswered + 1 : 0;
    if (unanswered == 2) {
      reset_page();
      return core::fail("The page " + url + " did not answer within " + std::to_string(2 * kBridgeWait.count()) +
                        " s while loading; it was stopped and the browser now shows a blank page");
    }
  }
  return snapshot();
}

TextResult TauriWebviewBackend::snapshot() {
  auto r = call_bridge("tree_snapshot", Json::object());
  if (!r) return std::move(r).error();
  if (r->is_object()) {
    auto it = r->find("url");
    // The page's own address replaces the requested one, which matters after a redirect or a
    // followed link. A missing or empty value keeps the address known so far.
    if (it != r->end() && it->is_string() && !it->get<std::string>().empty()) set_current_url(it->get<std::string>());
  }
  return snapshot_to_string::render(*r);
}

TextResult TauriWebviewBackend::read() { return snapshot(); }

TextResult TauriWebviewBackend::click(const std::string& target) {
  Target t = read_target(target);
  Json args = Json::object();
  if (t.selector) {
    args["selector"] = *t.selector;
  } else if (t.index) {
    args["index"] = *t.index;
  } else {
    // Refused before anything is sent, so a bad target does not touch the page.
    return core::fail("Invalid target " + target);
  }
  auto r = call_bridge("click", args);
  if (!r) return std::move(r).error();
  if (auto ok = read_outcome(*r, "click failed"); !ok) return std::move(ok).error();
  if (t.selector) return "Clicked element at selector " + js_quoted(*t.selector);
  return "Clicked [" + std::to_string(*t.index) + "]";
}

// Shared by fill and type_text. Both send the bridge action "fill"; `clear` tells the page which
// of the two is meant and also picks the wording of the result and the fallback error.
TextResult TauriWebviewBackend::fill_like(const std::string& target, const std::string& text, bool clear) {
  Target t = read_target(target);
  Json args = Json::object();
  if (t.selector) {
    args["selector"] = *t.selector;
  } else if (t.index) {
    args["index"] = *t.index;
  } else {
    return core::fail("Invalid target " + target);
  }
  args["text"] = text;
  args["clear"] = clear;
  auto r = call_bridge("fill", args);
  if (!r) return std::move(r).error();
  if (auto ok = read_outcome(*r, clear ? "fill failed" : "type failed"); !ok) return std::move(ok).error();
  // Without a selector the index is set, because a target with neither has already returned above.
  std::string where = t.selector ? "element at selector " + js_quoted(*t.selector) : "[" + std::to_string(*t.index) + "]";
  if (clear) return "Filled " + where + " with " + js_quoted(text);
  return "Typed " + js_quoted(text) + " into " + where;
}

TextResult TauriWebviewBackend::fill(const std::string& target, const std::string& text) {
  return fill_like(target, text, true);
}
TextResult TauriWebviewBackend::type_text(const std::string& target, const std::string& text) {
  return fill_like(target, text, false);
}

TextResult TauriWebviewBackend::press(const std::string& keys) {
  auto r = call_bridge("press", Json{{"keys", keys}});
  if (!r) return std::move(r).error();
  if (auto ok = read_outcome(*r, "press failed"); !ok) return std::move(ok).error();
  return "Pressed " + keys;
}

TextResult TauriWebviewBackend::scroll(const std::optional<std::string>& target,
                                       const std::optional<std::string>& direction, std::optional<int64_t> amount) {
  std::string d = direction.value_or("down");
  Json args = Json::object();
  args["direction"] = d;
  // Without arguments the page is asked to scroll down by 400.
  args["amount"] = amount.value_or(400);
  if (target) {
    Target t = read_target(*target);
    if (t.selector) {
      args["selector"] = *t.selector;
    } else if (t.index) {
      args["index"] = *t.index;
    }
  }
  auto r = call_bridge("scroll", args);
  if (!r) return std::move(r).error();
  if (r->is_object() && r->value("success", Json()) == Json(true)) return "Scrolled " + d;
  return core::fail("scroll failed");
}

TextResult TauriWebviewBackend::eval_js(const std::string& code) {
  auto r = call_bridge("evaluate", Json{{"code", code}});
  if (!r) return std::move(r).error();
  if (auto ok = read_outcome(*r, "eval failed"); !ok) return std::move(ok).error();
  auto it = r->find("result");
  // The value is written as JSON, so a string result keeps its quotes: the text done is reported
  // as JS result: "done". An answer without a "result" member is reported as undefined.
  return "JS result: " + (it == r->end() ? std::string("undefined") : it->dump());
}

TextResult TauriWebviewBackend::back() {
  (void)call_bridge("back", Json::object());
  return std::string("Navigated back");
}
TextResult TauriWebviewBackend::forward() {
  (void)call_bridge("forward", Json::object());
  return std::string("Navigated forward");
}
TextResult TauriWebviewBackend::reload() {
  (void)call_bridge("reload", Json::object());
  return std::string("Reloaded");
}

TextResult TauriWebviewBackend::close() {
  (void)app_->webview_op(webview_, WebviewOp::Close);
  return std::string("Closed the browser engine");
}

TextResult TauriWebviewBackend::screenshot(const std::optional<std::string>&) {
  return core::fail(
      "Screenshots are not supported by the native WebView engine yet — use browser(operation='read') or "
      "browser(operation='snapshot') for DOM text.");
}
TextResult TauriWebviewBackend::dropdown_options(uint64_t) {
  return core::fail("dropdown_options not yet implemented for the native WebView engine");
}
TextResult TauriWebviewBackend::select_dropdown(uint64_t, const std::string&) {
  return core::fail("select_dropdown not yet implemented for the native WebView engine");
}

TextResult TauriWebviewBackend::find_text(const std::string& text) {
  // A JSON string is also a JavaScript string literal, so quotes and backslashes in the text stay
  // part of the string instead of ending it.
  std::string q = Json(text).dump();
  return eval_js("(() => { const t = " + q +
                 "; for (const el of document.querySelectorAll('*')) { if ((el.textContent || '').includes(t)) { "
                 "el.scrollIntoView({behavior: 'instant', block: 'center'}); return 'Scrolled to text: ' + t; } } "
                 "return 'Text not found: ' + t; })()");
}

TextResult TauriWebviewBackend::find_elements(const std::string& selector) {
  std::string q = Json(selector).dump();
  // Lists at most 20 matches, numbered from 1, each with its tag and the first 100 characters of
  // its text. The numbers are positions in this list. The doubled backslash in the join hands
  // JavaScript the escape \n; a raw line break inside its quotes would be a syntax error.
  return eval_js("(() => { const els = Array.from(document.querySelectorAll(" + q +
                 ")); if (!els.length) return 'No elements found'; return els.slice(0, 20).map((el, i) => (i + 1) + "
                 "'. <' + el.tagName.toLowerCase() + '> ' + (el.textContent || '').trim().slice(0, 100)).join('\\n'); "
                 "})()");
}

TextResult TauriWebviewBackend::list_tabs() {
  std::string url = current_url();
  return "Open tabs (1):\n> " + url + " — " + url + " [active]";
}

core::Result<std::vector<BackendTab>> TauriWebviewBackend::list_tabs_structured() {
  // active_page_info returns a value in every case, so it can be dereferenced unchecked. If it
  // ever returns nothing, this line needs a check.
  return std::vector<BackendTab>{*active_page_info()};
}

std::optional<BackendTab> TauriWebviewBackend::active_page_info() {
  return BackendTab{kTabId, kTabTitle, current_url(), true};
}

// There is no second page, so the new address replaces the one now shown.
TextResult TauriWebviewBackend::tab_new(const std::string& url) { return navigate(url, false); }
TextResult TauriWebviewBackend::tab_switch(const std::string&) {
  return std::string("Single tab engine — already active");
}
// The one page answers to its own id only; another id names no tab and closes nothing.
TextResult TauriWebviewBackend::tab_close(const std::string& id) {
  if (id != kTabId) return core::fail("No tab with id " + id + " (the browser's one tab is " + kTabId + ")");
  return close();
}
TextResult TauriWebviewBackend::tab_read(const std::string&) { return snapshot(); }
TextResult TauriWebviewBackend::close_active_tab() { return close(); }

core::Status TauriWebviewBackend::show_window() { return undock_engine(webview_); }

core::Status TauriWebviewBackend::park_window() {
  // Hiding comes first: if it fails, the error is returned and the display mode still says what it
  // said before.
  if (auto hidden = app_->webview_op(webview_, WebviewOp::Hide); !hidden) return hidden;
  // The mode changes to Hidden only if the webview is placed in the host; in any other placement
  // the recorded mode is kept.
  if (current_placement() == Placement::Host) set_display_mode(app_state::BrowserDisplay::Hidden);
  return {};
}

std::string TauriWebviewBackend::tab_context() {
  return "[TolVane browser (" + std::string(app_state::browser_display::name(browser_display())) + ")] " +
         current_url() + " (1 tab)";
}

}  // namespace browser_agent::adapter
