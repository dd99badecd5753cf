// The media and image-generation tools in a real turn: `tolvane manager` on a free port, the
// fake provider calling the tool, a loopback speech gateway, and the stored session read back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/process.hpp"
#include "fake_speech_gateway.hpp"
#include "manager_fixture.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using namespace std::chrono_literals;
using testing_support::FakeReply;
namespace fs = std::filesystem;

class MediaToolsE2E : public ManagerWithFakeTest {
 protected:
  // The manager with the fake provider: the first streamed step is `calls`, then "done". A
  // `gateway` becomes the provider's address for its media services.
  void start(FakeReply calls, const std::string& gateway = "") {
    script_streamed(std::move(calls));
    const std::string id = add_fake_provider();
    if (!gateway.empty()) {
      stores::providers::ProviderStore store(dir() / "config");
      store.update_provider(id, {{"tools_base_url", Json(gateway)}});
    }
    start_manager(false, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  }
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
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"g1", "generate_image", R"({"prompt":"a cat","n":4})"});
  start(calls, gateway.base_url());
  if (HasFatalFailure()) return;
  Json session = call("POST", "/api/sessions", Json::object());
  const std::string sid = session["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "draw"}, {"model_id", "fake-model"}, {"enabled_memory", false}});
  ASSERT_FALSE(wait_for(*events, "session.idle", 60s).is_null());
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

  FakeReply calls = FakeReply::text("");
  calls.with_tool_call({"t1", "media", Json{{"operation", "transcode"}, {"path", "long.mkv"}, {"output", out},
                                            {"vcodec", "libx264"}, {"extra_args", "-preset veryslow -vf scale=1920:1080"}}
                                           .dump()});
  start(calls);
  if (HasFatalFailure()) return;
  Json session = call("POST", "/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "convert"}, {"model_id", "fake-model"}, {"enabled_memory", false}});
  for (int i = 0; i < 3000 && !running(out); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(running(out));
  const auto stopped_at = std::chrono::steady_clock::now();
  call("POST", "/api/sessions/" + sid + "/abort", Json::object());
  while (running(out) && std::chrono::steady_clock::now() - stopped_at < 5s) std::this_thread::sleep_for(10ms);
  // The runner's own test holds it to 300 ms; here the time also covers the stop request's
  // round trip and the pgrep children, which a loaded machine slows.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  EXPECT_FALSE(running(out));
  ASSERT_FALSE(wait_for(*events, "session.idle", 60s).is_null());
  // The stopped run records its own answer for the call in place of the tool's text.
  EXPECT_NE(session_files().find(R"("output": "Agent interrupted.")"), std::string::npos) << session_files();
}

}  // namespace
