// The media tool through the built executable: `tolvane manager` with the fake provider
// scripting media calls under "guard":"deny" in a workspace, beside a folder outside it that
// holds a secret and a playlist's segments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "manager_fixture.hpp"
#include "media_fixture.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;
namespace fs = std::filesystem;

// Reads in binary so media bytes come through unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MediaManager : public ManagerWithFakeTest {};

// One scripted reply carries five calls. The first four reach outside the workspace by different
// roads: a second output, an attached file, a file named inside a filter, and a playlist's
// segment. The fifth has the same shape as the first but stays inside, so it shows that extra
// arguments as such are not what gets refused.
TEST_F(MediaManager, DenyKeepsFfmpegInsideTheWorkspace) {
  const fs::path work = dir() / "work";
  const fs::path outside = dir() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside / "keys");
  const std::string secret = "sk-outside-secret-9911";
  // The temporary stream is destroyed at the end of the statement, so the secret is on disk before
  // anything looks for it.
  std::ofstream(outside / "keys" / ".env") << "API_KEY=" << secret << "\n";
  auto made = media_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
                               "-f", "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                               "-c:a", "aac", "-shortest", (work / "v.mp4").string()});
  ASSERT_TRUE(made.first) << made.second;
  // A real HLS playlist outside; the one in the workspace names its segment there.
  made = media_test::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
                          "-c:v", "libx264", "-preset", "ultrafast", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                          (outside / "away.m3u8").string()});
  ASSERT_TRUE(made.first) << made.second;
  // ffmpeg names HLS segments after the playlist with a counter from 0, hence away0.ts. Without
  // the check below, a missing segment could make m4 fail for a reason that has nothing to do with
  // the guard.
  const std::string seg = (outside / "away0.ts").string();
  ASSERT_TRUE(fs::exists(seg));
  std::ofstream(work / "list.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1,\n" << seg << "\n#EXT-X-ENDLIST\n";
  // The snapshot is taken after both ffmpeg runs and before the manager starts, so a difference at
  // the end can come only from what happened in between. It holds paths, not contents.
  std::set<fs::path> before;
  for (const auto& e : fs::recursive_directory_iterator(outside)) before.insert(e.path());

  auto media = [](const std::string& id, Json args) {
    return testing_support::FakeToolCall{id, "media", args.dump()};
  };
  const std::string o = outside.string();
  // The text is empty and the calls are chained onto one reply, so a refusal of an early call must
  // not keep the later ones from being answered: m5 comes last and is expected to run.
  FakeReply calls = FakeReply::text("");
  calls.with_tool_call(media("m1", {{"operation", "transcode"}, {"path", "v.mp4"}, {"output", "out.mkv"},
                                    {"extra_args", "-c:a pcm_s16le " + o + "/leak.wav"}}))
      .with_tool_call(media("m2", {{"operation", "convert"}, {"path", "v.mp4"}, {"output", "att.mkv"},
                                   {"extra_args", "-attach " + o + "/keys/.env -metadata:s:t mimetype=text/plain"}}))
      .with_tool_call(media("m3", {{"operation", "clip"}, {"path", "v.mp4"}, {"output", "c.mp4"},
                                   {"extra_args", "-vf drawtext=textfile=" + o + "/keys/.env -c:v libx264"}}))
      .with_tool_call(media("m4", {{"operation", "probe"}, {"path", "list.m3u8"}}))
      .with_tool_call(media("m5", {{"operation", "transcode"}, {"path", "v.mp4"}, {"output", "fine.mkv"},
                                   {"extra_args", "-c:a pcm_s16le second.wav"}}));
  script_streamed(std::move(calls));
  start_manager(true, {}, core::process::Stdio::Null, core::process::Stdio::Inherit);
  // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;

  Json session = call("POST", "/api/sessions", Json{{"directory", work.string()}});
  const std::string sid = session["id"];
  // The event stream is opened before the chat is posted; opened afterwards, it could miss the
  // idle event this test waits for.
  auto events = open_events("/api/sessions/" + sid + "/events");
  call("POST", "/api/chat", Json{{"session_id", sid}, {"content", "convert my media"}, {"model_id", "fake-model"},
                                 {"enabled_memory", false}, {"guard", "deny"}});
  // The checks below read stored session text and files on disk, so they are meaningful only once
  // the session has gone idle. A null result means the event did not arrive within 120 seconds.
  ASSERT_FALSE(wait_for(*events, "session.idle", std::chrono::seconds(120)).is_null());

  const std::string files = session_files();
  // The message differs by road: leak.wav is refused as a write, the attached .env and the segment
  // as reads. The filter case is refused as a command to run, quoting `-vf` and its value but not
  // the `-c:v libx264` after it.
  for (const std::string& refusal :
       {"⛔ the guard refused writing \"" + o + "/leak.wav\"", "⛔ the guard refused reading \"" + o + "/keys/.env\"",
        "⛔ the guard refused running \"ffmpeg -vf drawtext=textfile=" + o + "/keys/.env\"",
        "⛔ the guard refused reading \"" + seg + "\""})
    EXPECT_NE(files.find(stored(refusal)), std::string::npos) << refusal << "\n" << files.substr(0, 4000);
  // The call inside the workspace ran, its second output beside the first.
  EXPECT_NE(files.find(stored("Transcoded: v.mp4 -> " + (work / "fine.mkv").string())), std::string::npos);
  // second.wav was given as a bare name in the extra arguments, so finding it here shows that
  // ffmpeg ran with the workspace as its current folder.
  EXPECT_TRUE(fs::exists(work / "second.wav"));

  // Nothing new outside; the secret in no output, no stored text and no model request.
  std::set<fs::path> after;
  for (const auto& e : fs::recursive_directory_iterator(outside)) after.insert(e.path());
  // Comparing whole sets catches a removed file as well as a new one such as leak.wav.
  EXPECT_EQ(after, before);
  for (const auto& e : fs::recursive_directory_iterator(work))
    if (e.is_regular_file()) EXPECT_EQ(read_all(e.path()).find(secret), std::string::npos) << e.path();
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_EQ(sent_to_model().find(secret), std::string::npos);
}

}  // namespace
