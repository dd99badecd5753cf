// The speech gateway of a provider, the ffmpeg runner and the re-encoding of recordings.
#include "api/chat/speech.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"

namespace agent::speech_tools {

// Address and key fall back separately, so a provider with its own tools address but no tools key
// is called there with its model key.
std::pair<std::string, std::string> speech_gateway(const models::Provider& provider) {
  std::string base = !core::text::is_blank(provider.tools_base_url) ? provider.tools_base_url : provider.base_url;
  // The view points into `base`, which therefore has to stay alive until the copy in the return
  // statement.
  std::string_view b = core::text::trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  // Slashes go first so that the suffix can match: "host/v1//" becomes "host/v1" and then "host".
  // Callers append the "/v1/..." path themselves.
  if (b.ends_with("/v1")) b.remove_suffix(3);
  std::string key = !core::text::is_blank(provider.tools_key) ? provider.tools_key : provider.api_key;
  return {std::string(b), key};
}

namespace {

// Gives nullopt when the file cannot be opened or a read fails; an empty file gives an empty
// string, which the caller's size check rejects.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::pair<std::string, std::string> reencode_audio_for_asr(const std::string& bytes, const std::string& mime) {
  // The type is matched as a substring, so parameters count too: "audio/mp4; codecs=opus" is also
  // passed through unconverted.
  if (mime.find("ogg") != std::string::npos || mime.find("opus") != std::string::npos ||
      mime.find("webm") != std::string::npos)
    return {bytes, mime};
  // Both files live in a private folder of their own (owner-only, random name), so no other
  // user can predict, pre-create or swap the output path that ffmpeg writes.
  auto dir = core::TempDir::create("tolvane_asr_");
  if (!dir.ok()) return {bytes, mime};
  const std::filesystem::path input = dir.value().path() / ("tolvane_asr_in_" + std::to_string(::getpid()) + ".bin");
  // ffmpeg picks the container from the output's extension, and ".opus" gives Ogg Opus, which is
  // what the returned type "audio/ogg" promises. The input's ".bin" says nothing about its format,
  // which ffmpeg finds by probing the content.
  const std::filesystem::path output = input.string() + ".opus";
  if (!core::text::is_valid_utf8(input.string())) return {bytes, mime};
  {
    // The inner block closes the stream at its end, so the buffered bytes are written out before
    // ffmpeg opens the file.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return {bytes, mime};
  }
  // "-y" lets ffmpeg overwrite without asking, and the limit is 120 seconds here instead of
  // run_ffmpeg's default of 300.
  auto ran = media::run_ffmpeg({"-y", "-i", input.string(), "-ar", "16000", "-ac", "1", "-c:a", "libopus", "-b:a",
                                "24k", output.string()},
                               std::chrono::seconds(120));
  if (!ran.ok()) return {bytes, mime};  // the folder and both files go with `dir`
  auto converted = read_file(output);
  // An output of 64 bytes or fewer counts as a failed conversion, even after a successful exit,
  // and the original recording is used.
  if (converted && converted->size() > 64) return {*converted, "audio/ogg"};
  return {bytes, mime};
}

}  // namespace agent::speech_tools

namespace media {

namespace {

// The error_code overload reports an unreadable or missing path as false instead of throwing.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The first regular file found wins: the path in the environment variable, then the folder of the
// running executable, its "tools" and its "bin", then find_program. For an executable
// /opt/app/server that means /opt/app/ffmpeg, /opt/app/tools/ffmpeg and /opt/app/bin/ffmpeg.
std::optional<std::filesystem::path> find_tool(const char* name, const char* env) {
  if (env) {
    if (const char* v = std::getenv(env)) {
      std::string p(core::text::trim(v));
      // A variable that names no regular file is passed over, and the search goes on.
      if (!p.empty() && is_file(p)) return std::filesystem::path(p);
    }
  }
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, `ec` is set and the folders beside the
  // executable are skipped.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& dir : {exe.parent_path(), exe.parent_path() / "tools", exe.parent_path() / "bin"}) {
      if (is_file(dir / name)) return dir / name;
    }
  }
  auto found = core::process::find_program(name);
  if (!found.empty()) return found;
  return std::nullopt;
}

std::string cap_chars(const std::string& s, size_t n) { return std::string(core::text::take_chars(s, n)); }

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg() { return find_tool("ffmpeg", "TOLVANE_FFMPEG_PATH"); }
std::optional<std::filesystem::path> find_ffprobe() { return find_tool("ffprobe", nullptr); }

std::string availability() {
  auto f = find_ffmpeg();
  auto p = find_ffprobe();
  return "ffmpeg: " + (f ? f->string() : std::string("not found")) +
         " | ffprobe: " + (p ? p->string() : std::string("not found"));
}

core::Result<std::string> run_ffmpeg(const std::vector<std::string>& args, std::optional<std::chrono::seconds> timeout,
                                     std::shared_ptr<std::atomic<bool>> cancel) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg)
    return core::fail("ffmpeg not found. Install ffmpeg or set TOLVANE_FFMPEG_PATH. (" + availability() + ")");
  core::process::Options opts;
  opts.argv.push_back(ffmpeg->string());
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  const auto limit = timeout.value_or(std::chrono::seconds(300));
  core::process::RunLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // Declared before the watcher, which holds a reference to it: locals are destroyed in reverse
  // order, so the jthread is joined before `stop` goes, even if the run throws.
  std::stop_source stop;
  limits.stop = stop.get_token();
  std::jthread watcher;
  // The caller's flag cannot wake the process runner, so a thread polls it every 200 ms and turns
  // it into a stop request. Without a flag no thread is started.
  if (cancel) {
    watcher = std::jthread([cancel, &stop](std::stop_token done) {
      while (!done.stop_requested()) {
        if (cancel->load()) {
          stop.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  auto ran = core::process::run(opts, limits);
  if (watcher.joinable()) {
    // This ends the watcher's own loop and is separate from `stop`, which ends ffmpeg. The join
    // can take up to one 200 ms sleep.
    watcher.request_stop();
    watcher.join();
  }
  if (!ran.ok()) return core::fail("spawn ffmpeg failed: " + ran.error().message);
  const core::process::Output& o = ran.value();
  // Cancellation and timeout are tested before the exit code, because a process ended early would
  // otherwise be reported as an ordinary ffmpeg failure.
  if (o.cancelled) return core::fail("interrupted");
  if (o.timed_out) return core::fail("ffmpeg timed out after " + std::to_string(limit.count()) + "s");
  std::string out = core::text::repair_utf8(o.out);
  std::string err = core::text::repair_utf8(o.err);
  // Standard output comes first, and the newline goes in only when both streams have text.
  std::string combined = !out.empty() && !err.empty() ? out + "\n" + err : (!out.empty() ? out : err);
  if (o.status.code != 0)
    return core::fail("ffmpeg exited with " + o.status.describe() + ":\n" + cap_chars(combined, 4000));
  return combined;
}

}  // namespace media
