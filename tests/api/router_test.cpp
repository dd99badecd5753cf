/*
 * Exercises the HTTP router in memory, without a socket: a test registers routes, builds a
 * request, passes it to `handle` and compares the response. The helpers form a chain, in which one
 * builds the request, one makes handlers that answer with their own label and the captured
 * parameters, and one flattens that answer into a comparable string. Later tests build the router
 * from the real route table and from plugin aliases. The alias tests set environment variables
 * before they build the application state and clear them after mounting, so that order has to
 * stay.
 */
#include "api/http/router.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "api/http/route_table.hpp"
#include "api/http/routes.hpp"
#include "api/remote/remote.hpp"
#include "app_state/app_state.hpp"
#include "plugins/alias.hpp"
#include "test_support.hpp"

namespace {

using api::Request;
using api::Response;

// The same text goes into `target` and `path`, query included. For `/api/remote/box/api/a/b/c?x=1`
// the expected parameter is still `a/b/c`, so the router has to drop the query itself while
// matching.
Request req(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = target;
  return r;
}

// The label is captured by value because the handler lives on in the router after this call
// returns. Echoing the parameters in the body lets a test see both which route won and what it
// captured.
api::Handler named(std::string name) {
  return [name](Request& r) {
    api::Json params = api::Json::object();
    for (const auto& [k, v] : r.path_params) params[k] = v;
    return Response::json(200, api::Json{{"h", name}, {"p", params}});
  };
}

// A status other than 200 becomes the whole result, so "405" and "open" can stand in the same
// table. Parameters come out in alphabetical order, not in path order:
// `/api/providers/p1/models/gpt%2F4` gives `remove model_id=gpt/4 pid=p1` although `pid` comes
// first in the path.
std::string who(const api::Router& r, const std::string& method, const std::string& target) {
  Request q = req(method, target);
  Response res = r.handle(q);
  if (res.status != 200) return std::to_string(res.status);
  auto j = api::Json::parse(res.body);
  std::string out = j["h"];
  for (auto& [k, v] : j["p"].items()) out += " " + k + "=" + v.get<std::string>();
  return out;
}

// The path is settled first and the method second. Once a literal path has matched, a wrong method
// ends in 405 and the router does not go back to a parameter route that would have taken the
// method.
TEST(Router, LiteralsBeatParametersWhichBeatCatchAllsAndMethodsMatter) {
  api::Router r;
  r.route("DELETE", "/api/agents/{name}", named("delete"), 10);
  r.route("POST", "/api/agents/open-folder", named("open"), 10);
  r.route("POST", "/api/providers/{pid}/models/bulk", named("bulk"), 10);
  r.route("DELETE", "/api/providers/{pid}/models/{model_id}", named("remove"), 10);
  // Registered ahead of the more specific events route on the next line, so the expected "tunnel"
  // result shows that specificity decides and not the order of registration. PATCH reaches it
  // because `ANY` is not tied to one method.
  r.route("ANY", "/api/remote/{service}/api/{*path}", named("proxy"), 10);
  r.route("GET", "/api/remote/{service}/api/sessions/{sid}/events", named("tunnel"), 10);
  r.route("POST", "/api/secretary/apps/{id}/pair-manager", named("pair"), 10);
  r.route("DELETE", "/api/secretary/apps/{id}/pair-manager", named("cancel"), 10);
  r.route("GET", "/api/health", named("health"), 10);

  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"DELETE", "/api/agents/bob", "delete name=bob"},
      {"POST", "/api/agents/open-folder", "open"},
      {"DELETE", "/api/agents/open-folder", "405"},  // the literal owns the path
      {"POST", "/api/providers/p1/models/bulk", "bulk pid=p1"},
      {"DELETE", "/api/providers/p1/models/gpt%2F4", "remove model_id=gpt/4 pid=p1"},
      {"GET", "/api/remote/box/api/sessions/s1/events", "tunnel service=box sid=s1"},
      {"PATCH", "/api/remote/box/api/a/b/c?x=1", "proxy path=a/b/c service=box"},
      {"GET", "/api/remote/box/api/", "404"},  // a catch-all needs at least one character
      {"POST", "/api/secretary/apps/7/pair-manager", "pair id=7"},
      {"DELETE", "/api/secretary/apps/7/pair-manager", "cancel id=7"},
      {"GET", "/api/secretary/apps/7/pair-manager", "405"},
      {"POST", "/api/health", "405"},
      {"HEAD", "/api/health", "health"},
      {"GET", "/api/health/", "404"},
      {"GET", "/api/agents/", "404"},  // an empty segment is no parameter
      {"GET", "/nothing", "404"},
  };
  // A failed EXPECT does not stop the loop, so the method and target are streamed to tell which
  // row went wrong.
  for (const auto& c : cases) EXPECT_EQ(who(r, c.method, c.target), c.want) << c.method << " " << c.target;

  // HEAD is served by the GET route in the table above, yet the `allow` header is expected to name
  // GET alone.
  Request q = req("POST", "/api/health");
  EXPECT_EQ(*r.handle(q).header("allow"), "GET");
}

