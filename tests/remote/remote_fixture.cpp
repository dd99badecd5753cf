/*
 * Runs the real API server on loopback over a temporary directory for each test and plays its
 * client. The application state, API state and relay registry are built over that one directory,
 * so a test can act through HTTP and then check the answer, the settings file or the registry
 * itself. A test that reads sent frames must open a session first, because the frames come from
 * the queue created there.
 */
#include "remote_fixture.hpp"

namespace remote_tests {

void RemoteTest::SetUp() {
  testing_support::DataDirTest::SetUp();
  app_ = app_state::AppState::new_in_dir(dir());
  st_ = api::ApiState::make(app_);
  reg_ = bridge_entries::registry(*app_);
  api::ServeConfig cfg;
  // Port 0 lets the system pick a free port; url() asks the server which one it got.
  cfg.port = 0;
  testing::internal::CaptureStdout();
  auto s = api::start_server(st_, cfg);
  (void)testing::internal::GetCapturedStdout();
  // A failed start returns from here with server_ empty, which is why TearDown checks each part
  // before using it.
  ASSERT_TRUE(s.ok()) << s.error().message;
  server_ = std::move(*s);
  server_thread_ = std::thread([this] { (void)server_->serve(); });
}

void RemoteTest::TearDown() {
  if (reg_) reg_->stop_and_join();
  // The join waits for serve() to return, so the stop has to come first.
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
  reg_.reset();
  testing_support::DataDirTest::TearDown();
}

std::string RemoteTest::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

test_client::Reply RemoteTest::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                                    std::vector<std::string> headers) {
  test_client::Call c;
  c.method = method;
  c.url = url(path);
  c.headers = std::move(headers);
  if (body) {
    c.headers.push_back("Content-Type: application/json");
    c.body = body->dump();
    c.send_body = true;
  }
  return test_client::request(c);
}

Json RemoteTest::json_of(const test_client::Reply& r) {
  auto v = core::json::parse(r.body);
  return v.ok() ? *v : Json();
}

std::vector<std::string> RemoteTest::keys(const Json& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, e] : v.items()) out.push_back(k);
  return out;
}

void RemoteTest::write_config(const Json& cfg) {
  testing_support::write_file(bridge_config::config_path(dir()), cfg.dump());
}

Json RemoteTest::read_config() const {
  auto v = core::json::parse(testing_support::read_file(bridge_config::config_path(dir())));
  return v.ok() ? *v : Json();
}

std::shared_ptr<bridge_entries::FrameQueue> RemoteTest::connect_session() {
  // The registry and the fixture share this queue, so what the server writes can be popped here.
  session_ = std::make_shared<bridge_entries::FrameQueue>(size_t{1} << 20, [] {});
  reg_->outbound.set(session_);
  reg_->connected = true;
  return session_;
}

std::vector<Json> RemoteTest::sent_frames() {
  // Popping empties the queue: a second call returns only frames queued since the first.
  std::vector<Json> out;
  while (auto t = session_->try_pop()) out.push_back(Json::parse(*t));
  return out;
}

}  // namespace remote_tests
