// The browser tool: the agent browser's page operations, tab operations, hand-off to the user
// and extraction, each answering one text. The engine is whatever implements BrowserBackend;
// it is made on first use through the interface runtime's application handle and then shared
// by every run of the process.
#include <algorithm>
#include <cstdint>
#include <string>

#include "app_state/app_state.hpp"
#include "browser_agent/adapter.hpp"
#include "core/background.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "tools/local_address.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace {

using browser_agent::adapter::Answer;
using browser_agent::adapter::BrowserBackend;

// Flattens success and failure into one string, so a failed operation reads as ordinary tool
// output and callers carry on with their later steps, such as mirroring the tabs.
std::string text_of(const Answer& a) { return a.ok() ? a.value() : a.error().message; }


// Reads four bytes as a big-endian number, so 00 00 05 00 gives 1280. The cast through uint8_t
// keeps bytes from 0x80 up from being sign-extended. There is no bounds check: the caller must
// make sure that at + 3 lies inside the string.
uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// Given both when the run has no application state and when the application handle does not become
// available.
constexpr const char* kNoRuntime =
    "No embedded UI runtime in this process — the browser engine needs the TolVane desktop app (or a manager started "
    "with an embedded runtime). Headless Chromium/CDP was removed.";

// Sent unchanged as the system message by extract_from_text; the query and the page text travel in
// the user message.
constexpr const char* kExtractionPrompt =
    "You are an expert at extracting data from the markdown of a webpage.\n"
    "\n"
    "<input>\n"
    "You will be given a query and the markdown of a webpage that has been filtered to remove noise and advertising "
    "content.\n"
    "</input>\n"
    "\n"
    "<instructions>\n"
    "- You are tasked to extract information from the webpage that is relevant to the query.\n"
    "- You should ONLY use the information available in the webpage to answer the query. Do not make up information "
    "or provide guess from your own knowledge.\n"
    "- If the information relevant to the query is not available in the page, your response should mention that.\n"
    "- If the query asks for all items, products, etc., make sure to directly list all of them.\n"
    "</instructions>\n"
    "\n"
    "<output>\n"
    "- Your output should present ALL the information relevant to the query in a concise way.\n"
    "- Do not answer in conversational format - directly output the relevant information or that the information is "
    "unavailable.\n"
    "</output>";

}  // namespace

// Gives the process's shared engine, making one when none is held or the held one's page is
// closed. Page operations should get the engine here rather than from the state's slot, because
// this is where the navigation gate is set to the current run's policy.
core::Result<std::shared_ptr<browser_agent::adapter::TauriBrowserAdapter>> Tools::browser_adapter() const {
  using namespace browser_agent::adapter;
  if (!state) return core::fail(kNoRuntime);
  // Any mode other than exactly "anonymous" counts as persistent. The value matters only when a
  // new engine is made below; a live engine keeps the mode it was made with, even if the setting
  // has changed since.
  bool persistent = state->settings.with([](auto& s) { return s.settings().browser.mode != "anonymous"; });
  // An engine whose page was closed (browser close, or closing its tab) is replaced.
  if (auto held = state->browser_engine.get()) {
    if (!held->backend || held->backend->alive()) {
      TV_CHECK(gate_navigations(*held));
      return held;
    }
    // Emptied before the replacement is made, so that if making it fails the next call starts
    // afresh instead of finding the dead engine again. A run still holding the old adapter keeps
    // it alive through its own pointer.
    state->browser_engine.set(nullptr);
  }
  if (!await_app_handle()) return core::fail(kNoRuntime);
  auto made = TauriWebviewBackend::get_or_create(persistent, state->data_dir());
  if (!made.ok())
    return core::fail("The browser engine could not start: " + made.error().message +
                      " (install the platform WebView runtime, e.g. WebView2 / WebKitGTK)");
  auto adapter = std::make_shared<TauriBrowserAdapter>(TauriBrowserAdapter{std::move(made).value(), persistent});
  // Stored before the gate is set, so a later call finds this engine and sets the gate again
  // through the branch above.
  state->browser_engine.set(adapter);
  TV_CHECK(gate_navigations(*adapter));
  return adapter;
}