TEST(Router, ParametersThatAreNotUtf8AreRefusedBeforeTheHandler) {
  api::Router r;
  int reached = 0;
  // Counts the call and then answers as a named handler does, so the same route can prove both
  // that refused requests never arrive and that a valid one is answered normally.
  auto counted = [&](Request& q) {
    ++reached;
    return named("h")(q);
  };
  r.route("GET", "/api/sessions/{sid}", counted, 10);
  r.route("ANY", "/api/remote/{service}/api/{*path}", counted, 10);
  struct Case {
    const char* target;
    const char* param;
  } refused[] = {
      {"/api/sessions/%FF", "sid"},
      {"/api/sessions/ab%C3", "sid"},              // a sequence cut short
      {"/api/sessions/%C0%AF", "sid"},             // an overlong form of "/"
      {"/api/sessions/%ED%A0%80", "sid"},          // a surrogate
      {"/api/remote/box/api/a/%FE/b", "path"},
  };
  // Both a single-segment parameter and a catch-all are covered; in the catch-all the bad byte
  // sits in the middle of the captured text. The message names the parameter as `path`, without
  // the star used in the pattern.
  for (const auto& c : refused) {
    Request q = req("GET", c.target);
    Response res = r.handle(q);
    EXPECT_EQ(res.status, 400) << c.target;
    EXPECT_EQ(res.body, std::string("Invalid URL: the path parameter `") + c.param + "` is not valid UTF-8") << c.target;
    EXPECT_EQ(res.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // Has to stand before the last check, which goes through the counting handler and raises the
  // number to 1.
  EXPECT_EQ(reached, 0);
  // Encoded text that is UTF-8 reaches the handler decoded.
  EXPECT_EQ(who(r, "GET", "/api/sessions/%D8%B3%D9%84%D8%A7%D9%85"), "h sid=\u0633\u0644\u0627\u0645");
}

// A later layer wraps the earlier ones, so the one added last sees the request first. Each layer
// must call `next` for the request to travel further inwards.
TEST(Router, LayersWrapRoutesAndFallbackButNotTheOuterFallback) {
  api::Router r;
  r.route("GET", "/api/x", named("x"), 10);
  // This fallback sits inside the layers: the unmatched `/else` is recorded by both of them before
  // "inner" is returned.
  r.fallback([](Request&) { return Response::text(404, "inner"); });
  std::vector<std::string> seen;
  r.layer([&](Request& q, const api::Router::Next& next) {
    seen.push_back("inner:" + q.target);
    return next(q);
  });
  r.layer([&](Request& q, const api::Router::Next& next) {
    seen.push_back("outer:" + q.target);
    return next(q);
  });
  Request a = req("GET", "/api/x");
  r.handle(a);
  Request b = req("GET", "/else");
  EXPECT_EQ(r.handle(b).body, "inner");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:/api/x", "inner:/api/x", "outer:/else", "inner:/else"}));

  // The four entries from the first two requests have to go, or the final check for an empty list
  // would fail whatever the router did.
  seen.clear();
  // Once set, this one answers unmatched paths in place of the inner fallback, and it does so
  // without running the layers.
  r.outer_fallback([](Request&) { return Response::text(404, "static"); });
  Request c = req("GET", "/else");
  EXPECT_EQ(r.handle(c).body, "static");
  EXPECT_TRUE(seen.empty());
}

// The table is compared with a data file of method and path pairs. Both sides are vectors, so
// order counts as well as content: a route added, removed or moved in the table needs the same
// change in the file.
TEST(RouteTable, HoldsExactlyTheMethodAndPathPairsOfTheApi) {
  std::ifstream in(std::filesystem::path(TOLVANE_TEST_DATA) / "route_pairs.tsv");
  std::vector<std::pair<std::string, std::string>> want;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first tab. On a line without one, `npos + 1` wraps to 0 and both halves become
    // the whole line, which then shows up as a mismatch.
    auto tab = line.find('\t');
    want.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // Stops the test here if the file could not be opened, since the loop then reads no rows. That
  // is clearer than the long difference the later comparison would print.
  ASSERT_EQ(want.size(), 292u);

  std::vector<std::pair<std::string, std::string>> have;
  // Collapses paths that are served under several methods, which is how 292 pairs come down to 238
  // distinct paths.
  std::set<std::string> paths;
  for (const auto& r : api::route_table()) {
    have.emplace_back(r.method, r.path);
    paths.insert(r.path);
    EXPECT_TRUE(std::string(r.module).size() > 0);
    std::string path(r.path);
    // Two paths have a limit of their own and the others must carry the default, so a new route
    // with a special limit has to be added to this expression.
    EXPECT_EQ(r.body_limit, path == "/api/reports"                        ? api::kReportsBodyLimit
                            : path == "/api/remote/{service}/api/{*path}" ? api::remote::kProxyBodyLimit
                                                                          : api::kDefaultBodyLimit);
  }
  EXPECT_EQ(have, want);
  EXPECT_EQ(paths.size(), 238u);

  // The router built from it carries the same pairs (no plugins are installed).
  auto st = api::ApiState::make(nullptr);
  api::Router r = api::router(st);
  EXPECT_EQ(r.pairs(), want);
  EXPECT_EQ(r.body_limit("POST", "/api/reports"), api::kReportsBodyLimit);
  EXPECT_EQ(r.body_limit("POST", "/api/chat"), api::kDefaultBodyLimit);
  // A path without a route still gets the default limit instead of none.
  EXPECT_EQ(r.body_limit("GET", "/unknown"), api::kDefaultBodyLimit);

  // A route whose module is not built answers 501, the fallback 404 with an empty body.
  Request q = req("GET", "/api/plugins");
  Response res = r.handle(q);
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, R"({"error":"not implemented yet"})");
  Request f = req("GET", "/api/nope");
  Response fb = r.handle(f);
  EXPECT_EQ(fb.status, 404);
  EXPECT_EQ(fb.body, "");
}

TEST(PluginAliases, NormaliseAndMountFirstComeFirstServed) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"weather", "/weather"}, {" /weather/ ", "/weather"}, {"weather//", "/weather"},
               {"/a/b/", "/a/b"},       {"   ", ""},                 {"///", "/"}};
  // Outer spaces and trailing slashes go, and a leading slash is added where it is lacking: `"
  // /weather/ "` becomes `/weather`, while the inner slash of `/a/b/` stays. If nothing but blanks
  // or slashes was given, the result is the empty string.
  for (const auto& c : cases) EXPECT_EQ(plugins::normalize_alias(c.in), c.out) << c.in;

  auto dir = core::TempDir::create("tolvane-alias-");
  ASSERT_TRUE(dir.ok());
  ::setenv("TOLVANE_DATA_DIR", dir->path().c_str(), 1);
  api::Router r;
  r.route("GET", "/api/sessions/{sid}", named("s"), 10);
  auto st = api::ApiState::make(nullptr);
  testing::internal::CaptureStderr();
  // Of six claims two are mounted. "weather/" and "/weather" normalise to the same alias, so the
  // second loses; the blank one normalises to nothing; "/api/sessions" and "/" are refused with a
  // message; "/tools/x" shows that an alias may have more than one segment.
  auto mounted = api::mount_plugin_aliases(
      r, st, {{"one", "weather/"}, {"two", "/weather"}, {"three", "  "}, {"four", "/api/sessions"}, {"five", "/"},
              {"six", "/tools/x"}});
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TOLVANE_DATA_DIR");
  EXPECT_EQ(mounted, (std::vector<std::string>{"/weather", "/tools/x"}));
  // The message names the plugin that lost and the normalised alias, not the text the plugin
  // supplied.
  EXPECT_NE(err.find("[plugins] api_alias '/weather' claimed by both 'two' and an earlier plugin — only the first is mounted"),
            std::string::npos);
  EXPECT_NE(err.find("'four'"), std::string::npos);
  EXPECT_NE(err.find("'five'"), std::string::npos);
  EXPECT_EQ(r.body_limit("PUT", "/weather/today"), api::kDefaultBodyLimit);
  // The bare alias path is no alias route.
  Request bare = req("GET", "/weather");
  EXPECT_EQ(r.handle(bare).status, 404);
  // The route was not registered for PUT by hand, so a reply from the plugin proxy shows that the
  // mounted alias accepts this method.
  Request under = req("PUT", "/weather/today");
  // Forwarded to the plugin proxy, which finds no plugin manager and so no plugin.
  Response proxied = r.handle(under);
  EXPECT_EQ(proxied.status, 404);
  EXPECT_NE(proxied.body.find("plugin 'one' not found"), std::string::npos) << proxied.body;
}

