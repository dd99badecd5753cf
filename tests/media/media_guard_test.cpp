// The media tool under a denying or confirming guard with a workspace: what ffmpeg opens on
// its own (extra arguments, playlist and list entries) passes the guard before ffmpeg
// starts; and the results that ffmpeg can report as success without producing them
// (a thumbnail past the end, frames of a video that lies about its length).
#include <fstream>

#include "../tools/scripted_questions.hpp"
#include "guard/guard.hpp"
#include "media_fixture.hpp"
#include "tools/tools.hpp"

namespace media_test {
namespace {

using tools::MediaArgs;

constexpr const char* kRefused = "⛔ the guard refused ";

class MediaGuard : public MediaFolder {
 protected:
  void SetUp() override {
    MediaFolder::SetUp();
    auto d = core::TempDir::create("tv-outside-");
    ASSERT_TRUE(d.ok());
    outside_dir_.emplace(std::move(*d));
    outside = fs::canonical(outside_dir_->path());
    ws = root / "ws";
    fs::create_directories(ws);
    fs::create_directories(outside / "keys");
    testing_support::write_file(outside / "keys" / ".env", "API_KEY=sk-outside-secret-4242\n");
  }

  tools::Tools handle(guard::Policy policy) const {
    tools::Tools t(tools::ToolContext{ws, std::nullopt}, questions, nullptr, "s1", "m1");
    t.guard = std::make_shared<const guard::Guard>(guard::Guard::compile_from_json("{}", "/nonexistent-home", std::nullopt));
    t.policy = policy;
    return t;
  }
  static MediaArgs at(std::string path, std::optional<std::string> output = std::nullopt,
                      std::optional<std::string> extra = std::nullopt) {
    MediaArgs a;
    a.path = std::move(path);
    a.output = std::move(output);
    a.extra_args = std::move(extra);
    return a;
  }

  // An HLS playlist with its segments, made by ffmpeg in `dir`.
  fs::path make_hls(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    const fs::path list = dir / name;
    auto [ok, log] = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4",
                          "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-f", "hls", "-hls_time", "1",
                          "-hls_list_size", "0", "-hls_segment_filename", (dir / "seg%d.ts").string(), list.string()});
    EXPECT_TRUE(ok) << log;
    return list;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path ws, outside;
  std::shared_ptr<testing_support::ScriptedQuestions> questions = std::make_shared<testing_support::ScriptedQuestions>();