// Fits the engine's navigation gate to this run's policy: an empty gate under Allow, otherwise a
// callback that checks the host of each address handed to it. Refusals are both returned to the
// engine and queued for with_navigation_refusals.
core::Status Tools::gate_navigations(const browser_agent::adapter::TauriBrowserAdapter& adapter) const {
  auto* engine = dynamic_cast<browser_agent::adapter::TauriWebviewBackend*>(adapter.backend.get());
  if (!engine) return {};
  // The engine is shared: each call sets the gate its own run's policy asks for.
  if (policy == guard::Policy::Allow) return engine->set_navigation_gate({});
  // The callback stays with the engine after this method returns, so it captures copies of the
  // pointer and the port instead of `this`.
  auto refusals = navigation_refusals_;
  const int port = manager_port();
  auto gated = engine->set_navigation_gate([refusals, port](const std::string& uri) -> std::optional<std::string> {
    auto hp = local_address::host_port(uri);
    if (!hp) return std::nullopt;  // about:blank, data: and the like connect nowhere
    auto why = local_address::host_refusal(*hp, port);
    if (why) {
      // The callback has no tool answer to write into, so it leaves the address and the reason in
      // the queue. The lock is the one with_navigation_refusals takes when it empties that queue.
      std::lock_guard lock(refusals->mu);
      refusals->refused.emplace_back(uri, *why);
    }
    return why;
  });
  // A gate that cannot be set is reported as an error instead of being passed over. Allow has
  // already returned above, so whatever is not Deny here is worded as confirm.
  if (!gated.ok())
    return core::fail(std::string("The browser cannot be used under the guard's ") +
                      (policy == guard::Policy::Deny ? "deny" : "confirm") + " policy here: " + gated.error().message);
  return {};
}

// Puts the refusals the gate has queued in front of a tool's text, one line each in the order they
// came, and empties the queue so that each is reported once.
std::string Tools::with_navigation_refusals(std::string text) const {
  std::vector<std::pair<std::string, std::string>> refused;
  {
    // Swapping under the lock keeps the hold short: the lines are built afterwards from the local
    // list, while the gate can already queue new refusals.
    std::lock_guard lock(navigation_refusals_->mu);
    refused.swap(navigation_refusals_->refused);
  }
  if (refused.empty()) return text;
  std::string out;
  for (const auto& [uri, why] : refused) out += guard_refusal(guard::Act::read(uri), why) + "\n";
  return out + text;
}

// Gives the refusal text while this session has an entry in browser_handoffs, and nothing when the
// operation may go on. Entries are keyed by session id, so a hand-off in one session does not stop
// another.
std::optional<std::string> Tools::handoff_blocked() const {
  if (!state) return std::nullopt;
  auto reason = state->browser_handoffs.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(session_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!reason) return std::nullopt;
  return "The browser is handed to the user (reason: " + *reason +
         "). Do NOT act on it — call ask_user and wait for their reply; control returns to you after they answer.";
}

// Finds an open tab showing the same address, comparing both sides in normalised form; the first
// match wins. A missing engine or a failed listing counts as "not found", so callers simply go on
// to open the address.
std::optional<std::string> Tools::find_engine_tab_by_url(const std::string& url) const {
  if (!state) return std::nullopt;
  // Reads the slot directly instead of calling browser_adapter, so a mere lookup does not start an
  // engine.
  auto adapter = state->browser_engine.get();
  if (!adapter) return std::nullopt;
  std::string wanted = browser::normalize_tab_url(url);
  auto tabs = adapter->backend->list_tabs_structured();
  if (!tabs.ok()) return std::nullopt;
  for (const auto& t : tabs.value()) {
    // Skipped before the comparison, so a tab without an address can never be taken for a match.
    if (t.url.empty()) continue;
    if (browser::normalize_tab_url(t.url) == wanted) return t.id;
  }
  return std::nullopt;
}

