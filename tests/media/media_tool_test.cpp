// The media tool on real ffmpeg: every operation on a small video made for the test, its
// usage answers, the guard and the stop flag, and the code road's argument reading.
#include <fstream>
#include <random>

#include "agent/dispatch/builtin_tools.hpp"
#include "agent/host/host_functions.hpp"
#include "guard/guard.hpp"
#include "media_fixture.hpp"
#include "tools/tools.hpp"

namespace media_test {
namespace {

using tools::MediaArgs;

// The test methods call the tool through one of two handles, both rooted in the temporary folder
// of the base fixture.
class MediaTool : public MediaFolder {
 protected:
  tools::Tools handle() const { return tools::Tools(tools::ToolContext{root, std::nullopt}, nullptr, nullptr, "s1", "m1"); }
  // The same handle with a guard and the Deny policy added, so a different answer from the two
  // comes from these alone. The guard is compiled from an empty JSON object and a home folder that
  // should not exist.
  tools::Tools denying() const {
    tools::Tools t = handle();
    t.guard = std::make_shared<const guard::Guard>(guard::Guard::compile_from_json("{}", "/nonexistent-home", std::nullopt));
    t.policy = guard::Policy::Deny;
    return t;
  }
  // Fills in `path` alone; a test then sets just the fields it is about, and the others stay at
  // their defaults.
  static MediaArgs at(std::string path) {
    MediaArgs a;
    a.path = std::move(path);
    return a;
  }
};

// f.mp4 is plain text, so a case that got as far as ffmpeg would answer with ffmpeg's complaint
// instead of the exact usage line. Aliases answer under the main name: `cut` as clip, `convert`
// and `change_format` as transcode, `screenshots` as extract_frames. Operation names are case
// sensitive, which is why "Probe" is unknown.
TEST_F(MediaTool, UsageAnswersComeBeforeAnyWork) {
  testing_support::write_file(root / "f.mp4", "not media");
  auto t = handle();
  struct Case {
    const char* op;
    MediaArgs args;
    std::string answer;
  };
  MediaArgs none;
  // A path of blanks counts as missing, yet a path with a leading blank is kept as written: "
  // f.mp4" is looked up with its space and not found, although f.mp4 exists.
  MediaArgs spaces = at("   ");
  MediaArgs sized = at("f.mp4");
  // Zero is not the same as unset: without any size the tool asks for one, while 0 is rejected as
  // out of range.
  sized.width = 0;
  sized.height = 0;
  const std::string ops = ". Use probe | extract_audio | thumbnail | extract_frames | resize | transcode | clip";
  for (const Case& c : std::vector<Case>{
           {"Probe", at("f.mp4"), "Unknown media operation \"Probe\"" + ops},
           {"", at("f.mp4"), "Unknown media operation \"\"" + ops},
           {"probe", none, "media probe: `path` is required"},
           {"cut", spaces, "media clip: `path` is required"},
           {"convert", none, "media transcode: `path` is required"},
           {"screenshots", none, "media extract_frames: `path` is required"},
           {"thumbnail", at(" f.mp4"), "File not found:  f.mp4"},
           {"resize", at("f.mp4"), "media resize: provide `width` and/or `height`"},
           {"resize", sized, "media resize: width/height must be > 0"},
           {"change_format", at("f.mp4"),
            "media transcode: `output` is required (destination path with desired extension)"},
       }) {
    EXPECT_EQ(t.media(c.op, c.args), c.answer) << c.op;
  }
}

TEST_F(MediaTool, StopFlagAndGuardRefuseBeforeFfmpegStarts) {
  testing_support::write_file(root / "f.mp4", "x");
  // A fake ffmpeg that leaves a mark when it runs.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "touch \"$0.ran\"").string());
  // The fake's mark is ff.ran in the test folder, since the script appends ".ran" to its own path.
  // The flag is already set before the first call, so no operation should get as far as starting
  // it.
  auto t = handle();
  t.interrupt = std::make_shared<std::atomic<bool>>(true);
  for (const char* op : {"extract_audio", "thumbnail", "resize", "clip", "frames"}) {
    MediaArgs a = at("f.mp4");
    // Width is needed by resize, which would otherwise give its usage answer before reaching the
    // stop flag. The output lies in a folder that does not exist yet, for the check after the
    // loop.
    a.width = 10;
    a.output = "o/out.mp4";
    EXPECT_EQ(t.media(op, a), "Error: run aborted — the user stopped the session.") << op;
  }
  // The stop flag is looked at before the output's parent folder is created, so a stopped call
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(root / "o"));

