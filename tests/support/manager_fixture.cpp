/*
 * Drives a manager child process over HTTP while a fake inside the test process plays its model
 * provider. start_manager stores the provider before it launches the child, and the request
 * helpers then go through send. Waiting for a turn combines two views: the requests the fake has
 * recorded and the session state the manager reports. The script methods install a handler in the
 * fake; script_steps also shares a reply queue with it, guarded by steps_mu_.
 */
#include "manager_fixture.hpp"

#include <atomic>

#include "stores/providers.hpp"

std::string ManagerWithFakeTest::add_fake_provider() {
  stores::providers::ProviderStore store(dir() / "config");
  auto p = store.create_provider("fake", fake_.base_url(), "sk-test");
  store.add_model(p.id, "fake-model", "Fake Model");
  return p.id;
}

void ManagerWithFakeTest::start_manager(bool with_provider, Env env, core::process::Stdio out,
                                        core::process::Stdio err) {
  if (with_provider) add_fake_provider();
  env.emplace_back("HOME", dir().string());
  manager_ = std::make_unique<core::process::Child>(start({"manager", "--port", port_text()}, env, out, err));
  // A fatal assertion returns from this method alone, so the calling test runs on unless it checks
  // for the failure itself.
  ASSERT_TRUE(wait_manager_up());
}

std::unique_ptr<testing_support::FrameReader> ManagerWithFakeTest::open_events(const std::string& path) {
  std::string head;
  auto reader = testing_support::open_event_stream(port_, path, &head);
  EXPECT_TRUE(reader) << "no connection for " << path;
  EXPECT_NE(head.find("200"), std::string::npos) << head;
  // A reader with no socket reads nothing, so the test's own waits fail rather than crash.
  return reader ? std::move(reader) : std::make_unique<testing_support::FrameReader>(-1, false, "");
}

ManagerWithFakeTest::Json ManagerWithFakeTest::wait_for(testing_support::FrameReader& r, const std::string& type,
                                                        std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so a stream of other frames cannot prolong it: if one
  // arrives after 12 of 30 seconds, the next read gets about 18. Skipped frames are lost, so wait
  // for types in the order they arrive.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Json();
    auto f = testing_support::next_frame(r, left);
    if (!f) return Json();
    if (f->type == type) return f->data;
  }
}

std::string ManagerWithFakeTest::session_files() const {
  std::string all;
  std::error_code ec;
  // With the error_code a missing directory gives an end iterator instead of an exception, hence
  // the empty result. The order of files is unspecified, so search the text for pieces rather than
  // compare it whole.
  for (const auto& e : fs::recursive_directory_iterator(dir() / "activity" / "sessions", ec))
    if (e.is_regular_file()) all += testing_support::read_file(e.path());
  return all;
}

std::string ManagerWithFakeTest::sent_to_model() const {
  std::string all;
  for (const auto& r : fake_.requests()) all += r.body;
  return all;
}

std::string ManagerWithFakeTest::stored(const std::string& text) {
  // The dump of a"b is "a\"b" with its quotes, six characters; substr(1, 4) leaves a\"b, the form
  // to look for in session files or request bodies.
  std::string d = Json(text).dump();
  return d.substr(1, d.size() - 2);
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
  // call passes an empty object by default, so a GET usually arrives here with a body; the method
  // test keeps send_body off for it. Pass nullopt to leave the body out of other methods.
  c.send_body = body.has_value() && method != "GET";
  auto r = test_client::request(c);
  if (expect) {
    EXPECT_EQ(r.status, expect) << method << " " << path << ": " << r.body << r.error;
  }
  return r;
}

ManagerWithFakeTest::Json ManagerWithFakeTest::call(const std::string& method, const std::string& path, const Json& body) {
  // send runs with its default expectation here, so a status other than 200 fails the test even
  // when the body parses.
  auto j = core::json::parse(send(method, path, body).body);
  return j ? *j : Json();
}

bool ManagerWithFakeTest::session_idle(const std::string& session_id) {
  for (const auto& s : call("GET", "/api/sessions"))
    if (s.value("id", "") == session_id) return s.value("state", "") == "idle";
  // An id that is not in the list counts as not idle.
  return false;
}

void ManagerWithFakeTest::say(const std::string& session_id, const std::string& text) {
  // Counted before the POST: the session may still read idle before the turn begins, so idleness
  // alone would end the wait too early. With 3 earlier requests the wait needs a fourth as well as
  // the idle state.
  const size_t before = fake_.requests().size();
  call("POST", "/api/chat", Json{{"session_id", session_id}, {"content", text}, {"model_id", "fake-model"}});
  if (!eventually([&] { return fake_.requests().size() > before && session_idle(session_id); }))
    ADD_FAILURE() << "the turn of \"" << text << "\" never ended";
}

bool ManagerWithFakeTest::is_agent_step(const testing_support::RecordedRequest& r) {
  // This matches the raw body text, so it depends on JSON without spaces and on "Observation:"
  // being the first stop sequence.
  return r.stream && r.body.find("\"stop\":[\"Observation:\"") != std::string::npos;
}

void ManagerWithFakeTest::script_steps(std::vector<testing_support::FakeReply> replies,
                                       testing_support::FakeReply last) {
  {
    std::lock_guard g(steps_mu_);
    // Replaces what an earlier script left over instead of adding to it.
    steps_.assign(replies.begin(), replies.end());
  }
  fake_.on_request([this, last = std::move(last)](
                       const testing_support::RecordedRequest& r) -> std::optional<testing_support::FakeReply> {
    if (!is_agent_step(r)) return testing_support::FakeReply::text("CONTINUE");
    std::lock_guard g(steps_mu_);
    // With replies A and B, four steps get A, B, last, last; requests that are not steps take
    // nothing from the queue.
    if (steps_.empty()) return last;
    testing_support::FakeReply next = steps_.front();
    steps_.pop_front();
    return next;
  });
}

void ManagerWithFakeTest::script_streamed(testing_support::FakeReply first, testing_support::FakeReply rest) {
  // Shared by pointer because an atomic cannot be copied while the handler must be copyable;
  // copies of the handler then keep one count.
  auto streams = std::make_shared<std::atomic<int>>(0);
  fake_.on_request([streams, first = std::move(first), rest = std::move(rest)](
                       const testing_support::RecordedRequest& r) -> std::optional<testing_support::FakeReply> {
    if (!r.stream) return testing_support::FakeReply::text("CONTINUE");
    if ((*streams)++ == 0) return first;
    return rest;
  });
}