// The common order of a page operation: hand-off check, engine, operation, mirroring.
std::string Tools::browser_page_op(bool handoff_check, bool mirror,
                                   const std::function<Answer(BrowserBackend&)>& op) const {
  // Checked before the engine is asked for, so a refused operation neither starts an engine nor
  // changes the gate.
  if (handoff_check)
    if (auto refused = handoff_blocked()) return *refused;
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  std::string text = text_of(op(*adapter.value()->backend));
  // Runs even when the operation failed, since its error has already become plain text. Operations
  // that can change the address or the set of tabs, such as click, press and back, ask for it.
  if (mirror) sync_browser_tabs();
  return text;
}

// Works in three stages: the guard's check of the address, the search for a tab already showing
// it, then a real navigation. The check comes first so that it also covers switching to an
// existing tab.
std::string Tools::browser_open(const std::string& url, bool visible) const {
  // A contained run's browser never goes to a link-local address or this manager's own API.
  if (policy != guard::Policy::Allow)
    if (auto hp = local_address::host_port(url))
      if (auto why = local_address::host_refusal(*hp, manager_port())) {
        // Deny ends the call at once. Otherwise guard_confirm decides: a returned text is the
        // refusal to pass on, and nothing returned lets the opening continue.
        guard::Act act = guard::Act::read(url);
        if (policy == guard::Policy::Deny) return guard_refusal(act, *why);
        if (auto refused = guard_confirm(act, *why)) return *refused;
      }
  if (auto tab = find_engine_tab_by_url(url))
    return url + " was already open — switched to its tab instead of navigating again.\n" + browser_tab_switch(*tab);
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  auto& engine = *adapter.value()->backend;
  std::string text = text_of(engine.navigate(url, visible));
  // Asked for after the navigation, so it describes the tabs as they are now, although it stands
  // first in the answer.
  std::string context = engine.tab_context();
  sync_browser_tabs();
  return context + "\n" + text + "\n" + view_line();
}

// Makes no hand-off check, so the page can still be looked at while the user has the browser.
std::string Tools::browser_snapshot() const {
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  auto& engine = *adapter.value()->backend;
  // Kept as a statement of its own so that the snapshot surely runs before tab_context; inside one
  // chain of + the order of the two calls would not be fixed.
  std::string text = text_of(engine.snapshot());
  return engine.tab_context() + "\n" + text + "\n" + view_line();
}

std::string Tools::browser_read() const {
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  auto& engine = *adapter.value()->backend;
  std::string text = text_of(engine.read());
  return engine.tab_context() + "\n" + text + "\n" + view_line();
}

// Mirrors the tabs because a click may follow a link or open a new tab.
std::string Tools::browser_click(const std::string& target) const {
  return browser_page_op(true, true, [&](BrowserBackend& e) { return e.click(target); });
}
std::string Tools::browser_fill(const std::string& target, const std::string& text) const {
  return browser_page_op(true, false, [&](BrowserBackend& e) { return e.fill(target, text); });
}
std::string Tools::browser_type(const std::string& target, const std::string& text) const {
  return browser_page_op(true, false, [&](BrowserBackend& e) { return e.type_text(target, text); });
}
std::string Tools::browser_press(const std::string& keys) const {
  return browser_page_op(true, true, [&](BrowserBackend& e) { return e.press(keys); });
}
std::string Tools::browser_scroll(const std::optional<std::string>& target, const std::optional<std::string>& direction,
                                  std::optional<int64_t> amount) const {
  return browser_page_op(true, false, [&](BrowserBackend& e) { return e.scroll(target, direction, amount); });
}
std::string Tools::browser_eval(const std::string& js) const {
  return browser_page_op(true, false, [&](BrowserBackend& e) { return e.eval_js(js); });
}
std::string Tools::browser_back() const {
  return browser_page_op(true, true, [](BrowserBackend& e) { return e.back(); });
}
std::string Tools::browser_forward() const {
  return browser_page_op(true, true, [](BrowserBackend& e) { return e.forward(); });
}
std::string Tools::browser_reload() const {
  return browser_page_op(true, true, [](BrowserBackend& e) { return e.reload(); });
}
// Written out instead of going through browser_page_op because its answer ends with the view line.
std::string Tools::browser_close() const {
  if (auto refused = handoff_blocked()) return *refused;
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  std::string text = text_of(adapter.value()->backend->close_active_tab());
  sync_browser_tabs();
  return text + "\n" + view_line();
}
// Passes false for the hand-off check: searching the page does not act on it, so it stays possible
// while the user is in control.
std::string Tools::browser_find_text(const std::string& text) const {
  return browser_page_op(false, false, [&](BrowserBackend& e) { return e.find_text(text); });
}
std::string Tools::browser_find_elements(const std::string& selector) const {
  return browser_page_op(false, false, [&](BrowserBackend& e) { return e.find_elements(selector); });
}
std::string Tools::browser_dropdown_options(uint64_t index) const {
  return browser_page_op(false, false, [&](BrowserBackend& e) { return e.dropdown_options(index); });
}
std::string Tools::browser_select_dropdown(uint64_t index, const std::string& text) const {
  return browser_page_op(false, false, [&](BrowserBackend& e) { return e.select_dropdown(index, text); });
}