  // An input named in the extra arguments is judged like `path`.
  auto d = denying();
  MediaArgs a = at("f.mp4");
  a.output = "out.mkv";
  a.extra_args = "-map 0 -i /etc/hostname";
  EXPECT_TRUE(d.media("transcode", a).starts_with("⛔ the guard refused reading \"/etc/hostname\"")) << d.media("transcode", a);
  EXPECT_TRUE(d.media("clip", a).starts_with("⛔ the guard refused reading \"/etc/hostname\""));
  EXPECT_TRUE(d.media("probe", at("/etc/hostname")).starts_with("⛔ the guard refused reading \"/etc/hostname\""));
  MediaArgs out = at("f.mp4");
  // Outputs are judged too, as writes, even where the input lies inside the workspace.
  out.output = "/tmp/elsewhere.m4a";
  EXPECT_TRUE(d.media("extract_audio", out).starts_with("⛔ the guard refused writing \"/tmp/elsewhere.m4a\""));
  // Covers both the stopped and the refused calls above. It has to stand before the transcode
  // below, which does start the fake and leaves the mark.
  EXPECT_FALSE(fs::exists(root / "ff.ran"));
  // Inside the workspace the same call runs.
  a.extra_args = "-map 0";
  // The fake prints nothing and writes no out.mkv, yet the answer reports success: for a transcode
  // a zero exit status is enough. With an empty log the answer ends right after the path's line
  // break.
  EXPECT_EQ(d.media("transcode", a), "Transcoded: f.mp4 -> " + (root / "out.mkv").string() + "\n");
  EXPECT_TRUE(fs::exists(root / "ff.ran"));
}

// Results are checked by reading the produced files back with ffprobe, not just by the tool's
// answer, so a wrong codec under the right extension is noticed.
TEST_F(MediaTool, ProbeExtractAudioThumbnailAndResizeOnARealVideo) {
  make_video();
  auto t = handle();
  const std::string probed = t.media("probe", at("clip.mp4"));
  EXPECT_NE(probed.find("stream #0: video / h264 640x480"), std::string::npos) << probed;
  EXPECT_NE(probed.find("\n\nJSON:\n{\n  \"streams\""), std::string::npos);
  // The probe answer is bounded: the JSON can be long, and the whole text may exceed 8000 bytes by
  // no more than 20.
  EXPECT_TRUE(probed.size() <= 8000 + 20);

  struct Audio {
    std::optional<std::string> format;
    const char* file;
    const char* codec;
  };
  // No format at all means mp3. "FLAC " is trimmed and its case ignored. Blanks are a format that
  // trims to nothing, and an empty name falls to AAC in m4a, not to the mp3 default.
  for (const Audio& c : std::vector<Audio>{{std::nullopt, "clip.mp3", "mp3"}, {"FLAC ", "clip.flac", "flac"},
                                           {"  ", "clip.m4a", "aac"}}) {
    MediaArgs a = at("clip.mp4");
    a.format = c.format;
    const std::string answer = t.media("extract_audio", a);
    EXPECT_TRUE(answer.starts_with("Audio extracted: clip.mp4 -> " + (root / c.file).string())) << answer;
    EXPECT_EQ(probe_field(root / c.file, "a:0", "codec_name"), c.codec);
    EXPECT_EQ(probe_field(root / c.file, "v", "codec_name"), "");  // no video
  }

  MediaArgs thumb = at("clip.mp4");
  // The timestamp is trimmed, so the answer shows "@ 2" without the blanks.
  thumb.timestamp = " 2 ";
  const std::string shot = t.media("thumbnail", thumb);
  const fs::path jpg = root / "clip-thumb.jpg";
  EXPECT_TRUE(shot.starts_with("Thumbnail saved: clip.mp4 @ 2 -> " + jpg.string() + "\n")) << shot;
  // The size reported is that of the file on disk, not of the longer base64 text that is attached.
  EXPECT_TRUE(shot.ends_with("\nImage attached for vision: " + jpg.string() + " (" +
                             std::to_string(fs::file_size(jpg)) + " bytes)"))
      << shot;
  auto [ok, identified] = run({"identify", jpg.string()});
  EXPECT_TRUE(ok && identified.find("JPEG 640x480") != std::string::npos) << identified;
  // The picture is not in the answer's text; it waits in the handle as a pair of label and data
  // URL until it is taken. JPEG files begin with the bytes FF D8 FF, which read "/9j/" in base64.
  auto images = t.take_pending_images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].first, "media_thumbnail");
  EXPECT_TRUE(images[0].second.starts_with("data:image/jpeg;base64,/9j/"));

  MediaArgs r = at("clip.mp4");
  // With only a height given, the missing width shows as 0 in the file name and the answer, and
  // ffmpeg keeps the proportions: 640 x 240 / 480 = 320.
  r.height = 240;
  const std::string resized = t.media("resize", r);
  EXPECT_TRUE(resized.starts_with("Resized: clip.mp4 -> " + (root / "clip-0x240.mp4").string() + " (0x240)\n"))
      << resized;
  EXPECT_EQ(probe_field(root / "clip-0x240.mp4", "v:0", "width"), "320");
}

