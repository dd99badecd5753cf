/*
 * Runs the session API's real HTTP server inside the test process and talks to it over loopback
 * sockets, as an outside client would. SetUp builds the state and serves it on a background
 * thread; call and open_events reach that server through its port, while make_session and
 * add_message skip HTTP and write to the same store. One manual clock drives both the event
 * streams and the pending questions, so advance moves them together. RunningTurnDouble works on
 * the abort flags and session records that the server also uses.
 */
#include "session_fixture.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/http/routes.hpp"
#include "questions/pending_questions.hpp"

namespace session_tests {

void SessionApiTest::SetUp() {
  testing_support::DataDirTest::SetUp();
  app_ = app_state::AppState::new_in_dir(dir());
  st_ = api::ApiState::make(app_);
  // The manual clock goes in before the server starts, so no stream can begin on another one.
  st_.streams->clock = clock_;
  st_.questions = std::make_shared<questions::PendingQuestions>(clock_);
  api::ServeConfig cfg;
  cfg.port = 0;
  // The capture ends before the assertion below, so a failure message still reaches the terminal.
  testing::internal::CaptureStdout();
  auto s = api::start_server(st_, cfg);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().message;
  server_ = std::move(*s);
  thread_ = std::thread([this] { (void)server_->serve(); });
}

void SessionApiTest::TearDown() {
  // Stopping first lets serve return so that join can finish, and the server is destroyed only
  // after its thread has ended. The guards cover a SetUp that failed early.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  testing_support::DataDirTest::TearDown();
}

std::string SessionApiTest::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

JsonReply SessionApiTest::call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                               const std::string& content_type) {
  test_client::Call c;
  c.method = method;
  c.url = url(path);
  if (body) {
    c.send_body = true;
    // A JSON string goes out as its bare characters, which lets a test post malformed text; other
    // values are serialised.
    c.body = body->is_string() ? body->get<std::string>() : core::json::dump_compact(*body);
    if (!content_type.empty()) c.headers.push_back("Content-Type: " + content_type);
  }
  auto r = test_client::request(c);
  JsonReply out;
  out.status = r.status;
  out.body = r.body;
  out.content_type = r.header("content-type");
  out.json = Json::parse(r.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

std::unique_ptr<FrameReader> SessionApiTest::open_events(const std::string& path, std::string* head) {
  std::string h;
  int fd = test_client::open_stream(server_->port(), path, &h);
  if (fd < 0) return nullptr;
  auto end = h.find("\r\n\r\n");
  if (head) *head = h.substr(0, end + 4);
  std::string lower = h;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Bytes that arrived behind the head go to the reader, or the first frame could be lost.
  return std::make_unique<FrameReader>(fd, lower.find("transfer-encoding: chunked") != std::string::npos,
                                       h.substr(end + 4));
}

void SessionApiTest::advance(std::chrono::seconds d, size_t waiters) {
  // Advancing before a loop waits could move the time too early for it to notice. After 2000 tries
  // the clock advances anyway.
  for (int i = 0; i < 2000 && clock_->waiters() < waiters; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock_->advance(d);
}

std::string SessionApiTest::make_session(const std::string& title) {
  return app_->sessions.with([&](stores::sessions::SessionStore& s) { return s.create_session(title, "", "").id; });
}

std::string SessionApiTest::add_message(const std::string& sid, const std::string& role, const std::string& content,
                                        std::vector<Json> parts) {
  return app_->sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.add_message(sid, role, content, std::move(parts)).id; });
}

RunningTurnDouble::RunningTurnDouble(const api::ApiState& st, std::string session_id)
    : st_(st), sid_(std::move(session_id)) {
  {
    // Registered before the state reads "working", so whoever sees that state finds a flag to
    // raise.
    std::lock_guard g(st_.aborts->mu);
    st_.aborts->flags[sid_] = flag_;
  }
  st_.app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(sid_, {{"state", Json("working")}}); });
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!flag_->load() && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ended by the destructor, not by the flag: the map entry and the state stay as they are.
    if (!flag_->load()) return;
    {
      std::lock_guard g(st_.aborts->mu);
      auto it = st_.aborts->flags.find(sid_);
      // A later turn may have put its own flag under this session, and that one must stay.
      if (it != st_.aborts->flags.end() && it->second == flag_) st_.aborts->flags.erase(it);
    }
    st_.app->sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(sid_, {{"state", Json("idle")}}); });
    // Set last, so a true result from wait_stopped means that the entry is handled and the session
    // is idle.
    stopped_ = true;
  });
}

// Only asks for the stop; the join comes from the jthread member, which is declared last and so is
// destroyed before the flag and state its loop uses.
RunningTurnDouble::~RunningTurnDouble() { thread_.request_stop(); }

bool RunningTurnDouble::wait_stopped(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopped_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stopped_;
}

}  // namespace session_tests
