// Runs the real `tolvane` executable for the terminal front end's tests: arguments after
// `cli`, extra environment, text on standard input, and standard output and standard error
// each either a pipe or a pseudo-terminal (so the program's terminal tests see what a user's
// terminal would give them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli_test {

struct Run {
  int code = -1;
  std::string out;  // pseudo-terminal output has its "\r\n" turned back into "\n"
  std::string err;
  double first_out_ms = -1;  // from the start of the process to the first byte of standard output
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;
  bool out_tty = false;
  bool err_tty = false;
  bool unset_term = false;  // run without TERM (otherwise TERM=xterm-256color unless `env` names it)
  unsigned short cols = 0;  // the pseudo-terminals' width when not 0
};

Run run_cli(const std::vector<std::string>& args, const RunOptions& opts);

// What a terminal shows after `bytes` (carriage return, line feed, cursor up, erase to the
// end of the line or screen; colour sequences skipped), rows joined by "\n" without the
// empty rows at the end.
std::string screen_of(std::string_view bytes);

// A file's whole text ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// An environment variable set (or, for nullptr, removed) while the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Standard error of this test process replaced by /dev/null or a pseudo-terminal while the
// object lives (the theme functions look at it).
class StderrAs {
 public:
  explicit StderrAs(bool tty);
  ~StderrAs();
  StderrAs(const StderrAs&) = delete;
  StderrAs& operator=(const StderrAs&) = delete;

 private:
  int saved_ = -1;
  int master_ = -1;
  bool set_term_ = false;
  std::optional<std::string> saved_term_;
};

}  // namespace cli_test