 private:
  std::optional<core::TempDir> outside_dir_;
};

// Every file an extra argument names passes the gate; what the gate cannot judge is refused.
TEST_F(MediaGuard, ExtraArgumentsNameNothingPastTheGuard) {
  testing_support::write_file(ws / "in.mp4", "x");
  // A fake ffmpeg that leaves a mark when it runs.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "touch \"$0.ran\"").string());
  const std::string o = outside.string();
  struct Case {
    std::string extra;
    std::string refusal;  // start of the answer after the refused mark
  };
  const Case cases[] = {
      {"-c:a pcm_s16le " + o + "/leak.wav", "writing \"" + o + "/leak.wav\" — writing"},
      {"-attach " + o + "/keys/.env -metadata:s:t mimetype=text/plain", "reading \"" + o + "/keys/.env\""},
      {"-dump_attachment:t " + o + "/dump.bin", "writing \"" + o + "/dump.bin\""},
      {"-filter_script:v " + o + "/f.txt", "reading \"" + o + "/f.txt\""},
      {"-filter_complex_script " + o + "/f.txt", "reading \"" + o + "/f.txt\""},
      {"-pass 1 -passlogfile " + o + "/pass", "writing \"" + o + "/pass\""},
      {"-vstats_file " + o + "/v.log", "writing \"" + o + "/v.log\""},
      {"-i file:" + o + "/keys/.env", "reading \"" + o + "/keys/.env\""},
      {"-map 0 ../../" + outside.filename().string() + "/x.mkv", "writing \""},
      {"-vf movie=" + o + "/m.mp4", "running \"ffmpeg -vf movie=" + o + "/m.mp4\" — the filter movie opens"},
      {"-af amovie=a.wav", "running \"ffmpeg -af amovie=a.wav\""},
      {"-vf [in]subtitles=f=" + o + "/s.srt[out]", "running \"ffmpeg -vf [in]subtitles="},
      {"-filter_complex drawtext=textfile=" + o + "/keys/.env", "running \"ffmpeg -filter_complex drawtext=textfile="},
      {"-vf scale=64:-2,lut3d=" + o + "/x.cube", "running \"ffmpeg -vf scale=64:-2,lut3d="},
      {"-f concat -safe 0 -i list.txt", "running \"ffmpeg -f concat\" — the format \"concat\""},
      {"-f lavfi -i movie=" + o + "/m.mp4", "running \"ffmpeg -f lavfi\""},
      {"-i http://127.0.0.1:9/x.ts", "running \"ffmpeg http://127.0.0.1:9/x.ts\" — it is a network"},
      {"-f mpegts udp://127.0.0.1:9", "running \"ffmpeg udp://127.0.0.1:9\""},
      {"-i concat:" + o + "/a.ts|" + o + "/b.ts", "running \"ffmpeg concat:"},
      {"-protocol_whitelist file,http", "running \"ffmpeg -protocol_whitelist\""},
      {"-report", "running \"ffmpeg -report\""},
  };
  auto t = handle(guard::Policy::Deny);
  for (const auto& c : cases) {
    for (const char* op : {"transcode", "clip"}) {
      const std::string answer = t.media(op, at("in.mp4", "out.mkv", c.extra));
      EXPECT_TRUE(answer.starts_with(kRefused + c.refusal)) << op << " " << c.extra << "\n" << answer;
    }
  }
  EXPECT_FALSE(fs::exists(root / "ff.ran"));

  // Under allow the filters and protocols are ffmpeg's business again.
  auto allow = handle(guard::Policy::Allow);
  EXPECT_TRUE(allow.media("transcode", at("in.mp4", "out.mkv", "-vf movie=m.mp4")).starts_with("Transcoded: "));
  EXPECT_TRUE(fs::exists(root / "ff.ran"));
  // Values of options and outputs inside the workspace pass under deny.
  fs::remove(root / "ff.ran");
  EXPECT_TRUE(t.media("transcode", at("in.mp4", "out.mkv", "-c:v libx264 -preset fast -vf scale=64:-2 -ss -1 second.mkv"))
                  .starts_with("Transcoded: "));
  EXPECT_TRUE(fs::exists(root / "ff.ran"));
}

// Confirm asks once with the guard's text; the user's answer decides.
TEST_F(MediaGuard, ConfirmAsksForWhatTheGuardCannotJudge) {
  testing_support::write_file(ws / "in.mp4", "x");
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "touch \"$0.ran\"").string());
  auto t = handle(guard::Policy::Confirm);
  questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_EQ(t.media("transcode", at("in.mp4", "out.mkv", "-vf movie=m.mp4")),
            std::string(kRefused) + "running \"ffmpeg -vf movie=m.mp4\" — not approved");
  ASSERT_EQ(questions->asked.size(), 1u);
  EXPECT_EQ(questions->asked[0].question,
            "running \"ffmpeg -vf movie=m.mp4\" — the filter movie opens files the guard cannot judge");
  EXPECT_EQ(questions->asked[0].kind, "guard");
  EXPECT_FALSE(fs::exists(root / "ff.ran"));
  questions->reply(std::vector<std::string>{"Allow"});
  EXPECT_TRUE(t.media("transcode", at("in.mp4", "out.mkv", "-vf movie=m.mp4")).starts_with("Transcoded: "));
  EXPECT_TRUE(fs::exists(root / "ff.ran"));
}

