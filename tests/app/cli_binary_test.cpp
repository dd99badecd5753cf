// The command line of the built executable: exact texts and exit statuses.
#include "binary_util.hpp"

namespace {

class CliBinaryTest : public BinaryTest {};

TEST_F(CliBinaryTest, CommandLineErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row is refused for its arguments alone. 65536 is one past the highest port, 65535;
  // "--port=9000" is looked up as one whole word, since a value must follow as a separate
  // argument; and an unknown first word is reported even when a valid mode word comes after it.
  const Case cases[] = {
      {{"--port"}, "error: --port requires a value\n"},
      {{"manager", "--hostname"}, "error: --hostname requires a value\n"},
      {{"web", "--port", "abc"}, "error: invalid port \"abc\"\n"},
      {{"--port", "65536"}, "error: invalid port \"65536\"\n"},
      {{"--port=9000"}, "error: unknown argument \"--port=9000\" (try --help)\n"},
      {{"bogus", "manager"}, "error: unknown argument \"bogus\" (try --help)\n"},
  };
  for (const auto& c : cases) {
    // The second environment sets a server password, so every row must give the same text and
    // status with and without one.
    for (const Env& env : {Env{}, Env{{"TOLVANE_SERVER_PASSWORD", "pw"}}}) {
      auto out = run(c.args, env);
      EXPECT_EQ(out.status.code, 1) << testing::PrintToString(c.args);
      EXPECT_EQ(out.err, c.err);
      EXPECT_EQ(out.out, "");
    }
  }
  // Nothing was started and nothing written.
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(CliBinaryTest, HelpPrintsTheHelpTextAndExitsZero) {
  // Help wins over the mode word before it and the unknown word after it: nothing is stopped and
  // "--bogus" raises no error.
  auto out = run({"stop", "--help", "--bogus"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_TRUE(testing_support::matches_golden("help.txt", out.out));
  EXPECT_EQ(out.err, "");
}

TEST_F(CliBinaryTest, HelpFlagsAfterCliShowTheTerminalHelp) {
  // This output is the reference for the loop below, so a failed run ends the test here. The
  // newlines in the search make the heading stand on a line of its own.
  auto words = run({"cli", "help"});
  ASSERT_EQ(words.status.code, 0);
  EXPECT_NE(words.out.find("\nSUBCOMMANDS\n"), std::string::npos) << words.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cli", "--help"},
                                               std::vector<std::string>{"cli", "-h"},
                                               std::vector<std::string>{"--cli", "--port", "1", "-h", "more"}}) {
    auto out = run(args);
    EXPECT_EQ(out.status.code, 0) << testing::PrintToString(args);
    EXPECT_EQ(out.out, words.out) << testing::PrintToString(args);
    EXPECT_EQ(out.err, "");
  }
  // Before the mode word the flag is still the program's own.
  EXPECT_TRUE(testing_support::matches_golden("help.txt", run({"--help", "cli"}).out));
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(CliBinaryTest, StopWithNoManagerRunningSucceeds) {
  // Having nothing to stop counts as success, and the message names the port passed in.
  for (const Env& env : {Env{}, Env{{"TOLVANE_SERVER_PASSWORD", "pw"}}}) {
    auto out = run({"stop", "--port", port_text()}, env);
    EXPECT_EQ(out.status.code, 0);
    EXPECT_EQ(out.out, "TolVane manager stopped — nothing left running on :" + port_text() + ".\n");
  }
}

}  // namespace
