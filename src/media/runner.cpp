// The ffmpeg runner: one child per call, watched for its end, the stop flag and the time limit.
#include <csignal>
#include <cstring>
#include <thread>

#include "core/process.hpp"
#include "core/unicode.hpp"
#include "media/media.hpp"

namespace media {

namespace {

// "exit status: 1", or "signal: 9 (SIGKILL)".
std::string describe_status(const core::process::ExitStatus& s) {
  if (s.signal == 0) return "exit status: " + std::to_string(s.code);
  const char* abbrev = ::sigabbrev_np(s.signal);
  return "signal: " + std::to_string(s.signal) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
}

}  // namespace

core::Result<std::string> run_ffmpeg(const std::vector<std::string>& args, std::optional<std::chrono::seconds> timeout,
                                     std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& cwd) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg)
    return core::fail("ffmpeg not found. Install ffmpeg or set TOLVANE_FFMPEG_PATH. (" + availability() + ")");
  core::process::Options opts;
  opts.argv.push_back(ffmpeg->string());
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // ffmpeg reads keys from its standard input; it must never take the user's terminal.
  opts.in = core::process::Stdio::Null;
  opts.cwd = cwd;
  const auto limit = timeout.value_or(std::chrono::seconds(300));
  core::process::RunLimits limits;
  // A limit too large for the clock means none.
  if (limit.count() < static_cast<int64_t>(std::chrono::milliseconds::max().count() / 1000))
    limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  limits.max_output = 64u << 20;
  std::stop_source cancel;
  limits.stop = cancel.get_token();
  // The flag has no notification of its own: a watcher looks at it while the child runs
  // and turns it into a stop of the run, which kills and reaps the child.
  std::jthread watcher;
  if (stop) {
    if (stop->load()) cancel.request_stop();
    watcher = std::jthread([stop, &cancel](std::stop_token done) {
      while (!done.stop_requested()) {
        if (stop->load()) {
          cancel.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  auto ran = core::process::run(opts, limits);
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  if (!ran) return core::fail("spawn ffmpeg failed: " + ran.error().message);
  const core::process::Output& o = *ran;
  if (o.cancelled) return core::fail("interrupted");
  if (o.timed_out) return core::fail("ffmpeg timed out after " + std::to_string(limit.count()) + "s");
  const std::string out = core::text::repair_utf8(o.out);
  const std::string err = core::text::repair_utf8(o.err);
  std::string log = out.empty() ? err : err.empty() ? out : out + "\n" + err;
  if (!o.status.success())
    return core::fail("ffmpeg exited with " + describe_status(o.status) + ":\n" +
                      std::string(core::text::take_chars(log, 4000)));
  return log;
}

}  // namespace media
