// A real `tolvane manager` on a free port whose only model provider is a loopback fake,
// with the calls the end-to-end tests share: JSON requests, event streams, waiting for a turn
// to end, polling for a condition, and the session files and model requests read back.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "binary_util.hpp"
#include "core/json.hpp"
#include "event_stream.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"

class ManagerWithFakeTest : public BinaryTest {
 protected:
  using Json = core::json::Json;

  // Registers the fake as provider "fake" with the model "fake-model"; the provider's id.
  std::string add_fake_provider();

  // Registers the fake (unless `with_provider` is false) and starts the manager with HOME in
  // the data directory, plus `env`; its output goes where `out` and `err` say.
  void start_manager(bool with_provider = true, Env env = {},
                     core::process::Stdio out = core::process::Stdio::Pipe,
                     core::process::Stdio err = core::process::Stdio::Pipe);

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  // One JSON request; `expect` is the status the test expects (0 accepts any).
  test_client::Reply send(const std::string& method, const std::string& path,
                             const std::optional<Json>& body = Json::object(), long expect = 200,
                             std::vector<std::string> headers = {});
  // The same, answering the body parsed (null when it is not JSON).
  Json call(const std::string& method, const std::string& path, const Json& body = Json::object());

  // Opens one of the manager's event streams (expecting it to answer 200).
  std::unique_ptr<testing_support::FrameReader> open_events(const std::string& path);
  // Reads frames until one of `type`; that frame's data, or null when none came in `timeout`.
  Json wait_for(testing_support::FrameReader& r, const std::string& type,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every file of the session store, as one text ("" while there is none).
  std::string session_files() const;
  // The bodies of every request the fake received, as one text.
  std::string sent_to_model() const;
  // A text as it appears inside a JSON string (escapes included, quotes left off).
  static std::string stored(const std::string& text);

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

  // Every streamed model request answers `first` the first time and `rest` after that; every
  // other request gets a plain "CONTINUE".
  void script_streamed(testing_support::FakeReply first,
                       testing_support::FakeReply rest = testing_support::FakeReply::text("done"));

  // Declared before the fake so that its handler never outlives the queue it reads.
  std::mutex steps_mu_;
  std::deque<testing_support::FakeReply> steps_;
  testing_support::FakeProvider fake_;
  std::unique_ptr<core::process::Child> manager_;
};