TEST_F(MediaTool, TranscodeAndClipByCopyByReencodingAndTheCopyHint) {
  make_video("v.mp4", 3);
  auto t = handle();
  MediaArgs tr = at("v.mp4");
  // The test does not create `out`; the tool has to make the folder before ffmpeg can write there.
  tr.output = "out/v.mkv";
  tr.vcodec = " mpeg4 ";
  tr.acodec = "libopus";
  // Extra arguments are split at runs of blanks and tabs, so this becomes four arguments: -q:v, 5,
  // -ac, 1. A split at single blanks would pass empty arguments to ffmpeg.
  tr.extra_args = " -q:v  5\t-ac 1 ";
  const std::string transcoded = t.media("transcode", tr);
  EXPECT_TRUE(transcoded.starts_with("Transcoded: v.mp4 -> " + (root / "out/v.mkv").string() + "\n")) << transcoded;
  EXPECT_EQ(probe_field(root / "out/v.mkv", "v:0", "codec_name"), "mpeg4");
  EXPECT_EQ(probe_field(root / "out/v.mkv", "a:0", "channels"), "1");

  MediaArgs copy = at("v.mp4");
  copy.start = "1";
  // Unlike the thumbnail's timestamp, the duration is echoed as given, blank included, which is
  // why the answer reads "duration= 2".
  copy.duration = " 2";
  const std::string copied = t.media("trim", copy);
  EXPECT_TRUE(copied.starts_with("Clipped: v.mp4 (start=1, duration= 2) -> " + (root / "v-clip.mp4").string() + "\n"))
      << copied;
  EXPECT_EQ(probe_field(root / "v-clip.mp4", "v:0", "codec_name"), "h264");

  // Without start and duration the clip covers the whole input and the answer says start=0 and
  // duration=end. The codecs come from the extra arguments, in place of the stream copy used when
  // none are named.
  MediaArgs whole = at("v.mp4");
  whole.output = "whole.mp4";
  whole.extra_args = "-c:v libx264 -preset ultrafast -c:a aac";
  const std::string reencoded = t.media("clip", whole);
  EXPECT_TRUE(reencoded.starts_with("Clipped: v.mp4 (start=0, duration=end) -> ")) << reencoded;
  EXPECT_EQ(probe_field(root / "whole.mp4", "a:0", "codec_name"), "aac");

  // H.264 cannot be copied into WebM.
  MediaArgs bad = at("v.mp4");
  bad.output = "bad.webm";
  // The answer has three parts: what was tried, the runner's own error, and a hint naming codecs
  // that work when re-encoding. The exit number is left open in the check.
  const std::string failed = t.media("clip", bad);
  EXPECT_TRUE(failed.starts_with("clip with -c copy failed (try re-encoding): ffmpeg exited with exit status: ")) << failed;
  EXPECT_TRUE(failed.ends_with("\nHint: pass extra_args=\"-c:v libx264 -c:a aac\" to re-encode the segment"));
}

