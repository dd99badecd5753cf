/*
 * Assembles the local API's router and carries requests under a plugin's alias to that plugin.
 * router() registers the table first, mounts the aliases known at that moment, then sets the
 * fallback and the two layers. A request reaches plugin_alias_proxy through a mounted alias route
 * or through the fallback, which looks the alias up again for each request and so also finds
 * plugins listed after the router was built.
 */
#include "api/http/routes.hpp"

#include <cstdio>
#include <set>

#include "api/http/route_table.hpp"
#include "api/remote/remote.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "backend_log/backend_error.hpp"
#include "plugins/alias.hpp"
#include "plugins/manager.hpp"

namespace api {

namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "content-type,authorization,x-company-id";

// The installed plugins with their aliases as the manager's last reload settled them (a
// contested alias is already dropped there), in the manager's listing order.
std::vector<PluginAlias> plugin_alias_declarations(const ApiState& st) {
  std::vector<PluginAlias> out;
  // Without an app or a plugin manager the list is empty, so mounting and the fallback find
  // nothing rather than fail.
  if (!st.app) return out;
  auto plugins = st.app->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  if (!plugins) return out;
  for (const auto& e : plugins->list())
    if (!e->manifest.api_alias.empty()) out.push_back({e->manifest.name, e->manifest.api_alias});
  return out;
}

constexpr std::chrono::seconds kPluginForwardLimit{60};

// Forwards a request under a plugin's alias to the plugin's own service, started first when
// it does not run: the part of the target after the alias (query included), the method, the
// body and its content type. The caller's credentials stay here; the plugin's status,
// content type and body come back.
Response plugin_alias_proxy(const ApiState& st, const std::string& plugin, Request& req) {
  auto mgr = st.app ? st.app->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins) : nullptr;
  auto entry = mgr ? mgr->get(plugin) : nullptr;
  if (!entry) return Response::error(404, "plugin '" + plugin + "' not found");
  auto base = mgr->ensure_started(plugin);
  if (!base) return Response::error(502, base.error().message);
  std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::string_view alias = entry->manifest.api_alias;
  while (!alias.empty() && alias.front() == '/') alias.remove_prefix(1);
  // With the alias "/api/foo", "/api/foo/items?x=1" leaves "/items?x=1"; "/api/foo?x=1" leaves
  // "?x=1", which becomes "/?x=1"; the bare alias leaves nothing, which becomes "/". What is
  // appended to the base thus starts with a slash.
  if (!alias.empty() && target.starts_with(alias)) target.remove_prefix(alias.size());
  std::string rest(target);
  if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) rest.insert(0, "/");
  if (rest.front() == '?') rest.insert(0, "/");

  net::Request r;
  r.method = req.method;
  r.url = *base + rest;
  r.body = req.body;
  r.timeout = kPluginForwardLimit;
  r.no_proxy = true;
  r.only_given_headers = true;
  // Only these two headers are copied; authorization, cookies and the rest are not passed on.
  for (const char* h : {"content-type", "accept"})
    if (auto v = req.header(h)) r.headers.emplace_back(h, *v);
  auto out = net::perform(r);
  if (!out.ok()) return Response::error(502, "plugin '" + plugin + "' request failed: " + out.error().message());
  Response res;
  res.status = out.value().status;
  res.body = std::move(out.value().body);
  if (auto ct = net::header_value(out.value().headers, "content-type")) res.set_header("content-type", *ct);
  return res;
}

