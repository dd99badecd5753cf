/*
 * Turns the argument list into a ParseResult in one pass: mode words set flags, options fill
 * fields, and mode() settles afterwards which flag counts. Once `cli` has been seen, the first
 * argument the scan does not know ends it, and the rest goes unread to the terminal front end.
 * Errors and the help text are returned as finished text for the caller to print.
 */
#include "core/unicode.hpp"
#include "app/command_line.hpp"

#include <cstdio>

#include "auth_tolvane/maker.hpp"
#include "stores/url_host.hpp"

namespace app {

namespace {

// A deep link for the desktop application: an absolute URL with an authority.
bool is_deep_link(std::string_view arg) {
  return arg.find("://") != std::string_view::npos && stores::url::whatwg_host(arg).has_value();
}

// The result starts fresh, so the flags and options scanned before the error are not in it.
ParseResult error(std::string line) {
  ParseResult r;
  r.kind = ParseResult::Kind::Error;
  r.error = std::move(line);
  return r;
}

}  // namespace

// Several flags can be set at once, and their order on the command line does not count: `stop web`
// and `web stop` both give Web.
Mode CommandLine::mode() const {
  if (cli) return Mode::Cli;
  if (manager) return Mode::Manager;
  if (upgrade) return Mode::Upgrade;
  if (web) return Mode::Web;
  if (stop) return Mode::Stop;
  return Mode::Desktop;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  // "+8090" reads as 8090. The test for empty text comes after the sign is removed, so a lone "+"
  // is refused too.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit also keeps `v` from overflowing, since it is at most 65535 before
    // the next multiplication. "65536" fails on its last digit, "0080" gives 80, and 0 is
    // accepted, so a caller that needs a real port must test for it.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string debug_quoted(std::string_view text) { return core::text::debug_quoted(text); }

ParseResult parse_command_line(const std::vector<std::string>& args) {
  ParseResult r;
  CommandLine& cmd = r.command;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The order of the words decides: `--help cli` ends here with the general help, while in `cli
    // --help` the flag is already set and the argument falls through to cli_args.
    if ((a == "-h" || a == "--help") && !cmd.cli) {
      // After "cli" the terminal front end shows its own, fuller help (below).
      r.kind = ParseResult::Kind::Help;
      return r;
    } else if (a == "web" || a == "--web") {
      cmd.web = true;
    } else if (a == "cli" || a == "--cli") {
      // The scan goes on after this word: in `cli --port 9000 hello` the port is taken here and
      // cli_args holds just `hello`.
      cmd.cli = true;
    } else if (a == "manager" || a == "--manager") {
      cmd.manager = true;
    } else if (a == "upgrade" || a == "--upgrade") {
      cmd.upgrade = true;
    } else if (a == "stop" || a == "--stop") {
      cmd.stop = true;
    } else if (a == "--port") {
      // The next argument is taken as the value whatever it looks like, so `--port web` is an
      // invalid port and does not select the web mode.
      if (i + 1 >= args.size()) return error("error: --port requires a value\n");
      auto port = parse_port(args[i + 1]);
      if (!port) return error("error: invalid port " + debug_quoted(args[i + 1]) + "\n");
      cmd.port = *port;
      // Lets a caller tell an explicit `--port 8090` from the default of the same number.
      cmd.port_given = true;
      ++i;
    } else if (a == "--hostname") {
      if (i + 1 >= args.size()) return error("error: --hostname requires a value\n");
      cmd.hostname = args[i + 1];
      ++i;
    } else if (a == "--no-browser") {
      cmd.open_browser = false;
    } else if (is_deep_link(a)) {
      // Left to the desktop application's deep-link handling.
    } else if (cmd.cli) {
      // The unknown argument goes along with everything behind it, even words this scan knows:
      // `cli hello --port 9000` hands over all three and leaves the port at its default.
      cmd.cli_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return r;
    } else {
      return error("error: unknown argument " + debug_quoted(a) + " (try --help)\n");
    }
  }
  return r;
}

std::string update_service_host() {
  // The host of the maker's online service, which serves the update feed.
  std::string base = auth_tolvane::maker_api_base();
  if (auto scheme = base.find("://"); scheme != std::string::npos) base = base.substr(scheme + 3);
  if (auto slash = base.find('/'); slash != std::string::npos) base.resize(slash);
  return base;
}

std::string help_text() {
  std::string upgrade = "upgrade";
  // Pads the 7 letters with 12 spaces to the 19-character column in which the other modes'
  // descriptions start.
  upgrade.resize(19, ' ');
  const std::string lines[] = {
      "NAME",
      "\ttolvane — the TolVane AI IDE in your terminal",
      "",
      "SYNOPSIS",
      "\ttolvane [web | cli | manager | stop | upgrade] [flags]",
      "",
      "MODES",
      "\t(no mode)          the desktop app (tray icon + OS notifications)",
      "\tweb                attach a browser to the background manager",
      "\tmanager            headless workflow manager (connectors + scheduler + engine);",
      "\t                   runs in the background, serving the API + frontend on :8090",
      "\tstop               stop the running background manager",
      "\t" + upgrade + "check " + update_service_host() + " for a newer build and install it",
      "\tcli                full-screen terminal interface (no args = chat TUI)",
      "\tcli \"<prompt>\"     one-shot terminal AI (streamed)",
      "",
      "BACKGROUND MANAGER",
      "\tDesktop EMBEDS the manager in-process (the browser engine is a",
      "\tnative webview of the app: sidebar / hidden / window modes) and",
      "\tkeeps running in the tray after the window closes. web/cli attach",
      "\tto it, or start a detached headless manager when none is running.",
      "\t`tolvane stop` (or the tray \"Quit\") stops the manager. Set",
      "\tTOLVANE_USE_DAEMON=1 to restore the detached-manager topology.",
      "",
      "CLI FLAGS",
      "\t--model M --provider P --api-key K --api-base URL",
      "\t--dir PATH --guard allow|confirm|deny",
      "",
      "WEB FLAGS",
      "\t--hostname HOST  interface to bind (default 127.0.0.1;",
      "\t                 0.0.0.0 = all interfaces, auto-detected IPs printed)",
      "\t--port PORT      backend port (default 8090)",
      "\t--no-browser     do not auto-open a browser tab",
      "",
      "Run `tolvane cli --help` for the full man page: subcommands, files, keys.",
      "Inside the TUI type `/help`.",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace app