// Here the claims come from manifests on disk, read while the application state is built, and not
// from a list handed to the mounting function.
TEST(PluginAliases, TheRouterMountsTheAliasesTheManagerSettled) {
  auto dir = core::TempDir::create("tolvane-alias-");
  ASSERT_TRUE(dir.ok());
  ::setenv("TOLVANE_DATA_DIR", dir->path().c_str(), 1);
  ::setenv("TOLVANE_PLUGINS_DIR", dir->path().c_str(), 1);  // no bundled plugin folders in it
  // "w" is written first, yet "v" is expected to win, so the order in which the files were created
  // does not settle the claim.
  testing_support::write_file(dir->path() / "config/plugins/w/.claude-plugin/plugin.json",
                              R"({"name":"w","tolvane":{"apiAlias":"weather/"}})");
  testing_support::write_file(dir->path() / "config/plugins/v/.claude-plugin/plugin.json",
                              R"({"name":"v","tolvane":{"apiAlias":"/weather"}})");
  // The capture spans both the building of the state and the building of the router, so the check
  // holds whichever of them prints the conflict.
  testing::internal::CaptureStderr();
  auto app = app_state::AppState::new_in_dir(dir->path());
  api::Router r = api::router(api::ApiState::make(app));
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TOLVANE_PLUGINS_DIR");
  ::unsetenv("TOLVANE_DATA_DIR");
  EXPECT_NE(err.find("[plugins] 'w': api_alias '/weather' is already claimed by 'v'"), std::string::npos) << err;
  Request under = req("GET", "/weather/today");
  // The plugin proxy: "v" declares no service, so there is nothing to forward to.
  Response proxied = r.handle(under);
  // The status tells the cases apart: 502 means the alias led to plugin "v", which has nothing to
  // forward to, whereas the unclaimed path below falls through to a plain 404.
  EXPECT_EQ(proxied.status, 502);
  EXPECT_NE(proxied.body.find("plugin 'v' has no service (runtime = none)"), std::string::npos) << proxied.body;
  Request other = req("GET", "/elsewhere/today");
  EXPECT_EQ(r.handle(other).status, 404);
}