// Answers in one of two ways: with a file name, the backend's own text is passed on; without one,
// the image is queued for the model and the answer is a short note, with the size when it can be
// read.
std::string Tools::browser_screenshot(const std::optional<std::string>& file_name) const {
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  auto shot = adapter.value()->backend->screenshot(file_name);
  if (!shot.ok()) return shot.error().message;
  const std::string& b64 = shot.value();
  if (file_name || b64.empty()) return b64;
  auto bytes = b64.empty() ? std::nullopt : core::base64_decode_strict(b64);
  // Text that is not strict base64 cannot be an image, so it is returned as it stands and nothing
  // is queued.
  if (!bytes) return b64;
  // This method is const, so the image is queued through a copy.
  Tools queue = *this;  // copies share the run's pending images
  queue.push_pending_image("browser_screenshot", "data:image/png;base64," + b64);
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // In a PNG the 8-byte signature is followed by a 4-byte length, the type "IHDR" at offset 12,
  // the width at 16 and the height at 20. The last byte read is number 23, hence the size test
  // before be32. Width bytes 00 00 05 00 and height bytes 00 00 02 D0 give "1280x720".
  if (bytes->size() > 23 && std::string_view(*bytes).substr(0, 8) == kPngSignature &&
      std::string_view(*bytes).substr(12, 4) == "IHDR")
    return "Screenshot captured: " + std::to_string(be32(*bytes, 16)) + "x" + std::to_string(be32(*bytes, 20)) +
           ". The image is attached to this result.";
  // Reached when the header is not recognised; the image was queued above all the same.
  return "Screenshot captured. The image is attached to this result.";
}

// Records the hand-off for this session, shows the window and announces it. From then on
// handoff_blocked refuses the session's acting operations; a second hand-off replaces the reason.
std::string Tools::browser_handoff(const std::string& reason) const {
  if (state) {
    // Recorded before the window is shown, so the agent is already held back when the user starts
    // to act.
    state->browser_handoffs.with([&](auto& m) { m[session_id] = reason; });
    // Only an engine that already exists is shown. The result is ignored on purpose: the hand-off
    // stands even if the window could not be raised.
    if (auto adapter = state->browser_engine.get()) (void)adapter->backend->show_window();
  }
  Json props = Json::object();
  props["reason"] = reason;
  emit_apptab("browser.handoff.started", props);
  return "The browser window is now interactive for the user (reason: " + reason +
         "). Call ask_user now and wait for their reply; browser control returns to you once they answer.";
}

std::string Tools::browser_tab_new(const std::string& url) const {
  // The switch goes through browser_tab_switch, so its hand-off check and mirroring apply on this
  // path too.
  if (auto tab = find_engine_tab_by_url(url))
    return url + " was already open — switched to its existing tab instead of opening a duplicate.\n" +
           browser_tab_switch(*tab);
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  std::string text = text_of(adapter.value()->backend->tab_new(url));
  sync_browser_tabs();
  return text + "\n" + view_line();
}