// Frames are first written to a folder at some rate, then at most `max_frames` of them are
// attached. The video lasts 10 seconds, so the expected count is the rate times 10 unless the cap
// is smaller. The defaults give 0.5 a second and so 5 frames.
TEST_F(MediaTool, ExtractFramesRateCapSelectionAndFolder) {
  make_video();
  auto t = handle();
  struct Case {
    // The rate can be given as `fps` or as seconds between frames. Where both are set, fps wins: 1
    // and 5 give 10 frames, while the interval alone would give 2. An interval of 0.1 is raised to
    // 0.2, so 5 a second and 50 frames.
    std::optional<double> fps, interval;
    // A cap of 0 acts as 1, since the case with 0 still expects one frame. Its rate is then 2 x 1
    // / 10 = 0.2 a second.
    std::optional<uint32_t> cap;
    std::optional<std::string> output;
    std::string head;   // start of the answer
    size_t picked;
  };
  const fs::path def = root / "clip_frames";
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            "Extracted 5 frames (fps=0.500, interval≈2.00s, scale=original) -> " + def.string(), 5},
           // 30 a second over 10 s would write 300 files for one frame: the rate comes down to
           // twice the cap over the whole video.
           {100, std::nullopt, 0, "f100", "Extracted 1 frames (fps=0.200, interval≈5.00s", 1},
           {std::nullopt, 0.1, 500, "i01/x.png", "Extracted 50 frames (fps=5.000, interval≈0.20s", 50},
           {1, 5, std::nullopt, "both.JPG", "Extracted 10 frames (fps=1.000, interval≈1.00s", 10},
       }) {
    MediaArgs a = at("clip.mp4");
    a.fps = c.fps;
    a.interval = c.interval;
    a.max_frames = c.cap;
    a.output = c.output;
    const std::string answer = t.media("extract_frames", a);
    EXPECT_TRUE(answer.starts_with(c.head)) << answer;
    const std::string n = std::to_string(c.picked);
    EXPECT_NE(answer.find("\n" + n + " frame(s) attached as vision images for this turn (" + n + " pushed, "),
              std::string::npos)
        << answer;
    // Taking the images must also empty the list, because the same handle serves the next case,
    // which again expects exactly its own number.
    EXPECT_EQ(t.take_pending_images().size(), c.picked);
  }
  // A ".png" output names a file: the frames go beside it. Upper case names a folder.
  EXPECT_TRUE(fs::exists(root / "i01" / "frame_0050.jpg"));
  EXPECT_TRUE(fs::is_directory(root / "both.JPG"));
  EXPECT_NE(t.media("frames", at("clip.mp4")).find("scale=original"), std::string::npos);

  // 10 a second asked, cap 20: ffmpeg writes 40 frames (4 a second) and every second one
  // is taken, from the first.
  MediaArgs hundred = at("clip.mp4");
  hundred.fps = 10;
  hundred.scale = 160;
  hundred.output = "h";
  const std::string answer = t.media("frames", hundred);
  std::string files;
  // Builds the expected list: i runs 0, 2, ... 38, giving frame_0001, frame_0003, up to
  // frame_0039, twenty names. ffmpeg counts from 1, and the prefix changes from three zeros to two
  // once the number has two digits.
  for (int i = 0; i < 40; i += 2) files += (i ? "\n" : "") + (root / "h" / ("frame_" + std::string(i + 1 < 10 ? "000" : "00") + std::to_string(i + 1) + ".jpg")).string();
  EXPECT_NE(answer.find("(fps=4.000, interval≈0.25s, scale=160) -> " + (root / "h").string() + "\nFiles:\n" + files +
                        "\n20 frame(s)"),
            std::string::npos)
      << answer;
  // Picking does not delete: the 20 frames that were passed over stay on disk beside the chosen
  // ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "h"), fs::directory_iterator()), 40);
  // `scale` is the width of the frames in pixels.
  EXPECT_EQ(probe_field(root / "h" / "frame_0001.jpg", "v:0", "width"), "160");
  EXPECT_EQ(t.take_pending_images().front().first, "media_extract_frames");
}

