/*
 * Keeps one browser connection usable from several threads. connect() starts an event thread that
 * maintains the target map, seeds that map from a listing and picks the active page; commands then
 * go through attach(), which turns a target into a DevTools session id and remembers it. Each
 * piece of shared state has its own mutex, and no method here holds two of the state locks at once
 * except the cache invalidation, which only tries them. disconnect() ends the event thread before
 * it drops the client.
 */
#include "dererir_ude/browser/session.hpp"

#include <algorithm>

#include "core/random.hpp"
#include "core/unicode.hpp"

namespace dererir_ude::browser::session {

using core::json::Json;

// Falls through in order: real title, browser page URL, PDF file name, empty. The extension is
// compared in lower case but the name is cut from the original URL, so "docs/Report.PDF" gives
// "Report.PDF", while "docs/a.pdf?v=1" gives an empty title because it does not end in ".pdf".
std::string post_process_title(const std::string& title, const std::string& url) {
  if (!title.empty()) return title;
  if (url.empty()) return "";
  // rfind with position 0 can only match at the start, so this is a prefix test that does not scan
  // the whole URL.
  if (url.size() > 8 && url.rfind("chrome://", 0) == 0) return url;
  std::string lower = core::text::ascii_lower(url);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pdf") == 0) {
    size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
  }
  return "";
}

BrowserSession::BrowserSession(std::shared_ptr<cdp::client::CdpClient> client, BrowserProfileConfig profile,
                               std::filesystem::path downloads_dir)
    : client_(std::move(client)),
      id_(core::uuid_v4()),
      profile_(profile),
      downloads_dir_(std::move(downloads_dir)) {}

// The event thread uses a raw pointer to this object, so it must be joined before the members go
// away.
BrowserSession::~BrowserSession() { disconnect(); }

core::Result<std::shared_ptr<BrowserSession>> BrowserSession::connect(std::shared_ptr<cdp::client::CdpClient> client,
                                                                      BrowserProfileConfig profile,
                                                                      std::filesystem::path downloads_dir) {
  if (!client) return BrowserError::not_connected();
  // From here on every early return destroys the session, whose destructor stops the event thread.
  std::shared_ptr<BrowserSession> s(new BrowserSession(client, profile, std::move(downloads_dir)));
  // Subscribe before asking, so no target event between the two is lost.
  auto events = client->on_event();
  // The thread takes a raw pointer because a shared one would keep the session alive for as long
  // as its own thread runs.
  BrowserSession* self = s.get();
  s->events_ = std::jthread([self, events = std::move(events)](std::stop_token stop) mutable {
    for (;;) {
      auto r = events.recv(stop);
      // Ends when the event channel closes or disconnect() asks for a stop; a receive that brings
      // no value is skipped and the loop goes on.
      if (r.kind == core::BroadcastRecv<cdp::client::CdpEvent>::Kind::Closed || stop.stop_requested()) return;
      if (r.value) self->on_target_event(*r.value);
    }
  });
  // Discovery is switched on before the listing, so a target created in between is still reported.
  // One that shows up in both is stored under the same id and makes no second entry.
  if (auto d = client->send("Target.setDiscoverTargets", Json{{"discover", true}}); !d)
    return BrowserError::from_cdp(d.error());
  auto listed = client->send("Target.getTargets", Json::object());
  if (!listed) return BrowserError::from_cdp(listed.error());
  std::optional<std::string> page;
  if (listed->result && listed->result->contains("targetInfos") && (*listed->result)["targetInfos"].is_array()) {
    for (const auto& info : (*listed->result)["targetInfos"]) {
      s->remember_target(info);
      // The first listed page with a usable id wins; later ones are only remembered.
      if (!page && info.value("type", "") == "page" && info.contains("targetId") && info["targetId"].is_string())
        page = info["targetId"].get<std::string>();
    }
  }
  if (!page) {
    auto made = client->send("Target.createTarget", Json{{"url", "about:blank"}});
    if (!made) return BrowserError::from_cdp(made.error());
    if (!made->result || !made->result->contains("targetId") || !(*made->result)["targetId"].is_string())
      return BrowserError::other("no targetId");
    page = (*made->result)["targetId"].get<std::string>();
    std::lock_guard g(s->targets_mu_);
    // The event thread may already have stored the new page from its creation event, so this
    // placeholder goes in only when the id is still absent and never overwrites a fuller record.
    if (!s->targets_.count(*page)) s->targets_[*page] = cdp::types::TargetInfo{*page, "page", "", "about:blank", {}, {}};
  }
  s->set_active_target(page);
  return s;
}

