// A real `tolvane manager` on a free port whose only model provider is a loopback fake,
// with the calls the end-to-end tests share: JSON requests, waiting for a turn to end,
// and polling for a condition.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"

class ManagerWithFakeTest : public BinaryTest {
 protected:
  using Json = core::json::Json;

  // Registers the fake as provider "fake" with the model "fake-model" (unless `with_provider`
  // is false) and starts the manager with HOME in the data directory, plus `env`.
  void start_manager(bool with_provider = true, Env env = {});

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  // One JSON request; `expect` is the status the test expects (0 accepts any).
  test_client::Reply send(const std::string& method, const std::string& path,
                             const std::optional<Json>& body = Json::object(), long expect = 200,
                             std::vector<std::string> headers = {});
  // The same, answering the body parsed (null when it is not JSON).
  Json call(const std::string& method, const std::string& path, const Json& body = Json::object());

  // Sends a message and waits until its turn has ended.
  void say(const std::string& session_id, const std::string& text);
  bool session_idle(const std::string& session_id);

  // Polls `f` every 20 ms for up to ten seconds (scaled under sanitizers).
  template <class F>
  bool eventually(F&& f) {
    for (int i = 0; i < 500 * testing_support::kTimeScale; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether a model request is one of the agent's steps: streamed and carrying the step stop
  // sequences (title, classifier, goal and review calls are not).
  static bool is_agent_step(const testing_support::RecordedRequest& r);

  // The agent's steps take `replies` in order, then `last` for every further step; every other
  // request gets a plain "CONTINUE".
  void script_steps(std::vector<testing_support::FakeReply> replies,
                    testing_support::FakeReply last = testing_support::FakeReply::text("<final>Done.</final>"));

  // Declared before the fake so that its handler never outlives the queue it reads.
  std::mutex steps_mu_;
  std::deque<testing_support::FakeReply> steps_;
  testing_support::FakeProvider fake_;
  std::unique_ptr<core::process::Child> manager_;
};