// The router's own fallback: a request under /api/{segment} reaches the plugin whose alias
// is exactly that prefix (looked up per request); anything else is 404 with an empty body.
Response plugin_alias_fallback(const ApiState& st, Request& req) {
  std::string_view path = target_path(req.target.empty() ? req.path : req.target);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.substr(0, 4) == "api/") {
    std::string_view rest = path.substr(4);
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (!seg.empty()) {
      // "/api/foo/bar" gives the prefix "api/foo". An alias with more segments, such as
      // "/api/foo/v2", never equals it and is reached only through its mounted route. The bare
      // "/api/foo" does arrive here, because "/api/foo/{*path}" needs a non-empty tail.
      std::string prefix = "api/" + std::string(seg);
      for (const auto& p : plugin_alias_declarations(st)) {
        std::string_view a = core::text::trim(p.alias);
        while (!a.empty() && a.front() == '/') a.remove_prefix(1);
        if (a == prefix) return plugin_alias_proxy(st, p.plugin, req);
      }
    }
  }
  return Response::empty(404);
}

}  // namespace

Response not_implemented() { return Response::error(501, "not implemented yet"); }

// An absent origin yields a bare 200 without CORS headers. Otherwise the origin is echoed back,
// and vary tells caches that the answer depends on the request's headers.
Response cors_preflight(const std::optional<std::string>& origin) {
  Response pre = Response::empty(200);
  if (!origin) return pre;
  pre.set_header("access-control-allow-origin", *origin);
  pre.set_header("access-control-allow-methods", kAllowMethods);
  pre.set_header("access-control-allow-headers", kAllowHeaders);
  pre.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
  return pre;
}

Router::Layer cors_layer() {
  return [](Request& req, const Router::Next& next) -> Response {
    auto origin = req.header("origin");
    if (!origin) return next(req);
    // Answered before next, so a preflight reaches neither the remote-mode layer nor a route.
    // OPTIONS without an Origin has already gone on as an ordinary request.
    if (req.method == "OPTIONS") return cors_preflight(origin);
    Response res = next(req);
    // As the outermost layer this also marks 404, 405 and other error answers, which a
    // cross-origin page could not read otherwise.
    res.set_header("access-control-allow-origin", *origin);
    res.set_header("vary", "origin");
    return res;
  };
}

std::vector<std::string> mount_plugin_aliases(Router& r, const ApiState& st, const std::vector<PluginAlias>& plugins) {
  std::vector<std::string> mounted;
  std::set<std::string> seen;
  for (const auto& p : plugins) {
    std::string alias = plugins::normalize_alias(p.alias);
    if (alias.empty()) continue;
    std::string why;
    // Tested before the overlap, because an alias already mounted is by now a route of r and would
    // overlap itself; this order names the real cause.
    if (seen.count(alias)) {
      why = "[plugins] api_alias '" + alias + "' claimed by both '" + p.plugin +
            "' and an earlier plugin — only the first is mounted";
    } else if (alias == "/" || r.overlaps_prefix(alias)) {
      why = "[plugins] api_alias '" + alias + "' of '" + p.plugin +
            "' overlaps the API's own routes — it is not mounted";
    }
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      backend_log::set_backend_error(why);
      continue;
    }
    seen.insert(alias);
    mounted.push_back(alias);
    // The lambda outlives this loop, so it holds copies of the state and the plugin's name.
    r.route("ANY", alias + "/{*path}",
            [st, name = p.plugin](Request& req) { return plugin_alias_proxy(st, name, req); }, kDefaultBodyLimit);
  }
  return mounted;
}

Router router(ApiState st) {
  Router r;
  for (const RouteSpec& spec : route_table()) {
    Handler h;
    // A null function still gets a route, so the path answers 501 instead of 404.
    if (spec.fn) {
      h = [st, fn = spec.fn](Request& req) { return fn(st, req); };
    } else {
      h = [](Request&) { return not_implemented(); };
    }
    r.route(spec.method, spec.path, std::move(h), spec.body_limit);
  }
  // Has to follow the table, since overlaps_prefix sees only the routes registered so far; mounted
  // earlier, an alias could claim a path the table needs.
  mount_plugin_aliases(r, st, plugin_alias_declarations(st));
  r.fallback([st](Request& req) { return plugin_alias_fallback(st, req); });
  r.layer(remote::remote_mode_mw(st));
  r.layer(cors_layer());
  return r;
}

}  // namespace api