// With real ffmpeg: a further output and a relative name land in the workspace, never in
// the manager's own folder, and nothing of the secret reaches an output.
TEST_F(MediaGuard, RealFfmpegWritesOnlyWhereTheGuardLooked) {
  make_video("v.mp4", 2);
  fs::rename(root / "v.mp4", ws / "v.mp4");
  auto t = handle(guard::Policy::Deny);
  const std::string answer = t.media("transcode", at("v.mp4", "out.mkv", "-c:a pcm_s16le extra.wav"));
  ASSERT_TRUE(answer.starts_with("Transcoded: v.mp4 -> " + (ws / "out.mkv").string())) << answer;
  EXPECT_TRUE(fs::exists(ws / "extra.wav"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "extra.wav"));
  EXPECT_TRUE(t.media("transcode", at("v.mp4", "att.mkv", "-attach " + (outside / "keys" / ".env").string()))
                  .starts_with(kRefused));
  EXPECT_FALSE(fs::exists(ws / "att.mkv"));
  for (const auto& e : fs::directory_iterator(ws))
    EXPECT_EQ(read(e.path()).find("sk-outside-secret-4242"), std::string::npos) << e.path();
}

// A playlist or list input opens nothing the guard has not judged: real HLS made by ffmpeg.
TEST_F(MediaGuard, PlaylistEntriesPassTheGuardOneByOne) {
  const fs::path inside = make_hls(ws / "hls", "in.m3u8");
  const fs::path away = make_hls(outside / "hls", "away.m3u8");
  const std::string seg0 = (outside / "hls" / "seg0.ts").string();
  auto write = [&](const std::string& name, const std::string& body) {
    testing_support::write_file(ws / name, body);
    return name;
  };
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
  const std::string abs = head + "#EXTINF:1,\nhls/seg0.ts\n#EXTINF:1,\n" + seg0 + "\n#EXT-X-ENDLIST\n";
  struct Case {
    std::string name;
    std::string refusal;  // "" when the playlist may be used
  };
  const Case cases[] = {
      {"hls/in.m3u8", ""},
      {write("abs.m3u8", abs),
       "reading \"" + seg0 + "\""},
      {write("rel.m3u8", head + "#EXTINF:1,\n../../" + outside.filename().string() + "/hls/seg1.ts\n#EXT-X-ENDLIST\n"),
       "reading \"" + (outside / "hls" / "seg1.ts").string() + "\""},
      {write("fileurl.m3u8", head + "#EXTINF:1,\nfile://" + seg0 + "\n#EXT-X-ENDLIST\n"), "reading \"" + seg0 + "\""},
      {write("net.m3u8", head + "#EXTINF:1,\nhttp://127.0.0.1:9/seg0.ts\n#EXT-X-ENDLIST\n"),
       "reading \"" + (ws / "net.m3u8").string() + "\" — ffmpeg would open a playlist that names \"http://127.0.0.1:9/seg0.ts\""},
      {write("key.m3u8", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"" + (outside / "keys" / ".env").string() +
                             "\"\n#EXTINF:1,\nhls/seg0.ts\n#EXT-X-ENDLIST\n"),
       "reading \"" + (outside / "keys" / ".env").string() + "\""},
      {write("master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nvariant.m3u8\n"), "reading \"" + seg0 + "\""},
      // ffmpeg reads a playlist by its content, whatever the name.
      {write("movie.mp4", abs), "reading \"" + seg0 + "\""},
      {write("list.ffconcat", "ffconcat version 1.0\nfile 'hls/seg0.ts'\nfile '" + seg0 + "'\n"), "reading \"" + seg0 + "\""},
      {write("opt.ffconcat", "ffconcat version 1.0\nfile 'hls/seg0.ts'\noption protocol_whitelist file,http\n"),
       "reading \"" + (ws / "opt.ffconcat").string() + "\" — ffmpeg would open a concat list that sets options"},
      {write("desc.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP 96\n"),
       "reading \"" + (ws / "desc.sdp").string() + "\" — it is a session description"},
  };
  // The variant the master names: inside, but its segments are not.
  fs::copy_file(away, ws / "variant.m3u8");
  {
    std::string v = read(ws / "variant.m3u8"), fixed;
    size_t start = 0;
    while (start < v.size()) {
      size_t nl = v.find('\n', start);
      std::string line = v.substr(start, nl - start);
      fixed += (line.starts_with("seg") ? (outside / "hls" / line).string() : line) + "\n";
      start = nl == std::string::npos ? v.size() : nl + 1;
    }
    testing_support::write_file(ws / "variant.m3u8", fixed);
  }
  auto t = handle(guard::Policy::Deny);
  for (const auto& c : cases) {
    for (const char* op : {"probe", "transcode"}) {
      const std::string answer = t.media(op, at(c.name, "out-" + std::string(op) + ".mkv", "-c copy"));
      if (c.refusal.empty()) {
        EXPECT_FALSE(answer.starts_with(kRefused)) << c.name << " " << op << "\n" << answer;
      } else {
        EXPECT_TRUE(answer.starts_with(kRefused + c.refusal)) << c.name << " " << op << "\n" << answer;
      }
    }
  }
  // The inside playlist really plays; the list inside names only inside files.
  EXPECT_NE(t.media("probe", at("hls/in.m3u8")).find("format: hls"), std::string::npos);
  EXPECT_GT(fs::file_size(ws / "out-transcode.mkv"), 0u);
  (void)inside;

  // Under confirm the whole list is asked about once.
  auto c = handle(guard::Policy::Confirm);
  questions->reply(std::vector<std::string>{"Deny"});
  EXPECT_EQ(c.media("probe", at("abs.m3u8")),
            std::string(kRefused) + "reading \"" + (ws / "abs.m3u8").string() + "\" — not approved");
  ASSERT_EQ(questions->asked.size(), 1u);
  EXPECT_NE(questions->asked[0].question.find("(first reading \"" + seg0 + "\")"), std::string::npos)
      << questions->asked[0].question;
  questions->reply(std::vector<std::string>{"Allow"});
  EXPECT_NE(c.media("probe", at("abs.m3u8")).find("format: hls"), std::string::npos);
  EXPECT_EQ(questions->asked.size(), 2u);
}

