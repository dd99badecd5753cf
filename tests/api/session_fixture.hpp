// A real server over a temporary data directory for the session endpoint tests, with a
// manual clock for the event streams, JSON call helpers, a reader of server-sent event
// frames over a raw socket, and a stand-in for a running chat turn.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/http/serve.hpp"
#include "api/state.hpp"
#include "http_client.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "event_stream.hpp"
#include "test_support.hpp"

namespace session_tests {

using core::json::Json;

struct JsonReply {
  long status = 0;
  std::string body;
  std::string content_type;
  Json json;  // null when the body is not JSON
};

using testing_support::FrameReader;

class SessionApiTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string url(const std::string& path) const;
  JsonReply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                 const std::string& content_type = "application/json");
  JsonReply get(const std::string& path) { return call("GET", path); }
  JsonReply post(const std::string& path, const Json& body) { return call("POST", path, body); }
  // Opens an event stream; the reader owns the socket.
  std::unique_ptr<FrameReader> open_events(const std::string& path, std::string* head = nullptr);
  // Advances the manual clock once the stream loops wait on it (`waiters` of them).
  void advance(std::chrono::seconds d, size_t waiters = 1);

  // A session made through the store, with messages added as the turn runner adds them.
  std::string make_session(const std::string& title = "t");
  std::string add_message(const std::string& sid, const std::string& role, const std::string& content,
                          std::vector<Json> parts = {});

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
};

// Stands in for a chat turn that is running: registers a fresh abort flag under the session
// as the turn runner does, marks the session "working", and when the flag is raised stops,
// removes its own flag and sets the session "idle". Tests only.
class RunningTurnDouble {
 public:
  RunningTurnDouble(const api::ApiState& st, std::string session_id);
  ~RunningTurnDouble();
  // Waits (real time, bounded) until the turn has seen its flag and stopped.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::shared_ptr<std::atomic<bool>> flag() const { return flag_; }

 private:
  api::ApiState st_;
  std::string sid_;
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stopped_{false};
  std::jthread thread_;
};

}  // namespace session_tests
