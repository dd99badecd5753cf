/*
 * Keeps the configured tool servers and their live connections, and routes prefixed tool names to
 * the server that owns them. Configurations, clients and connection errors each have their own
 * mutex, and no method here takes one of these locks while holding another. connect_server either
 * registers a client or records an error, and server_status derives its answer from those records.
 * Ended connections are noticed lazily: lookups call retire_ended first, which turns a dead client
 * into an error entry. At shutdown, the background start-up must be stopped before the clients are
 * closed.
 */
#include "mcp/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "agent/runner/types.hpp"
#include "app_state/services.hpp"
#include "core/clock.hpp"
#include "mcp/mod.hpp"
#include "mcp/oauth.hpp"

namespace mcp::manager {

using types::McpServerConfig;
using types::McpServerStatus;

McpManager::McpManager(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

// The new map is built completely and then replaces the old one; of two configurations with the
// same name the later wins. Clients already connected are not touched.
void McpManager::reload_configs() {
  std::lock_guard g(configs_mu_);
  std::map<std::string, McpServerConfig> m;
  for (auto& c : load_server_configs(config_dir_)) m[c.name] = std::move(c);
  configs_ = std::move(m);
}

std::vector<std::string> McpManager::server_names() const {
  std::lock_guard g(configs_mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : configs_) out.push_back(k);
  return out;
}

std::optional<McpServerConfig> McpManager::config(const std::string& name) const {
  std::lock_guard g(configs_mu_);
  auto it = configs_.find(name);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

// Ended clients are moved out under the clients lock, then recorded and logged after it is
// released. Their last references may go with the local list, so a client's teardown does not hold
// up other threads either.
void McpManager::retire_ended() const {
  std::vector<std::pair<std::string, std::shared_ptr<client::McpClient>>> gone;
  {
    std::lock_guard g(clients_mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->backend && it->second->backend->ended()) {
        gone.emplace_back(it->first, std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [name, c] : gone) {
    const std::string why = c->backend->ended().value_or("the connection ended");
    {
      std::lock_guard g(errors_mu_);
      connect_errors_.emplace_back(name, why);
    }
    std::fprintf(stderr, "mcp: server '%s' disconnected: %s\n", name.c_str(), why.c_str());
  }
}

std::shared_ptr<client::McpClient> McpManager::client(const std::string& name) const {
  retire_ended();
  std::lock_guard g(clients_mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

// The order decides the answer: a live client outweighs any earlier error, and a recorded error
// outweighs the mere configuration, so a server that failed says why instead of just
// "disconnected".
McpServerStatus McpManager::server_status(const std::string& name) const {
  if (auto c = client(name)) return {McpServerStatus::State::Connected, c->tools.size(), {}};
  {
    std::lock_guard g(errors_mu_);
    for (const auto& [n, e] : connect_errors_)
      if (n == name) return {McpServerStatus::State::Failed, 0, e};
  }
  {
    std::lock_guard g(configs_mu_);
    if (configs_.count(name)) return {McpServerStatus::State::Disconnected, 0, {}};
  }
  return {McpServerStatus::State::Failed, 0, "not configured"};
}

std::vector<llm::ToolDef> McpManager::all_tool_definitions() const {
  retire_ended();
  std::lock_guard g(clients_mu_);
  std::vector<llm::ToolDef> out;
  for (const auto& [name, c] : clients_)
    for (const auto& t : c->tools)
      out.push_back({prefixed_tool_name(c->server_name, t.name),
                     "[MCP " + c->server_name + "] " + t.description.value_or(""), t.input_schema});
  return out;
}

void McpManager::disconnect(const std::string& name) {
  // Declared before the lock guard so that it is destroyed after it: if this is the last
  // reference, the client is torn down with the mutex already released.
  std::shared_ptr<client::McpClient> gone;
  std::lock_guard g(clients_mu_);
  if (auto it = clients_.find(name); it != clients_.end()) {
    gone = std::move(it->second);
    clients_.erase(it);
  }
}

core::Result<std::string> McpManager::call_tool(const std::string& name, const std::optional<core::json::Json>& args) const {
  struct Candidate {
    std::shared_ptr<client::McpClient> client;
    std::string tool;
    size_t prefix;
  };
  std::vector<Candidate> cands;
  retire_ended();
  {
    // The candidates hold shared pointers, so the call itself runs without the lock and the client
    // survives a disconnect from another thread.
    std::lock_guard g(clients_mu_);
    for (const auto& [reg, c] : clients_) {
      std::string prefix = "mcp_" + sanitize_name(reg) + "_";
      if (name.starts_with(prefix)) cands.push_back({c, name.substr(prefix.size()), prefix.size()});
    }
  }
  // The longest prefix wins. If sanitizing leaves the names "git" and "git_hub" unchanged,
  // "mcp_git_hub_search" matches "mcp_git_" (8) and "mcp_git_hub_" (12), and goes to git_hub as
  // "search" rather than to git as "hub_search".
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.prefix > b.prefix; });
  if (cands.empty()) {
    // A configured server whose connection ended says so rather than not being found.
    std::string owner;
    // Again the longest matching name is taken, here among the configured servers, since the ended
    // one is no longer among the clients.
    for (const auto& n : server_names())
      if (name.starts_with("mcp_" + sanitize_name(n) + "_") && n.size() > owner.size()) owner = n;
    if (!owner.empty())
      if (auto st = server_status(owner); st.state == McpServerStatus::State::Failed)
        return core::fail("MCP server '" + owner + "' is " + st.display());
    std::string list;
    for (const auto& n : server_names()) list += (list.empty() ? "" : ", ") + n;
    return core::fail("No MCP server found for tool '" + name + "'. Connected servers: [" + list + "]");
  }
  const Candidate& c = cands.front();
  auto first = c.client->call_tool(c.tool, args);
  if (first.ok() && !first->is_error) return mcp_result_to_string(*first);
  // The model sees sanitized names, which the server may not know. After a failure the server's
  // own spelling is looked up among its tools, and a second call is made only if it differs from
  // the name already tried.
  std::string own = c.tool;
  const std::string wanted = sanitize_name(c.tool);
  for (const auto& t : c.client->tools)
    if (sanitize_name(t.name) == wanted) {
      own = t.name;
      break;
    }
  // A result flagged as an error becomes a failure carrying the result's text, so the caller has
  // one kind of failure to handle.
  auto finish = [](core::Result<types::CallToolResult> r) -> core::Result<std::string> {
    if (!r.ok()) return std::move(r).error();
    if (r->is_error) return core::fail(mcp_result_to_string(*r));
    return mcp_result_to_string(*r);
  };
  if (own == c.tool) return finish(std::move(first));
  return finish(c.client->call_tool(own, args));
}

void McpManager::connect_server(const McpServerConfig& original, std::stop_token stop) {
  const McpServerConfig cfg = expand_server_config(original);
  std::optional<std::string> token;
  if ((cfg.type == "http" || cfg.type == "sse") && cfg.url) {
    // Failing to get a token is not fatal: the connection is tried without one, as the server may
    // not ask for it.
    auto t = oauth::get_valid_mcp_token(cfg.name, *cfg.url);
    if (t.ok()) token = *t;
  }
  // The start-up ends when `stop` asks or the time limit runs out, whichever comes first.
  const auto limit = connect_limit_.load();
  // Joins two reasons to stop, the caller's request and the time limit, into the one token the
  // connection watches. If the caller's stop was already requested, the callback fires at once.
  std::stop_source ending;
  std::stop_callback outer(stop, [&] { ending.request_stop(); });
  std::atomic<bool> timed_out = false;
  // The lambda bounds the watchdog's life: on return its destructor asks it to stop and joins it.
  // timed_out therefore has its final value when it is read below.
  auto c = [&] {
    std::jthread watchdog([&](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The condition is constantly false, so the wait ends only when the limit has passed or the
      // connection attempt is over; the next line tells the two apart.
      core::system_clock()->wait_for(cv, lk, done, limit, [] { return false; });
      if (done.stop_requested()) return;
      timed_out = true;
      ending.request_stop();
    });
    return client::McpClient::connect(cfg, token, ending.get_token());
  }();
  // The connection succeeded although the caller had asked to stop, so it is closed here instead
  // of being registered.
  if (c.ok() && stop.stop_requested()) {
    if ((*c)->backend) (*c)->backend->close();
    c = core::fail("the connection was cancelled");
  } else if (!c.ok() && timed_out && !stop.stop_requested()) {
    const std::string within = "within " + core::seconds_text(limit) + " s";
    const std::string& cause = c.error().message;
    // The message tells a server that did not answer the first request from one that stalled
    // later. cause refers into c, which works because the new text is complete before c is
    // assigned.
    c = core::fail(cause.find("failed to initialize") != std::string::npos
                       ? "no answer to initialize " + within
                       : "no complete answer " + within + " after initialize (" + cause + ")");
  }
  if (c.ok()) {
    // The client is in place before the line says so: whoever reads the line and asks the
    // status then sees the server and its tools.
    const size_t tools = (*c)->tools.size();
    std::shared_ptr<client::McpClient> old;
    {
      std::lock_guard g(clients_mu_);
      // A client replaced under the same name is kept in old until the lock is released, so its
      // teardown happens outside it.
      old = std::exchange(clients_[cfg.name], std::move(c).value());
    }
    std::fprintf(stdout, "mcp: server '%s' connected (%zu tools, transport %s)\n", cfg.name.c_str(), tools,
                 cfg.type.c_str());
    // Output to a pipe is normally buffered in blocks; without the flush a reading process could
    // get the line much later.
    std::fflush(stdout);
  } else {
    {
      std::lock_guard g(errors_mu_);
      connect_errors_.emplace_back(cfg.name, c.error().message);
    }
    std::fprintf(stderr, "mcp: server '%s' failed to connect (transport %s): %s\n", cfg.name.c_str(), cfg.type.c_str(),
                 c.error().message.c_str());
  }
}

// Reconnects on the caller's thread, bounded by the time limit alone. The old client and its
// errors are dropped first so that the status afterwards reflects this attempt.
core::Status McpManager::connect_named(const std::string& name) {
  auto cfg = config(name);
  if (!cfg) return core::fail("Unknown MCP server: " + name);
  disconnect(name);
  {
    std::lock_guard g(errors_mu_);
    std::erase_if(connect_errors_, [&](const auto& p) { return p.first == name; });
  }
  connect_server(*cfg);
  if (client(name)) return {};
  return core::fail("MCP server '" + name + "' failed to connect");
}

// The start-up runs once per manager. A second caller returns immediately, even while the first is
// still connecting, and may find only some of the servers.
void McpManager::ensure_connected(std::stop_token stop) {
  {
    std::lock_guard g(ensure_mu_);
    if (ensure_started_) return;
    ensure_started_ = true;
  }
  std::vector<McpServerConfig> list;
  {
    std::lock_guard g(configs_mu_);
    // Working on a copy leaves the configurations readable during the connection attempts, which
    // can take long.
    for (const auto& [k, v] : configs_) list.push_back(v);
  }
  for (const auto& c : list) {
    if (stop.stop_requested()) return;
    connect_server(c, stop);
  }
}

void McpManager::start_connect_all() {
  std::lock_guard g(task_mu_);
  // A finished thread stays joinable, so this also prevents a second start. The stopped flag keeps
  // a late call from starting a thread after shutdown has begun.
  if (background_stopped_ || connect_all_.joinable()) return;
  connect_all_ = std::jthread([this](std::stop_token stop) { ensure_connected(stop); });
}

void McpManager::stop_background() {
  // Declared outside the locked block so that the join happens without the mutex.
  std::jthread t;
  {
    std::lock_guard g(task_mu_);
    background_stopped_ = true;
    t = std::move(connect_all_);
  }
  // Leaving this scope requests the stop and joins.
}

void McpManager::close_all() {
  std::map<std::string, std::shared_ptr<client::McpClient>> gone;
  {
    std::lock_guard g(clients_mu_);
    // Emptying the map first hides the clients from new lookups; closing then runs without the
    // lock. A caller still holding a client finds its backend closed.
    gone.swap(clients_);
  }
  for (auto& [n, c] : gone)
    if (c->backend) c->backend->close();
}

std::vector<std::pair<std::string, std::string>> McpManager::connect_errors() const {
  std::lock_guard g(errors_mu_);
  return connect_errors_;
}

void McpManager::insert_client(const std::string& name, std::shared_ptr<client::McpClient> c) {
  std::shared_ptr<client::McpClient> old;
  std::lock_guard g(clients_mu_);
  old = std::exchange(clients_[name], std::move(c));
}

}  // namespace mcp::manager

namespace mcp {

app_state::Service registration(const std::filesystem::path& data_dir) {
  oauth::set_data_dir(data_dir);
  auto m = std::make_shared<manager::McpManager>(data_dir / "config" / "ai" / "mcp");
  // TOLVANE_MCP_CONNECT_TIMEOUT (seconds, fractions allowed) changes the start-up limit.
  if (const char* v = std::getenv("TOLVANE_MCP_CONNECT_TIMEOUT")) {
    char* end = nullptr;
    const double secs = std::strtod(v, &end);
    // The whole text must be a number above zero and below one day: "2.5" gives 2500 ms, while
    // "2s" is ignored and the default stays.
    if (end != v && *end == '\0' && secs > 0 && secs < 86400)
      m->set_connect_limit(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)));
  }
  m->reload_configs();
  auto s = app_state::Service::of(std::string(app_state::service_name::mcp), m);
  // The two callbacks hold the manager weakly and so do not keep it alive by themselves. The hooks
  // they fill hold it strongly, so it lives at least as long as a run that uses them.
  std::weak_ptr<manager::McpManager> weak = m;
  s.contribute = [weak](agent::runner::RunHooks& hooks) {
    auto mgr = weak.lock();
    if (!mgr) return;
    hooks.mcp_ensure_connected = [mgr] { mgr->ensure_connected(); };
    hooks.mcp_tool_defs = [mgr] { return mgr->all_tool_definitions(); };
    hooks.mcp_call_tool = [mgr](const std::string& name, const std::optional<core::json::Json>& args) {
      return mgr->call_tool(name, args);
    };
  };
  s.stop = [weak] {
    if (auto mgr = weak.lock()) {
      // The background thread is joined first; otherwise it could register a new client after
      // close_all had emptied the map.
      mgr->stop_background();
      mgr->close_all();
    }
  };
  return s;
}

}  // namespace mcp
