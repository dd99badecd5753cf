// The media and image-generation tools in a real turn: `tolvane manager` on a free port, the
// fake provider calling the tool, a loopback speech gateway, and the stored session read back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "fake_provider.hpp"
#include "fake_speech_gateway.hpp"
#include "http_client.hpp"
#include "process_support.hpp"
#include "session_fixture.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::FakeReply;
namespace fs = std::filesystem;

class MediaToolsE2E : public testing_support::DataDirTest {
 protected:
  void TearDown() override {
    manager_.reset();
    reaper_.kill_all();
    DataDirTest::TearDown();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Json post(const std::string& path, const Json& body) {
    test_client::Call c;
    c.method = "POST";
    c.url = url(path);
    c.headers = {"Content-Type: application/json"};
    c.body = body.dump();
    c.send_body = true;
    auto r = test_client::request(c);
    EXPECT_EQ(r.status, 200) << path << r.body << r.error;
    auto j = core::json::parse(r.body);
    return j.ok() ? *j : Json();
  }

  // The manager with the fake provider: the first streamed step is `calls`, then "done".
  void start(FakeProvider& fake, FakeReply calls, const std::string& gateway = "") {
    auto streams = std::make_shared<std::atomic<int>>(0);
    fake.on_request([streams, calls](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
      if (!r.stream) return FakeReply::text("CONTINUE");
      if ((*streams)++ == 0) return calls;
      return FakeReply::text("done");
    });
    {
      stores::providers::ProviderStore store(dir() / "config");
      auto p = store.create_provider("fake", fake.base_url(), "sk-test");
      store.add_model(p.id, "fake-model", "Fake Model");
      if (!gateway.empty()) store.update_provider(p.id, {{"tools_base_url", Json(gateway)}});
    }
    core::process::Options o;
    o.argv = {TOLVANE_BINARY, "manager", "--port", std::to_string(port_), "--hostname", "127.0.0.1"};
    o.env_set = {{"TOLVANE_DATA_DIR", dir().string()}, {"HOME", dir().string()}};
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Inherit;
    auto child = core::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    manager_.emplace(std::move(child.value()));
    reaper_.add_pid(manager_->pid());
    bool up = false;
    for (int i = 0; i < 1500 && !up; ++i) {
      up = test_client::get(url("/api/health")).status == 200;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up);
  }

  std::unique_ptr<session_tests::FrameReader> open(const std::string& path) {
    std::string head;
    int fd = test_client::open_stream(port_, path, &head);
    EXPECT_GE(fd, 0);
    size_t end = head.find("\r\n\r\n");
    bool chunked = head.find("chunked") != std::string::npos;
    return std::make_unique<session_tests::FrameReader>(fd, chunked, end == std::string::npos ? "" : head.substr(end + 4));
  }

  Json wait_for(session_tests::FrameReader& r, const std::string& type) {
    static const std::regex re("data: (.*)\nevent: (.*)\n(?:id: ([0-9]+)\n)?\n");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = r.next(60000);
      if (!raw) break;
      std::smatch m;
      if (std::regex_match(*raw, m, re) && m[2].str() == type) return Json::parse(m[1].str());
    }
    return Json();
  }

  std::string session_files() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir() / "activity" / "sessions"))
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    return all;
  }

  uint16_t port_ = testing_support::free_port();
  std::optional<core::process::Child> manager_;
  testing_support::Reaper reaper_;
};

// Whether a process whose command line holds `marker` is running.
bool running(const std::string& marker) {
  core::process::Options o;
  o.argv = {"pgrep", "-f", marker};
  auto r = core::process::run(o);
  return r.ok() && r->status.success();
}

TEST_F(MediaToolsE2E, GeneratedImageIsStoredWithTheAssistantMessage) {
  testing_support::FakeSpeechGateway gateway;
  gateway.answer(200, "data: {\"data\":[{\"b64_json\":\"iVBORw0KGgo=\"}]}\n\ndata: [DONE]\n", "text/event-stream");
  FakeProvider fake;
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"g1", "generate_image", R"({"prompt":"a cat","n":4})"});
  start(fake, calls, gateway.base_url());
  if (HasFatalFailure()) return;
  Json session = post("/api/sessions", Json::object());
  const std::string sid = session["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "draw"}, {"model_id", "fake-model"}, {"enabled_memory", false}});
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());
  const std::string files = session_files();
  EXPECT_NE(files.find(R"("url": "data:image/png;base64,iVBORw0KGgo=")"), std::string::npos) << files;
  EXPECT_NE(files.find("Image generated. Shown below."), std::string::npos);
  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0].body, R"({"model":"fake-model","prompt":"a cat","size":null,"n":1})");
}

TEST_F(MediaToolsE2E, StopEndsARunningTranscodeAndItsFfmpeg) {
  const fs::path work = dir() / "work";
  fs::create_directories(work);
  const fs::path input = work / "long.mkv";
  core::process::Options make;
  make.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=5:duration=600",
               "-c:v", "mpeg4", input.string()};
  auto made = core::process::run(make);
  ASSERT_TRUE(made.ok() && made->status.success());
  const std::string out = (work / ("slow-" + std::to_string(port_) + ".mp4")).string();

  FakeProvider fake;
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"t1", "media", Json{{"operation", "transcode"}, {"path", "long.mkv"}, {"output", out},
                                            {"vcodec", "libx264"}, {"extra_args", "-preset veryslow -vf scale=1920:1080"}}
                                           .dump()});
  start(fake, calls);
  if (HasFatalFailure()) return;
  Json session = post("/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open("/api/sessions/" + sid + "/events");
  post("/api/chat", Json{{"session_id", sid}, {"content", "convert"}, {"model_id", "fake-model"}, {"enabled_memory", false}});
  for (int i = 0; i < 3000 && !running(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(running(out));
  const auto stopped_at = std::chrono::steady_clock::now();
  post("/api/sessions/" + sid + "/abort", Json::object());
  while (running(out) && std::chrono::steady_clock::now() - stopped_at < 5s) std::this_thread::sleep_for(10ms);
  // The runner's own test holds it to 300 ms; here the time also covers the stop request's
  // round trip and the pgrep children, which a loaded machine slows.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  EXPECT_FALSE(running(out));
  ASSERT_FALSE(wait_for(*events, "session.idle").is_null());
  // The stopped run records its own answer for the call in place of the tool's text.
  EXPECT_NE(session_files().find(R"("output": "Agent interrupted.")"), std::string::npos) << session_files();
}

}  // namespace