std::string Tools::browser_tab_list() const {
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  return text_of(adapter.value()->backend->list_tabs());
}

namespace {
// Strips every leading "web-", so "web-web-3" and "web-3" both become "3", and a bare "3" is left
// alone. This lets callers pass tab ids in either form.
std::string engine_tab_id(std::string_view id) {
  while (id.starts_with("web-")) id.remove_prefix(4);
  return std::string(id);
}
}  // namespace

std::string Tools::browser_tab_switch(const std::string& tab_id) const {
  if (auto refused = handoff_blocked()) return *refused;
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  std::string text = text_of(adapter.value()->backend->tab_switch(engine_tab_id(tab_id)));
  sync_browser_tabs();
  return text + "\n" + view_line();
}

std::string Tools::browser_tab_close(const std::string& tab_id) const {
  if (auto refused = handoff_blocked()) return *refused;
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  // Accepts prefixed and bare ids, as browser_tab_switch does.
  std::string text = text_of(adapter.value()->backend->tab_close(engine_tab_id(tab_id)));
  sync_browser_tabs();
  return text + "\n" + view_line();
}

// Works on the snapshot text of the current page. A failed snapshot is answered directly, before
// any model is called.
std::string Tools::browser_extract(const std::string& query) const {
  auto adapter = browser_adapter();
  if (!adapter.ok()) return adapter.error().message;
  auto page = adapter.value()->backend->snapshot();
  if (!page.ok()) return page.error().message;
  return extract_from_text(query, page.value());
}

// Picks a model, sends the query with the page text cut by truncate_str to the kPageChars limit,
// and wraps the reply in tagged blocks. Failures come back as text starting with "Extraction
// failed".
std::string Tools::extract_from_text(const std::string& query, const std::string& page) const {
  constexpr size_t kPageChars = 60000;
  std::vector<models::Provider> providers;
  // The list is taken out of the store first, so sorting and the slow model call work on a local
  // copy.
  if (state) providers = state->providers.with([](auto& store) { return store.list(); });
  // A fixed order: providers by ascending id, the first with an enabled model wins.
  std::stable_sort(providers.begin(), providers.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::optional<std::pair<models::Provider, models::Model>> chosen;
  for (const auto& p : providers) {
    // Within a provider its own model order counts, and a provider without an enabled model is
    // passed over. If "a" has none and the second model of "b" is enabled, that second model is
    // chosen.
    for (const auto& m : p.models)
      if (m.enabled) {
        chosen.emplace(p, m);
        break;
      }
    if (chosen) break;
  }
  if (!chosen) return "Extraction failed: no model provider configured. Add a provider in Settings first.";
  llm::LlmConfig config;
  config.provider = chosen->first.name;
  config.model = chosen->second.id;
  // An empty key or base URL is left unset instead of being passed on as an empty string.
  if (!chosen->first.api_key.empty()) config.api_key = chosen->first.api_key;
  if (!chosen->first.base_url.empty()) config.base_url = chosen->first.base_url;
  std::string user = "<query>\n" + query + "\n</query>\n\n<webpage_content>\n" + truncate_str(page, kPageChars) +
                     "\n</webpage_content>";
  std::vector<llm::ChatRequestMessage> messages = {llm::ChatRequestMessage::simple("system", kExtractionPrompt),
                                                   llm::ChatRequestMessage::simple("user", std::move(user))};
  auto reply = llm::generate::generate(config, messages, {});
  if (!reply.ok()) return "Extraction failed: " + reply.error().to_string();
  std::string address;
  // If no engine can be had at this point the url block stays empty; the extracted text is still
  // returned.
  if (auto again = browser_adapter(); again.ok()) address = again.value()->backend->current_url();
  return "<url>\n" + address + "\n</url>\n<query>\n" + query + "\n</query>\n<result>\n" + reply.value().text +
         "\n</result>";
}

}  // namespace tools
