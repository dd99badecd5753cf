/*
 * Runs a manager process against a scripted loopback model and drives it over HTTP. Requests go
 * through send, which checks the status, and call adds JSON parsing on top. say posts a chat
 * message, then polls the fake's request log and the session list until the turn is over.
 * script_steps fills a locked queue that the fake's request handler drains.
 */
#include "manager_fixture.hpp"

#include "stores/providers.hpp"

void ManagerWithFakeTest::start_manager(bool with_provider, Env env) {
  if (with_provider) {
    // The provider and model are on disk before the manager process starts.
    stores::providers::ProviderStore store(dir() / "config");
    auto p = store.create_provider("fake", fake_.base_url(), "sk-test");
    store.add_model(p.id, "fake-model", "Fake Model");
  }
  env.emplace_back("HOME", dir().string());
  manager_ = std::make_unique<core::process::Child>(start({"manager", "--port", port_text()}, env));
  ASSERT_TRUE(wait_manager_up());
}

test_client::Reply ManagerWithFakeTest::send(const std::string& method, const std::string& path,
                                             const std::optional<Json>& body, long expect,
                                             std::vector<std::string> headers) {
  test_client::Call c;
  c.method = method;
  c.url = url(path);
  c.headers = std::move(headers);
  if (body) {
    c.headers.push_back("Content-Type: application/json");
    c.body = body->dump();
  }
  // call passes an empty object by default, so a GET arrives here with a body, which must not be
  // sent.
  c.send_body = body.has_value() && method != "GET";
  auto r = test_client::request(c);
  if (expect) {
    EXPECT_EQ(r.status, expect) << method << " " << path << ": " << r.body << r.error;
  }
  return r;
}

ManagerWithFakeTest::Json ManagerWithFakeTest::call(const std::string& method, const std::string& path, const Json& body) {
  auto j = core::json::parse(send(method, path, body).body);
  return j ? *j : Json();
}

bool ManagerWithFakeTest::session_idle(const std::string& session_id) {
  for (const auto& s : call("GET", "/api/sessions"))
    if (s.value("id", "") == session_id) return s.value("state", "") == "idle";
  return false;
}

void ManagerWithFakeTest::say(const std::string& session_id, const std::string& text) {
  // The session is also idle before the turn begins, so idleness alone could end the wait too
  // early. A model request beyond this count shows that the turn really started.
  const size_t before = fake_.requests().size();
  call("POST", "/api/chat", Json{{"session_id", session_id}, {"content", text}, {"model_id", "fake-model"}});
  if (!eventually([&] { return fake_.requests().size() > before && session_idle(session_id); }))
    ADD_FAILURE() << "the turn of \"" << text << "\" never ended";
}

bool ManagerWithFakeTest::is_agent_step(const testing_support::RecordedRequest& r) {
  return r.stream && r.body.find("\"stop\":[\"Observation:\"") != std::string::npos;
}

void ManagerWithFakeTest::script_steps(std::vector<testing_support::FakeReply> replies,
                                       testing_support::FakeReply last) {
  {
    std::lock_guard g(steps_mu_);
    steps_.assign(replies.begin(), replies.end());
  }
  fake_.on_request([this, last = std::move(last)](
                       const testing_support::RecordedRequest& r) -> std::optional<testing_support::FakeReply> {
    if (!is_agent_step(r)) return testing_support::FakeReply::text("CONTINUE");
    std::lock_guard g(steps_mu_);
    // With two scripted replies, the third and later steps get `last`, which is not used up.
    if (steps_.empty()) return last;
    testing_support::FakeReply next = steps_.front();
    steps_.pop_front();
    return next;
  });
}