TEST_F(MediaTool, AttachingStopsOnceEightMebibytesArePassed) {
  make_video("v.mp4", 4);
  // Leftover frames from an earlier run are listed too; these are large.
  fs::create_directories(root / "big");
  // A fixed seed gives the same bytes on every run. Each blob is 2 << 20 bytes, that is 2 MiB.
  std::mt19937 rng(7);
  std::string blob(2 << 20, '\0');
  for (auto& ch : blob) ch = static_cast<char>(rng());
  // The "x" sorts after the digits, so these files come behind the real frame_0001.jpg and
  // frame_0002.jpg.
  for (int i = 0; i < 6; ++i) testing_support::write_file(root / "big" / ("frame_x" + std::to_string(i) + ".png"), blob);
  auto t = handle();
  MediaArgs a = at("v.mp4");
  a.output = "big";
  // The cap lies well above the eight files (4 s x 0.5 a second = 2 real frames, plus 6 large
  // ones), so the byte limit is what stops the attaching, not the count.
  a.max_frames = 60;
  const std::string answer = t.media("frames", a);
  // Two small real frames, then the large ones until the sum passes 8 MiB: the fourth crosses it.
  EXPECT_TRUE(answer.starts_with("Extracted 8 frames")) << answer;
  auto images = t.take_pending_images();
  // After three large images the sum is 6 MiB and a little, so a fourth is still taken and brings
  // it past 8 MiB; the last two are left out. That makes 2 + 4 = 6, although the head of the
  // answer says 8.
  ASSERT_EQ(images.size(), 6u);
  // The blob is random data, so the image/png type can only come from the file's extension.
  EXPECT_TRUE(images.back().second.starts_with("data:image/png;base64,"));
  // The total counts raw file sizes, before base64 makes them a third longer.
  const uint64_t bytes = fs::file_size(root / "big" / "frame_0001.jpg") + fs::file_size(root / "big" / "frame_0002.jpg") +
                         4 * blob.size();
  EXPECT_NE(answer.find("\n6 frame(s) attached as vision images for this turn (6 pushed, " + std::to_string(bytes) +
                        " bytes)"),
            std::string::npos)
      << answer;
}