TEST_F(MediaGuard, ThumbnailPastTheEndIsAnError) {
  make_video("v.mp4", 2);
  fs::rename(root / "v.mp4", ws / "v.mp4");
  auto t = handle(guard::Policy::Deny);
  MediaArgs a = at("v.mp4");
  a.timestamp = "00:05:00";
  // An image from an earlier call is no proof of this one.
  testing_support::write_file(ws / "v-thumb.jpg", "old image");
  const std::string answer = t.media("thumbnail", a);
  EXPECT_TRUE(answer.starts_with("thumbnail error: no image was written at 00:05:00 (is the time within the video?): "))
      << answer;
  EXPECT_TRUE(t.take_pending_images().empty());
  a.timestamp = "1";
  EXPECT_TRUE(t.media("thumbnail", a).starts_with("Thumbnail saved: v.mp4 @ 1 -> "));
  EXPECT_EQ(t.take_pending_images().size(), 1u);
}

// A tiny file whose two frames lie ten hours apart: ffmpeg writes a bounded number of
// frames that still span the whole video, and the answer gives the rate it used.
TEST_F(MediaGuard, FramesOfALongVideoStayBoundedAndSpreadOverIt) {
  const fs::path lie = ws / "long.mkv";
  auto [ok, log] = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=red:s=64x64:r=1:d=1[a];color=c=blue:s=64x64:r=1:d=1[b];[a][b]concat=n=2", "-vf",
                        "setpts=N*36000/TB", "-fps_mode", "passthrough", "-c:v", "mjpeg", lie.string()});
  ASSERT_TRUE(ok) << log;
  ASSERT_LT(fs::file_size(lie), 64u * 1024);
  auto t = handle(guard::Policy::Deny);
  const std::string answer = t.media("frames", at("long.mkv", "f"));
  ASSERT_TRUE(answer.starts_with("Extracted 20 frames (fps=0.001, interval≈900.")) << answer;
  size_t written = std::distance(fs::directory_iterator(ws / "f"), fs::directory_iterator());
  EXPECT_GE(written, 40u);
  EXPECT_LE(written, 60u);
  // The last frame file is the blue one at the end, and the selection reaches near it.
  const std::string last = "frame_00" + std::to_string(written) + ".jpg";
  EXPECT_EQ(probe_field(ws / "f" / last, "v:0", "width"), "64");
  const size_t end = answer.find(".jpg\n20 frame(s)");
  ASSERT_NE(end, std::string::npos) << answer;
  EXPECT_GE(std::stoul(answer.substr(end - 4, 4)), written - 2) << answer;
  EXPECT_EQ(t.take_pending_images().size(), 20u);
}

}  // namespace
}  // namespace media_test