// Runs on both the connecting thread and the event thread, hence the lock. A description that does
// not parse is dropped; otherwise the whole record for that id is replaced.
void BrowserSession::remember_target(const Json& info) {
  auto t = cdp::types::TargetInfo::from_json(info);
  if (!t) return;
  std::lock_guard g(targets_mu_);
  targets_[t->target_id] = std::move(*t);
}

// A created and a changed target are handled alike, as a full replacement. A destroyed one loses
// its cached session too, so attach() cannot hand out a session id for a page that is gone. The
// two locks are taken one after the other, never nested.
void BrowserSession::on_target_event(const cdp::client::CdpEvent& e) {
  if (e.method == "Target.targetCreated" || e.method == "Target.targetInfoChanged") {
    if (e.params.contains("targetInfo")) remember_target(e.params["targetInfo"]);
  } else if (e.method == "Target.targetDestroyed") {
    if (!e.params.contains("targetId") || !e.params["targetId"].is_string()) return;
    std::string id = e.params["targetId"];
    {
      std::lock_guard g(targets_mu_);
      targets_.erase(id);
    }
    std::lock_guard g(sessions_mu_);
    sessions_.erase(id);
  }
}

std::shared_ptr<cdp::client::CdpClient> BrowserSession::cdp() const {
  // A writer holding the slot makes this fail at once, so null can mean either busy or
  // disconnected; cdp_client() waits instead.
  std::shared_lock lock(client_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  return client_;
}

std::shared_ptr<cdp::client::CdpClient> BrowserSession::cdp_client() const {
  std::shared_lock lock(client_mu_);
  return client_;
}

// Can be called again: a joined thread is no longer joinable and resetting an empty slot does
// nothing. It must not run on the event thread, which would then join itself. Callers that already
// copied the client pointer keep a live client.
void BrowserSession::disconnect() {
  if (events_.joinable()) {
    events_.request_stop();
    events_.join();
  }
  std::unique_lock lock(client_mu_);
  client_.reset();
}

std::optional<std::string> BrowserSession::active_target() const {
  std::lock_guard g(active_mu_);
  return active_;
}

void BrowserSession::set_active_target(std::optional<std::string> target_id) {
  std::lock_guard g(active_mu_);
  active_ = std::move(target_id);
}

core::Result<std::string> BrowserSession::get_or_create_cdp_session(const std::optional<std::string>& target_id) {
  auto r = attach(target_id);
  if (!r) return std::move(r).error();
  return r->second;
}

// An explicit target wins over the active one. A cached session is returned without any command;
// otherwise the browser is asked to attach and the new id is stored for the next call.
core::Result<std::pair<std::string, std::string>> BrowserSession::attach(const std::optional<std::string>& target_id) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  std::optional<std::string> target = target_id ? target_id : active_target();
  if (!target) return BrowserError::no_active_target();
  {
    // The lock covers only the lookup, so the event thread is not held up while the attach command
    // waits for its reply.
    std::lock_guard g(sessions_mu_);
    if (auto it = sessions_.find(*target); it != sessions_.end()) return std::make_pair(*target, it->second);
  }
  auto r = client->send("Target.attachToTarget", Json{{"targetId", *target}, {"flatten", true}});
  if (!r) return BrowserError::from_cdp(r.error());
  if (!r->result || !r->result->contains("sessionId") || !(*r->result)["sessionId"].is_string())
    return BrowserError::other("no sessionId");
  std::string sid = (*r->result)["sessionId"];
  {
    std::lock_guard g(sessions_mu_);
    sessions_[*target] = sid;
  }
  // Page events (loads, dialogs, downloads) are wanted on every attached page; a page that
  // refuses them still works for commands.
  (void)client->send_session("Page.enable", Json::object(), sid, std::nullopt);
  return std::make_pair(*target, sid);
}

core::Result<Json> BrowserSession::evaluate(const std::string& expression) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  // No target is named, so the script runs in whichever page is active at this moment.
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  auto r = client->evaluate(*sid, expression, true, true);
  if (!r) return BrowserError::from_cdp(r.error());
  // Callers can look up fields in the result without testing for null first.
  return r->is_null() ? Json::object() : *r;
}

