// A real `tolvane manager` on a free port whose only model provider is a loopback fake,
// with the calls the end-to-end tests share: JSON requests, waiting for a turn to end,
// and polling for a condition.
#pragma once

#include <memory>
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

  testing_support::FakeProvider fake_;
  std::unique_ptr<core::process::Child> manager_;
};
