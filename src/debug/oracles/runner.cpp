#include "debug/oracles/runner.hpp"

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace debug::oracles {

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The system's text of a failed start: the spawn error carries it after its own prefix.
std::string system_text(const std::string& message, const std::vector<std::string>& argv) {
  std::string prefix = "could not start " + (argv.empty() ? std::string() : argv[0]) + ": ";
  if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
  return message;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    i = esc + 1;
    if (i >= text.size()) break;
    const char kind = text[i++];
    if (kind == '[') {
      // Parameters and intermediates up to the final byte (0x40-0x7E); a line feed ends a
      // broken sequence without being eaten.
      while (i < text.size() && text[i] != '\n') {
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7e) break;
      }
    } else if (kind == ']') {
      while (i < text.size() && text[i] != '\n') {
        if (text[i] == '\x07') {
          ++i;
          break;
        }
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    }
  }
  return out;
}

std::string joined_output(const CommandOutcome& outcome) {
  std::string text;
  text.reserve(outcome.stdout_text.size() + 1 + outcome.stderr_text.size());
  text += outcome.stdout_text;
  text += '\n';
  text += outcome.stderr_text;
  return strip_terminal_escapes(text);
}

CommandOutcome run_command_with_env(const std::vector<std::string>& argv, const std::string& cwd,
                                    uint64_t timeout_secs,
                                    const std::optional<std::pair<std::string, std::string>>& env,
                                    std::stop_token stop) {
  core::process::Options opts;
  opts.argv = argv;
  opts.cwd = cwd;
  opts.in = core::process::Stdio::Null;
  // The extra variable replaces NO_COLOR rather than sitting beside it: with two entries of
  // one name the child would read the first.
  if (!env || env->first != "NO_COLOR") opts.env_set.emplace_back("NO_COLOR", "1");
  if (env) opts.env_set.push_back(*env);

  core::process::RunLimits limits;
  // Whole seconds; a limit of 0 still lets the command start and stops it at once.
  limits.timeout = timeout_secs == 0 ? std::chrono::milliseconds(1)
                                     : std::chrono::milliseconds(std::chrono::seconds(
                                           std::min<uint64_t>(timeout_secs, 100ull * 365 * 24 * 3600)));
  limits.stop = std::move(stop);
  limits.max_output = kOutputHead;
  limits.keep_tail = kOutputTail;

  CommandOutcome outcome;
  auto run = core::process::run(opts, limits);
  if (!run.ok()) {
    outcome.stderr_text = "cannot start `" + joined(argv) + "`: " + system_text(run.error().message, argv);
    return outcome;
  }
  if (run->timed_out) {
    outcome.stderr_text = "command timed out after " + std::to_string(timeout_secs) + "s";
    outcome.timed_out = true;
    return outcome;
  }
  outcome.stdout_text = core::text::repair_utf8(run->out);
  outcome.stderr_text = core::text::repair_utf8(run->err);
  if (run->status.signal == 0 && run->status.code >= 0) outcome.exit_code = run->status.code;
  return outcome;
}

}  // namespace debug::oracles