core::Result<Json> BrowserSession::call_function_on(const std::string& session_id, int32_t backend_node_id,
                                                    const std::string& function_declaration, bool return_by_value) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  // The counter is atomic and gives each call its own group, ending in 1, 2 and so on, so
  // releasing one call's handles cannot free those of another running at the same time.
  std::string group = "dererir-ude-call-" + std::to_string(next_group_++);
  auto resolved = client->send_session("DOM.resolveNode", Json{{"backendNodeId", backend_node_id}, {"objectGroup", group}},
                                       session_id, std::nullopt);
  if (!resolved) return BrowserError::from_cdp(resolved.error());
  // Points into the reply held by resolved, which outlives every use of it.
  const Json* object = resolved->result && resolved->result->contains("object") ? &(*resolved->result)["object"] : nullptr;
  if (!object || !object->is_object() || !object->contains("objectId") || !(*object)["objectId"].is_string())
    return BrowserError::other("no objectId");
  std::string object_id = (*object)["objectId"];
  auto called = client->send_session(
      "Runtime.callFunctionOn",
      Json{{"functionDeclaration", function_declaration}, {"objectId", object_id}, {"returnByValue", return_by_value}},
      session_id, std::nullopt);
  // Drops the node handle (and what the call made in its group) whatever the call gave;
  // a failed release changes nothing for the caller.
  (void)client->send_session("Runtime.releaseObjectGroup", Json{{"objectGroup", group}}, session_id, std::nullopt);
  if (!called) return BrowserError::from_cdp(called.error());
  return called->result ? *called->result : Json(nullptr);
}

// Never waits: a busy lock, no active page or an id missing from the map all give nothing. The id
// is copied so that the first lock is released before the second is tried.
std::optional<std::string> BrowserSession::current_url_sync() const {
  std::optional<std::string> target;
  {
    std::unique_lock lock(active_mu_, std::try_to_lock);
    if (!lock.owns_lock() || !active_) return std::nullopt;
    target = active_;
  }
  std::unique_lock lock(targets_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  auto it = targets_.find(*target);
  if (it == targets_.end()) return std::nullopt;
  return it->second.url;
}

// Works from the target map alone, without asking the browser, so it is as fresh as the last
// target event handled.
std::vector<views::TabInfo> BrowserSession::list_tabs() const {
  std::vector<views::TabInfo> out;
  {
    std::lock_guard g(targets_mu_);
    for (const auto& [id, t] : targets_)
      if (t.target_type == "page" || t.target_type == "tab")
        out.push_back({t.url, post_process_title(t.title, t.url), t.target_id, std::nullopt});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.target_id < b.target_id; });
  return out;
}

// The map and the tree are replaced in turn under separate locks, not as one step. The map is
// stored even when empty, which readers can tell from no capture at all.
void BrowserSession::store_capture(SelectorMap selector_map, std::shared_ptr<const dom::views::EnhancedDomTreeNode> root) {
  {
    std::lock_guard g(selector_mu_);
    selector_map_ = std::move(selector_map);
  }
  std::lock_guard g(tree_mu_);
  dom_tree_ = std::move(root);
}

std::optional<SelectorMap> BrowserSession::cached_selector_map() const {
  std::lock_guard g(selector_mu_);
  return selector_map_;
}

std::shared_ptr<const dom::views::EnhancedDomTreeNode> BrowserSession::cached_dom_tree() const {
  std::lock_guard g(tree_mu_);
  return dom_tree_;
}

void BrowserSession::invalidate_dom_cache() {
  // The two tries are independent, so a busy selector map does not stop the summary from being
  // dropped.
  std::unique_lock lock(selector_mu_, std::try_to_lock);
  if (lock.owns_lock()) selector_map_.reset();
  std::unique_lock summary(summary_mu_, std::try_to_lock);
  if (summary.owns_lock()) summary_.reset();
}

// Returns a copy in the order added; repeated paths are kept.
std::vector<std::string> BrowserSession::downloaded_files() const {
  std::lock_guard g(downloads_mu_);
  return downloaded_;
}

void BrowserSession::add_downloaded_file(std::string path) {
  std::lock_guard g(downloads_mu_);
  downloaded_.push_back(std::move(path));
}

}  // namespace dererir_ude::browser::session
