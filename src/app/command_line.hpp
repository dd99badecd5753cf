// The executable's command line: one left-to-right scan of the arguments into mode flags
// and the few options of the manager, web and stop modes, then a fixed precedence that
// picks one mode. Nothing here reads the environment or a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Mode { Desktop, Cli, Manager, Upgrade, Web, Stop };

struct CommandLine {
  bool cli = false;
  bool manager = false;
  bool upgrade = false;
  bool web = false;
  bool stop = false;
  std::string hostname = "127.0.0.1";
  uint16_t port = 8090;
  bool port_given = false;  // --port was on the command line
  bool open_browser = true;
  // What follows the first unrecognised argument after "cli": the terminal front end's own.
  std::vector<std::string> cli_args;

  // cli over manager over upgrade over web over stop; none set: the desktop application.
  Mode mode() const;
};

struct ParseResult {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  CommandLine command;
  std::string error;  // the whole line for standard error, ending in a newline
};

ParseResult parse_command_line(const std::vector<std::string>& args);

// An optional "+" and 1 or more decimal digits, 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

// Text in double quotes with quotes, backslashes and control characters escaped, as the
// error lines show an argument.
std::string debug_quoted(std::string_view text);

// The help text, line by line.
std::string help_text();

// Host name of the update service named in the help text.
std::string update_service_host();

}  // namespace app
