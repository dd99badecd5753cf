// The ffmpeg runner's overhead: a short real transcode (2 s of 320x240 test video to MPEG-4)
// through `media::run_ffmpeg` against the same argument list run directly as a child; the
// time to queue 60 frames for the model with `tools::media::try_push_image`; and re-encoding
// 60 s of WAV for transcription through `reencode_audio_for_asr` against the same ffmpeg
// command run by hand, with the upload's size against the WAV's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/speech_tools/speech_tools.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "media/media.hpp"
#include "tools/tools.hpp"

namespace {
namespace fs = std::filesystem;

// Measures our media code beside bare ffmpeg child processes, with generated test material in one
// temporary folder that is kept until the program ends. The input video and the WAV are made by
// their first caller and shared afterwards, so each benchmark can run alone or in any order. Both
// transcode benchmarks take their arguments from one function, which leaves the runner's own work
// as the gap between them.
const fs::path& folder() {
  static core::TempDir dir = std::move(core::TempDir::create("tv-bench-media-").value());
  return dir.path();
}

// Puts -y ahead of the caller's arguments so that a repeated run overwrites its output. Throws
// when the process can't be run or exits with a failure, so no benchmark goes on with a missing
// file.
void ffmpeg(std::vector<std::string> args) {
  core::process::Options o;
  o.argv = {"ffmpeg", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = core::process::run(o);
  if (!r || !r->status.success()) throw std::runtime_error("ffmpeg failed");
}

const fs::path& input() {
  static fs::path p = [] {
    fs::path v = folder() / "in.mkv";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "mpeg4", v.string()});
    return v;
  }();
  return p;
}

// Calling input() here makes the video while the arguments are built, which both callers do before
// their timed loops. The list leaves out the program name, so BM_TranscodeDirect puts it in front
// itself.
std::vector<std::string> transcode_args() {
  return {"-y", "-i", input().string(), "-c:v", "mpeg4", "-q:v", "5", (folder() / "out.mp4").string()};
}

void BM_TranscodeThroughRunner(benchmark::State& state) {
  auto args = transcode_args();
  for (auto _ : state) benchmark::DoNotOptimize(media::run_ffmpeg(args).ok());
}
BENCHMARK(BM_TranscodeThroughRunner)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TranscodeDirect(benchmark::State& state) {
  core::process::Options o;
  o.argv = {"ffmpeg"};
  auto args = transcode_args();
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (auto _ : state) benchmark::DoNotOptimize(core::process::run(o).ok());
}
BENCHMARK(BM_TranscodeDirect)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Attach60Frames(benchmark::State& state) {
  const fs::path frames = folder() / "frames";
  fs::create_directories(frames);
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=3", "-vf", "fps=20", "-qscale:v", "2",
          (frames / "frame_%04d.jpg").string()});
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(frames)) files.push_back(e.path());
  // Three seconds at fps=20 give about 60 files. The min keeps resize from growing the list: with
  // 58 files, a bare resize(60) would append two empty paths.
  files.resize(std::min<size_t>(files.size(), 60));
  tools::Tools t(tools::ToolContext{folder(), std::nullopt}, nullptr, nullptr, "s", "m");
  for (auto _ : state) {
    for (const auto& f : files) benchmark::DoNotOptimize(tools::media::try_push_image(t, f, "media_extract_frames"));
    benchmark::DoNotOptimize(t.take_pending_images());
  }
  state.counters["frames"] = static_cast<double>(files.size());
}
BENCHMARK(BM_Attach60Frames)->Unit(benchmark::kMillisecond);

// Also leaves speech.wav in the folder, which BM_ReencodeWavByHand reads from disk.
const std::string& wav() {
  static std::string bytes = [] {
    fs::path p = folder() / "speech.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=60", p.string()});
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return bytes;
}

void BM_ReencodeWavForTranscription(benchmark::State& state) {
  size_t upload = 0;
  for (auto _ : state) upload = agent::speech_tools::reencode_audio_for_asr(wav(), "audio/wav").first.size();
  state.counters["wav_bytes"] = static_cast<double>(wav().size());
  state.counters["upload_bytes"] = static_cast<double>(upload);
}
BENCHMARK(BM_ReencodeWavForTranscription)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReencodeWavByHand(benchmark::State& state) {
  // Called only for the file it writes; without it this benchmark would find no speech.wav when
  // run alone.
  wav();
  const std::string in = (folder() / "speech.wav").string();
  // At 24 kbit/s, 60 s of audio comes to roughly 180,000 bytes, a yardstick for the other
  // benchmark's upload_bytes.
  for (auto _ : state)
    ffmpeg({"-i", in, "-ar", "16000", "-ac", "1", "-c:a", "libopus", "-b:a", "24k", (folder() / "hand.opus").string()});
}
BENCHMARK(BM_ReencodeWavByHand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
