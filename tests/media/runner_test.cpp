// The ffmpeg runner and the toolkit around it, on real ffmpeg and on small fake programs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "media/media.hpp"
#include "media_fixture.hpp"

namespace media_test {
namespace {

using std::chrono::milliseconds;

class Runner : public MediaFolder {};

// Signal 0 is not delivered; the call just tells whether the process exists. A child that has
// ended but was not waited for still exists, so false means killed and reaped as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(Runner, LogComesFromWhicheverStreamsHaveText) {
  struct Case {
    const char* body;
    const char* log;
  };
  // With text on both streams, standard output comes first and a line break joins them: "out\n" +
  // "\n" + "err\n". Byte 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The
  // expected literal is split because "\xBDb" would be read as one longer hex escape.
  for (const Case& c : std::vector<Case>{
           {"echo err >&2", "err\n"},
           {"echo out", "out\n"},
           {"echo out; echo err >&2", "out\n\nerr\n"},
           {"printf 'a\\377b' >&2", "a\xEF\xBF\xBD" "b"},
           // Standard input is at its end at once, not the caller's terminal.
           {"cat; echo eof >&2", "eof\n"},
       }) {
    ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", c.body).string());
    auto r = media::run_ffmpeg({});
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, c.log) << c.body;
  }
}

TEST_F(Runner, ArgumentsArriveOneByOneWithoutAShell) {
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "for a in \"$@\"; do echo \"[$a]\"; done").string());
  // With a shell in between, "a b" would fall into two arguments, the third would run touch, and
  // the semicolon would end the command.
  auto r = media::run_ffmpeg({"-i", "a b", "$(touch x)", ";"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[-i]\n[a b]\n[$(touch x)]\n[;]\n");
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(Runner, MegabytesOnStandardErrorAreReadWhileTheChildRuns) {
  // Six million bytes are far more than a pipe holds. A runner that waited for the exit before
  // reading would block for good: the child could not finish writing, and the runner would not
  // start reading.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "head -c 6000000 /dev/zero | tr '\\0' 'x' >&2; echo done").string());
  auto r = media::run_ffmpeg({}, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // "done\n" is 5 bytes, the joining line break 1, then the 6,000,000 from standard error.
  // Standard output stands first although the child wrote it last.
  EXPECT_EQ(r->size(), 5u + 1 + 6000000);
  EXPECT_TRUE(r->starts_with("done\n\nxxx"));
}

TEST_F(Runner, FailedExitKeepsTheFirst4000CharactersOfTheLog) {
  // The child writes 10,000 characters and exits with 1; the message keeps the start of the log,
  // not its end.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "head -c 10000 /dev/zero | tr '\\0' 'y' >&2; exit 1").string());
  auto r = media::run_ffmpeg({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ffmpeg exited with exit status: 1:\n" + std::string(4000, 'y'));

  // The script kills itself, so there is a signal and no exit status. It wrote nothing, and the
  // message ends after the colon and line break.
  ScopedEnv killed("TOLVANE_FFMPEG_PATH", script("ff2", "kill -9 $$").string());
  r = media::run_ffmpeg({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ffmpeg exited with signal: 9 (SIGKILL):\n");
}

TEST_F(Runner, TimeLimitKillsAndReapsTheChild) {
  // `exec` replaces the shell with sleep under the same process number, so the number in ff.pid is
  // that of the process the runner has to kill. Without it the shell would hold that number and
  // sleep would be its child.
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "echo $$ > \"$0.pid\"; exec sleep 30").string());
  auto r = media::run_ffmpeg({}, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ffmpeg timed out after 1s");
  pid_t pid = std::stoi(testing_support::read_file(root / "ff.pid"));
  EXPECT_FALSE(alive(pid));
}

TEST_F(Runner, StopFlagEndsTheRunWithin300Milliseconds) {
  ScopedEnv env("TOLVANE_FFMPEG_PATH", script("ff", "echo $$ > \"$0.pid\"; exec sleep 30").string());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point set_at;
  // Waits for the child's pid file before setting the flag, so the time measured runs from the
  // request to stop until the return, without the time to start the script. The moment is noted
  // before the flag is set; the other way round, the runner could return before set_at had a
  // value.
  std::jthread setter([&] {
    while (!fs::exists(root / "ff.pid")) std::this_thread::sleep_for(milliseconds(5));
    set_at = std::chrono::steady_clock::now();
    stop->store(true);
  });
  // There is no time limit here, so only the flag can end the run before sleep's 30 seconds are
  // over.
  auto r = media::run_ffmpeg({}, std::nullopt, stop);
  const auto took = std::chrono::steady_clock::now() - set_at;
  setter.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "interrupted");
  EXPECT_LT(took, milliseconds(300));
  EXPECT_FALSE(alive(std::stoi(testing_support::read_file(root / "ff.pid"))));
  EXPECT_TRUE(stop->load());  // only read, never reset

  // Already set: started, then stopped at the first look.
  r = media::run_ffmpeg({}, std::nullopt, stop);
  EXPECT_EQ(r.error().message, "interrupted");
}

TEST_F(Runner, NothingFoundNamesBothPrograms) {
  fs::create_directories(root / "empty");
  // Closes the places a program could come from: PATH holds one empty folder, HOME has no
  // installed copy, and the two variables name a missing file and a folder. A bad variable does
  // not count as found.
  ScopedEnv path("PATH", (root / "empty").string());
  ScopedEnv home("HOME", root.string());
  ScopedEnv ff("TOLVANE_FFMPEG_PATH", (root / "missing").string());
  ScopedEnv fp("TOLVANE_FFPROBE_PATH", root.string());  // a folder is no program
  auto r = media::run_ffmpeg({"-version"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "ffmpeg not found. Install ffmpeg or set TOLVANE_FFMPEG_PATH. (ffmpeg: not found | ffprobe: not found)");
}

// Each step adds a program in a place that ranks higher while the earlier ones stay, so every
// answer also shows which place wins: PATH last, then .tolvane/bin under HOME, then the variable.
TEST_F(Runner, LookupOrderVariableInstalledCopyThenPath) {
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  script("b/ffmpeg", "true");
  // An empty piece and a trailing separator are skipped.
  ScopedEnv path("PATH", (root / "a").string() + "::" + (root / "b").string() + ":");
  ScopedEnv home("HOME", root.string());
  ScopedEnv unset("TOLVANE_FFMPEG_PATH", std::nullopt);
  EXPECT_EQ(media::find_ffmpeg(), root / "b" / "ffmpeg");

  fs::create_directories(root / ".tolvane" / "bin");
  script(".tolvane/bin/ffmpeg", "true");
  EXPECT_EQ(media::find_ffmpeg(), root / ".tolvane" / "bin" / "ffmpeg");

  // The name has a blank inside, and the variable below adds blanks and a line break around it.
  // Trimming must touch the ends alone.
  const fs::path mine = script("my ffmpeg", "true");
  ScopedEnv var("TOLVANE_FFMPEG_PATH", "  " + mine.string() + " \n");
  EXPECT_EQ(media::find_ffmpeg(), mine);
  EXPECT_EQ(media::availability(), "ffmpeg: " + mine.string() + " | ffprobe: not found");

  // A program in the current folder is never taken: it may belong to a cloned project.
  for (const auto& c : media::bundled_candidates("ffmpeg")) EXPECT_TRUE(c.is_absolute()) << c;
}

TEST(AudioCodec, FormatNamesChooseEncoderAndExtension) {
  struct Case {
    const char* format;
    const char* encoder;
    const char* ext;
  };
  // Case is ignored but blanks are not: " mp3" is an unknown name here and gets the fallback, AAC
  // in m4a, as does the empty name. Callers have to trim first, as the media tool does with "FLAC
  // ".
  for (const Case& c : std::vector<Case>{{"mp3", "libmp3lame", "mp3"}, {"MP3", "libmp3lame", "mp3"},
                                         {"Mp3", "libmp3lame", "mp3"}, {" mp3", "aac", "m4a"},
                                         {"m4a", "aac", "m4a"},        {"vorbis", "libvorbis", "ogg"},
                                         {"opus", "libopus", "opus"},  {"flac", "flac", "flac"},
                                         {"wav", "pcm_s16le", "wav"},  {"wma", "wmav2", "wma"},
                                         {"", "aac", "m4a"}}) {
    auto [enc, ext] = media::audio_codec_for_format(c.format);
    EXPECT_STREQ(enc, c.encoder) << c.format;
    EXPECT_STREQ(ext, c.ext) << c.format;
  }
}

class Probe : public MediaFolder {};

TEST_F(Probe, RealFfprobeSummarisesFormatAndStreams) {
  const fs::path video = make_video();
  auto info = media::probe(video);
  ASSERT_TRUE(info.ok()) << info.error().message;
  // The check stops at "10.0" because the remaining digits of the duration depend on how the
  // encoder filled the last frame.
  EXPECT_TRUE(info->summary.starts_with("format: mov,mp4,m4a,3gp,3g2,mj2 | duration: 10.0")) << info->summary;
  EXPECT_NE(info->summary.find("\nstream #0: video / h264 640x480"), std::string::npos) << info->summary;
  EXPECT_NE(info->summary.find("\nstream #1: audio / aac lang=und"), std::string::npos) << info->summary;
  // The JSON is kept whole, with parts the summary does not mention.
  EXPECT_TRUE(info->json.contains("chapters"));
}

TEST_F(Probe, FailingFfprobeFallsBackToFfmpegReading) {
  const fs::path video = make_video("v.mp4", 1);
  // This ffprobe exits with 0 but prints no JSON, so success is judged by whether the output can
  // be parsed, not by the exit status alone.
  ScopedEnv broken("TOLVANE_FFPROBE_PATH", script("ffprobe", "echo not json").string());
  auto info = media::probe(video);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->json["probe_source"], "ffmpeg -i");
  EXPECT_TRUE(info->summary.starts_with("file: " + video.string() + "\nInput #0, mov,mp4")) << info->summary;
  // ffmpeg indents its stream lines; finding "Stream" right after a line break shows that the
  // indentation was taken off.
  EXPECT_NE(info->summary.find("\nStream #0:0"), std::string::npos) << info->summary;

  auto missing = media::probe(root / "nope.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "File not found: " + (root / "nope.mp4").string());

  // Only a (failing) ffprobe: nothing to fall back on.
  fs::create_directories(root / "empty");
  // From here the broken ffprobe is still set through its variable, while PATH and HOME no longer
  // lead to ffmpeg. The message lists ffprobe with its path, since it was found even though its
  // output was of no use.
  ScopedEnv path("PATH", (root / "empty").string());
  ScopedEnv home("HOME", root.string());
  auto alone = media::probe(video);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message, "No ffmpeg/ffprobe found to probe " + video.string() +
                                       ". Install ffmpeg or set TOLVANE_FFMPEG_PATH. (ffmpeg: not found | ffprobe: " +
                                       (root / "ffprobe").string() + ")");
}

}  // namespace
}  // namespace media_test
