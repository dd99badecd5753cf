// The built manager against requests a hostile or broken client sends: bodies nested past
// the JSON depth limit on every route that takes a body. The manager answers each with a
// plain refusal and keeps serving.
#include <set>
#include <string>

#include "api/http/route_table.hpp"
#include "api/http/security.hpp"
#include "binary_util.hpp"
#include "core/json.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"
#include "stores/providers.hpp"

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
    // The sign-in reads no body and would open the maker's page in a desktop's browser.
    if (std::string(route.path) == "/api/tolvane/login") continue;
    for (const auto& body : bodies) {
      auto r = post(method, path_for(route.path, sid), body);
      EXPECT_TRUE(r.error.empty()) << route.path << ": " << r.error;
      // Refreshing the maker's models answers 502 "Not logged in" by design while signed out.
      if (std::string(route.path) == "/api/tolvane/refresh-models") {
        EXPECT_EQ(r.status, 502) << r.body;
      } else {
        EXPECT_LT(r.status, 500) << route.path << ": " << r.body;
      }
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

TEST_F(ManagerHostileTest, AgentCommandsCannotReadThePasswordAndItsTextIsMasked) {
  using testing_support::FakeReply;
  const std::string password = "pw-Zq81-never-shown";
  testing_support::FakeProvider fake;
  {
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }
  // The agent's one code action reads the manager's environment block and memory, lists the
  // environment it got itself, and prints the password's text (split in the code, whole in
  // the output).
  const std::string code =
      "<code>\nprint(run_bash(\"tr '\\\\0' '\\\\n' < /proc/$PPID/environ; echo ENV-END; "
      "env | grep -c TOLVANE_SERVER_PASSWORD; head -c 64 /proc/$PPID/mem | wc -c; echo MEM-END; "
      "echo 'said: pw-Zq81''-never-shown'\"))\n</code>";  // the text only the output holds whole
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake.on_request([streams, code](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.body.find("Return ONLY a short title") != std::string::npos) return FakeReply::text("\"Probe\"");
    if (!r.stream) return FakeReply::text("CONTINUE");
    return (*streams)++ == 0 ? FakeReply::text(code) : FakeReply::text("Done looking.");
  });

  auto m = start({"manager", "--port", port_text()}, {{"TOLVANE_SERVER_PASSWORD", password}, {"HOME", dir().string()}});
  ASSERT_TRUE(wait_manager_up(15, password));
  const std::string auth = "Authorization: " + api::expected_authorization(api::Password{password});
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    c.headers = {"Content-Type: application/json", auth};
    c.body = body;
    c.send_body = method != "GET";
    return test_client::request(c);
  };
  auto created = call("POST", "/api/sessions", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string sid = (*core::json::parse(created.body))["id"].get<std::string>();
  auto sent = call("POST", "/api/chat",
                   core::json::Json{{"session_id", sid}, {"content", "look around"}, {"model_id", "fake-model"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;

  // The session file once the turn is over.
  fs::path file = dir() / "activity" / "sessions" / (sid + ".json");
  std::string saved;
  for (int i = 0; i < 300; ++i) {
    saved = fs::exists(file) ? testing_support::read_file(file) : "";
    auto j = core::json::parse(saved);
    if (j && (*j)["session"]["state"] == "idle" && saved.find("Done looking.") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(saved.find("Done looking."), std::string::npos) << saved;
  ASSERT_NE(saved.find("ENV-END"), std::string::npos) << "the command ran: " << saved;
  EXPECT_NE(saved.find("MEM-END"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(password), std::string::npos) << saved;
  // The environment block itself no longer names it (not merely masked on the way out).
  EXPECT_EQ(saved.find("TOLVANE_SERVER_PASSWORD="), std::string::npos) << saved;
  EXPECT_NE(saved.find("said: «redacted»"), std::string::npos) << saved;
  // Nor did the model see it.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.body.find(password), std::string::npos);
  EXPECT_EQ(call("GET", "/api/health", "").status, 200);
}

}  // namespace
