/*
 * Checks how app::parse_command_line turns argument lists into a run, a help request or an error,
 * and how app::parse_port reads numbers. Most tests walk a table of argument lists, send each
 * through parse() and compare the outcome with the expected column. The result's kind decides what
 * is worth reading: `command` for a run, `error` for a refused line. Several tables depend on
 * argument order, because the scan goes from left to right and can stop early.
 */
#include "app/command_line.hpp"
#include "test_support.hpp"

namespace {

using app::Mode;
using app::ParseResult;
using Args = std::vector<std::string>;

ParseResult parse(const Args& a) { return app::parse_command_line(a); }

TEST(CommandLine, ModePrecedence) {
  struct Case {
    Args args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::Desktop},
      {{"manager", "stop"}, Mode::Manager},
      {{"--stop", "--manager"}, Mode::Manager},
      {{"web", "upgrade"}, Mode::Upgrade},
      {{"stop", "web", "--no-browser"}, Mode::Web},
      {{"cli", "web"}, Mode::Cli},
      {{"manager", "cli"}, Mode::Cli},
      {{"stop"}, Mode::Stop},
      {{"tolvane://callback?code=1&state=2"}, Mode::Desktop},
  };
  // The mode does not depend on word order: "manager stop" and "--stop --manager" both give
  // Manager, and "cli web" and "manager cli" both give Cli. A callback link on its own leaves the
  // mode at Desktop.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Run);
    EXPECT_EQ(r.command.mode(), c.mode) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, OptionsAndDefaults) {
  auto d = parse({"web"}).command;
  EXPECT_EQ(d.hostname, "127.0.0.1");
  EXPECT_EQ(d.port, 8090);
  EXPECT_FALSE(d.port_given);
  EXPECT_TRUE(d.open_browser);

  // The repeated --port shows that the last value wins: "+9000" is accepted with its sign, then
  // 9001 replaces it.
  auto c = parse({"stop", "web", "--no-browser", "--port", "+9000", "--port", "9001"}).command;
  EXPECT_FALSE(c.open_browser);
  EXPECT_EQ(c.port, 9001);
  EXPECT_TRUE(c.port_given);

  // "--hostname" takes the next argument verbatim, whatever it is.
  auto h = parse({"manager", "--hostname", "--port"}).command;
  // "--port" was consumed as the host name, so it is not read as an option: the port keeps its
  // default and no missing value is reported.
  EXPECT_EQ(h.hostname, "--port");
  EXPECT_EQ(h.port, 8090);
  EXPECT_EQ(parse({"--hostname", " 0.0.0.0 "}).command.hostname, " 0.0.0.0 ");
  EXPECT_EQ(parse({"--port", "0"}).command.port, 0);
}

TEST(CommandLine, TerminalArgumentsStartAtTheFirstUnknownWordAfterCli) {
  struct Case {
    Args args;
    Args handed;
  };
  const Case cases[] = {
      {{"cli"}, {}},
      {{"cli", "--model", "m", "hello"}, {"--model", "m", "hello"}},
      {{"cli", "hello", "--port", "1"}, {"hello", "--port", "1"}},
      {{"cli", "--port", "1", "hello"}, {"hello"}},
      {{"cli", "https://example.com/x"}, {}},
      {{"cli", "help", "--help"}, {"help", "--help"}},
      // The terminal front end answers its own help flags with its fuller help.
      {{"cli", "--help"}, {"--help"}},
      {{"cli", "-h", "x"}, {"-h", "x"}},
      {{"web", "cli", "--port", "1", "-h"}, {"-h"}},
  };
  // With "cli --port 1 hello" the known option is consumed and just "hello" is handed on; with
  // "cli hello --port 1" the unknown word comes first, so --port and its value go along with it.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Run) << testing::PrintToString(c.args);
    EXPECT_EQ(r.command.cli_args, c.handed) << testing::PrintToString(c.args);
  }
}

TEST(CommandLine, HelpAnywhereBeforeTheScanStops) {
  for (const Args& a : {Args{"-h"}, Args{"manager", "--help"}, Args{"--help", "cli"}, Args{"--port", "1", "-h", "bogus"}})
    EXPECT_EQ(parse(a).kind, ParseResult::Kind::Help) << testing::PrintToString(a);
  // "bogus" ends the scan with an error before --help is reached. In the reverse order, as in
  // "--port 1 -h bogus" above, help wins.
  EXPECT_EQ(parse({"bogus", "--help"}).kind, ParseResult::Kind::Error);
  EXPECT_TRUE(testing_support::matches_golden("help.txt", app::help_text()));
}

TEST(CommandLine, Errors) {
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{"--port"}, "error: --port requires a value\n"},
      {{"web", "--hostname"}, "error: --hostname requires a value\n"},
      {{"--port", "abc"}, "error: invalid port \"abc\"\n"},
      {{"--port", "-1"}, "error: invalid port \"-1\"\n"},
      {{"--port", "65536"}, "error: invalid port \"65536\"\n"},
      {{"--port", ""}, "error: invalid port \"\"\n"},
      {{"--port", "+"}, "error: invalid port \"+\"\n"},
      {{"--port", "++1"}, "error: invalid port \"++1\"\n"},
      {{"--port", " 80"}, "error: invalid port \" 80\"\n"},
      {{"--port=9000"}, "error: unknown argument \"--port=9000\" (try --help)\n"},
      {{"hello", "cli"}, "error: unknown argument \"hello\" (try --help)\n"},
      {{"://"}, "error: unknown argument \"://\" (try --help)\n"},
      {{"a b://x"}, "error: unknown argument \"a b://x\" (try --help)\n"},
      {{"say \"hi\"\n"}, "error: unknown argument \"say \\\"hi\\\"\\n\" (try --help)\n"},
      {{"tab\there\\"}, "error: unknown argument \"tab\\there\\\\\" (try --help)\n"},
      {{"bell\x07"}, "error: unknown argument \"bell\\u{7}\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.kind, ParseResult::Kind::Error) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error, c.line);
  }
}

TEST(CommandLine, PortValues) {
  EXPECT_EQ(app::parse_port("65535"), 65535);
  EXPECT_EQ(app::parse_port("+9000"), 9000);
  EXPECT_EQ(app::parse_port("0008090"), 8090);
  // Twenty nines exceed 64 bits, so the parser has to report overflow as no value instead of
  // wrapping into the port range.
  EXPECT_EQ(app::parse_port("99999999999999999999"), std::nullopt);
}

}  // namespace