// The route takes POST only, so without the layer an OPTIONS request would end in 405. The layer
// answers it itself and the handler stays untouched.
TEST(Cors, PreflightIsAnsweredAndAnswersNameTheOrigin) {
  api::Router r;
  bool reached = false;
  r.route("POST", "/api/x", [&](Request&) { reached = true; return Response::json(200, api::Json::object()); }, 10);
  r.layer(api::cors_layer());
  Request pre = req("OPTIONS", "/api/x");
  // Header names are capitalised here and lower-case in the last request, so the lookup has to
  // ignore case.
  pre.headers = {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}};
  Response p = r.handle(pre);
  EXPECT_FALSE(reached);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(*p.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(*p.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(*p.header("access-control-allow-headers"), "content-type,authorization,x-company-id");

  // Without an `Origin` header the response carries no allow-origin header; with one, the same
  // origin is echoed back instead of a wildcard.
  Request plain = req("POST", "/api/x");
  EXPECT_FALSE(r.handle(plain).header("access-control-allow-origin"));
  Request cross = req("POST", "/api/x");
  cross.headers = {{"origin", "http://127.0.0.1:3000"}};
  EXPECT_EQ(*r.handle(cross).header("access-control-allow-origin"), "http://127.0.0.1:3000");
}

}  // namespace
