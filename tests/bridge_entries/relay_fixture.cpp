/*
 * Builds an application state in a temporary directory and runs one bridge session against a fake
 * relay, all inside the test process. A test writes the config, starts the session on its own
 * thread, and then sends frames and polls the relay's record until the expected one shows up. The
 * session's result passes through a promise, so its end can be awaited with a time limit. Teardown
 * stops the session before the local server and joins both threads before the directory is cleaned
 * up.
 */
#include "relay_fixture.hpp"

#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "core/process.hpp"

namespace relay_tests {

// The text goes in on standard input. The tool prints the digest followed by a file name, so only
// the first 64 characters are kept.
std::string sha256sum(const std::string& text) {
  core::process::Options o;
  o.argv = {"sha256sum"};
  o.in = core::process::Stdio::Pipe;
  core::process::RunLimits l;
  l.input = text;
  auto out = core::process::run(o, l);
  EXPECT_TRUE(out.ok() && out->status.success());
  return out.ok() ? out->out.substr(0, 64) : "";
}

// Routing members already in `request` are overwritten. The counter is shared by the whole
// process, giving r1, r2 and so on, so no id repeats between tests.
Json webhook_frame(Json request, std::string& id) {
  static std::atomic<int> next{0};
  id = "r" + std::to_string(++next);
  request["type"] = "channel.inbound";
  request["transport"] = "webhook";
  request["entry_id"] = "E-api";
  request["request_id"] = id;
  return request;
}

bool is_reply_to(const Json& f, const std::string& id) {
  return f.value("type", "") == "entry.outbound" && f.value("request_id", "") == id;
}

fake_ws::Script assigning_relay() {
  return [](const std::string& text, size_t) -> std::vector<fake_ws::Frame> {
    Json f = Json::parse(text, nullptr, false);
    // Anything but an entry request, malformed text included, gets no answer.
    if (!f.is_object() || f.value("type", "") != "entry.request") return {};
    Json a = Json::object();
    a["type"] = "entry.assigned";
    a["name"] = f.value("name", "");
    // Any name other than "api" is given the stream entry.
    a["entry_id"] = f.value("name", "") == "api" ? "E-api" : "E-stream";
    return {fake_ws::Frame::text(a.dump())};
  };
}

void RelayTest::SetUp() {
  testing_support::DataDirTest::SetUp();
  app_ = app_state::AppState::new_in_dir(dir());
  st_ = api::ApiState::make(app_);
  reg_ = bridge_entries::registry(*app_, clock_);
  result_promise_ = std::promise<bool>();
  session_result_ = result_promise_.get_future();
}

void RelayTest::TearDown() {
  // Stopping comes first, because the session thread uses `*reg_` and must have ended before the
  // registry is released.
  if (reg_) reg_->stop_and_join();
  if (session_.joinable()) session_.join();
  reg_.reset();
  // `serve` occupies its thread until the server is stopped, so joining first would hang.
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  testing_support::DataDirTest::TearDown();
}

void RelayTest::write_config(uint16_t port, Json extra) {
  Json cfg = Json::object();
  cfg["local_port"] = port;
  // Members in `extra` win, even over `local_port`.
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  testing_support::write_file(bridge_config::config_path(dir()), cfg.dump());
}

void RelayTest::start_local_server(std::optional<std::string> password) {
  api::ServeConfig cfg;
  // Port 0 lets the system pick a free port.
  cfg.port = 0;
  cfg.password = std::move(password);
  testing::internal::CaptureStdout();
  auto s = api::start_server(st_, cfg);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message;
  server_ = std::move(*s);
  server_thread_ = std::thread([this] { (void)server_->serve(); });
}

void RelayTest::start_session() {
  // A promise can be fulfilled only once, so a test may start just one session.
  session_ = std::thread([this] { result_promise_.set_value(bridge_entries::run_session(st_, *reg_)); });
}

bool RelayTest::session_ended(std::chrono::milliseconds limit) {
  // This tells only whether the session finished in time, not what it returned.
  return session_result_.wait_for(limit * testing_support::kTimeScale) == std::future_status::ready;
}

std::vector<Json> RelayTest::frames(const fake_ws::FakeWebSocketServer& relay) const {
  std::vector<Json> out;
  for (const auto& t : relay.received()) out.push_back(Json::parse(t, nullptr, false));
  return out;
}

std::optional<Json> RelayTest::wait_frame(const fake_ws::FakeWebSocketServer& relay,
                                          const std::function<bool(const Json&)>& match,
                                          std::chrono::milliseconds limit) const {
  std::optional<Json> found;
  eventually(
      [&] {
        for (const auto& f : frames(relay))
          if (f.is_object() && match(f)) {
            found = f;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

// `f` can run many times and may have side effects, such as emitting events, so it must tolerate
// repetition.
bool RelayTest::eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit * testing_support::kTimeScale;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline catches a condition met during the final sleep, and means `f`
  // runs even with a zero limit.
  return f();
}

}  // namespace relay_tests
