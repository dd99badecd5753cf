// The built manager against requests a hostile or broken client sends: bodies nested past
// the JSON depth limit on every route that takes a body. The manager answers each with a
// plain refusal and keeps serving.
#include <set>
#include <string>

#include "api/http/route_table.hpp"
#include "binary_util.hpp"
#include "core/json.hpp"
#include "http_client.hpp"

namespace {

std::string deep_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string deep_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  return s + "0" + std::string(depth, '}');
}

class ManagerHostileTest : public BinaryTest {
 protected:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  test_client::Reply post(const std::string& method, const std::string& path, const std::string& body) {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = {"Content-Type: application/json"};
    c.body = body;
    c.send_body = true;
    return test_client::request(c);
  }

  std::string path_for(std::string pattern, const std::string& sid) {
    auto put = [&](const std::string& name, const std::string& value) {
      for (size_t at; (at = pattern.find(name)) != std::string::npos;) pattern.replace(at, name.size(), value);
    };
    put("{sid}", sid);
    put("{message_id}", "m1");
    put("{request_id}", "q1");
    return pattern;
  }
};

TEST_F(ManagerHostileTest, DeeplyNestedBodiesAreRefusedOnEveryRouteAndTheManagerKeepsServing) {
  auto m = start({"manager", "--port", port_text()});
  ASSERT_TRUE(wait_manager_up());
  auto created = post("POST", "/api/sessions", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  auto session = core::json::parse(created.body);
  ASSERT_TRUE(session.ok());
  std::string sid = (*session)["id"].get<std::string>();

  const std::vector<std::string> bodies = {
      deep_arrays(70000), deep_objects(70000),
      // A valid chat body whose one unknown member is the deep part.
      R"({"session_id":")" + sid + R"(","content":"hi","extra":)" + deep_arrays(70000) + "}"};
  // Routes that read a JSON body must refuse it as bad JSON.
  const std::set<std::string> json_routes = {"/api/sessions", "/api/chat", "/api/sessions/{sid}/rollback",
                                             "/api/sessions/{sid}/compact",
                                             "/api/sessions/{sid}/questions/{request_id}/reply"};
  for (const auto& route : api::route_table()) {
    std::string method = route.method;
    if (route.fn == nullptr || (method != "POST" && method != "PUT" && method != "PATCH")) continue;
    if (std::string(route.path) == "/api/shutdown") continue;
    for (const auto& body : bodies) {
      auto r = post(method, path_for(route.path, sid), body);
      EXPECT_TRUE(r.error.empty()) << route.path << ": " << r.error;
      EXPECT_LT(r.status, 500) << route.path << ": " << r.body;
      if (json_routes.count(route.path)) {
        EXPECT_EQ(r.status, 400) << route.path << ": " << r.body;
        EXPECT_NE(r.body.find("nested more than 512 levels"), std::string::npos) << r.body;
      }
      auto health = test_client::get(url("/api/health"));
      ASSERT_EQ(health.status, 200) << "after " << route.path << ": " << health.error;
    }
  }
  // Nothing was created by the refused bodies: still the one session.
  auto list = test_client::get(url("/api/sessions"));
  auto sessions = core::json::parse(list.body);
  ASSERT_TRUE(sessions.ok()) << list.body;
  EXPECT_EQ(sessions->size(), 1u) << list.body;
}

}  // namespace