TEST_F(MediaTool, CodeRoadReadsArgumentsByKind) {
  using executor::value::Value;
  using agent::host::host_call_args;
  testing_support::write_file(root / "f.mp4", "x");
  auto t = handle();
  // Takes the whole road: positional and keyword values become one JSON object, which the
  // dispatcher reads and runs. The `json` helper below stops after the first half, to look at the
  // object itself.
  auto answer = [&](std::vector<Value> pos, executor::exec::KwArgs kw) {
    auto args = host_call_args("media", pos, kw);
    EXPECT_TRUE(args.ok());
    return agent::dispatch::run_builtin(t, "media", *args, {}).text;
  };
  auto json = [&](std::vector<Value> pos, executor::exec::KwArgs kw) { return host_call_args("media", pos, kw).value(); };

  // The first positional value is the operation, over a keyword; the next ones are the
  // parameters in the order the signature shows them (path, output, ...).
  EXPECT_EQ(answer({Value::str("resize")}, {{"operation", Value::str("probe")}, {"path", Value::str("f.mp4")}}),
            "media resize: provide `width` and/or `height`");
  EXPECT_EQ(json({Value::str("thumbnail"), Value::str("f.mp4"), Value::str("t.png")}, {}),
            (core::json::Json{{"path", "f.mp4"}, {"output", "t.png"}, {"operation", "thumbnail"}}));
  EXPECT_EQ(answer({Value::str("thumbnail")}, {}), "media thumbnail: `path` is required");
  // A number is no text, so the operation counts as absent and is reported as an empty name, not
  // as "3".
  EXPECT_EQ(answer({}, {{"operation", Value::integer(3)}, {"path", Value::str("f.mp4")}}),
            "Unknown media operation \"\". Use probe | extract_audio | thumbnail | extract_frames | resize | transcode | "
            "clip");
  // Numbers where texts belong, reals and negatives where counts belong count as absent;
  // counts keep their low 32 bits.
  auto j = json({Value::str("frames")}, {{"max_frames", Value::floating(20.0)}, {"scale", Value::integer(-1)},
                                         {"width", Value::integer((int64_t{1} << 32) + 7)}, {"fps", Value::integer(2)}});
  // The value was 2^32 + 7, and its low 32 bits are 7.
  EXPECT_EQ(j["width"], 7u);
  // The negative is still in the JSON; it is dropped later, when the tool's arguments are read
  // from it, as the max_frames case at the end shows.
  EXPECT_EQ(j["scale"], -1);
  // The fake writes its last argument, as a thumbnail must exist to count.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "for a; do last=$a; done; echo x > \"$last\"; echo \"$@\" >&2").string());
  // The integer timestamp is ignored, so the default 00:00:01 is used. The fake echoes its
  // arguments to standard error, which puts the exact command line into the answer. It writes "x"
  // and a line break, hence 2 bytes.
  EXPECT_EQ(answer({Value::str("thumbnail")}, {{"path", Value::str("f.mp4")}, {"timestamp", Value::integer(5)}}),
            "Thumbnail saved: f.mp4 @ 00:00:01 -> " + (root / "f-thumb.jpg").string() + "\n-y -ss 00:00:01 -i " +
                (root / "f.mp4").string() + " -vframes 1 -qscale:v 2 " + (root / "f-thumb.jpg").string() +
                "\n\nImage attached for vision: " + (root / "f-thumb.jpg").string() + " (2 bytes)");
  // The real-number duration counts as absent, so the command has no time option and the answer
  // says "end". Extra arguments go after `-c copy` and before the output, which has to stay last.
  EXPECT_EQ(answer({Value::str("clip")}, {{"path", Value::str("f.mp4")}, {"duration", Value::floating(1.5)},
                                          {"extra_args", Value::str("-an")}}),
            "Clipped: f.mp4 (start=0, duration=end) -> " + (root / "f-clip.mp4").string() + "\n-y -i " +
                (root / "f.mp4").string() + " -c copy -an " + (root / "f-clip.mp4").string() + "\n");
  // max_frames 20.0 and -1 both leave the default cap of 20 (the fake writes 30 frames).
  ScopedEnv frames_fake("TOLVANE_FFMPEG_PATH",
                        script("ff30", "for a; do last=$a; done; d=$(dirname \"$last\"); "
                                       "for i in $(seq 10 39); do : > \"$d/frame_00$i.jpg\"; done").string());
  // The fake makes frame_0010 to frame_0039, 30 empty files. A cap read as 20 or left at its
  // default both give 20, while a -1 taken as a huge unsigned number would let all 30 through.
  for (Value cap : {Value::floating(20.0), Value::integer(-1)}) {
    const std::string frames = answer({Value::str("frames")}, {{"path", Value::str("f.mp4")}, {"fps", Value::integer(2)},
                                                                {"max_frames", cap}});
    EXPECT_TRUE(frames.starts_with("Extracted 20 frames (fps=2.000, interval≈0.50s, scale=original)")) << frames;
  }
}

}  // namespace
}  // namespace media_test
