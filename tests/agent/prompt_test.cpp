/*
 * Checks the system prompt and the hint blocks added to it, all of which the model reads word for
 * word. Whole prompts are compared with golden files under a fixed environment, while the rules of
 * assembly are checked by looking for short passages that must or must not appear. The hint
 * builders are plain functions from data to text, so their tests need no environment. The language
 * check reads a config file in a temporary data directory.
 */
#include <gtest/gtest.h>

#include "agent/prompt.hpp"
#include "test_support.hpp"

namespace p = agent::prompt;

namespace {

// Fixes the machine-dependent parts of the environment block for golden comparisons.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME", "/home/tester");
    save("TOLVANE_SHELL", "/bin/bash");
  }
  // Puts each variable back as it was, which includes removing one that was not set before, so
  // later tests in the process see the real environment.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Records the old value as a copy before overwriting it, because the pointer from getenv may not
  // survive setenv. Save each name once per test: values are restored in the order saved, so a
  // second save of the same name would put the test value back last.
  void save(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// Sizes are bytes, not characters, which matters for texts outside ASCII. A deliberate edit to one
// of these texts has to update its number here, and an accidental one is caught.
TEST(PromptTexts, QuotedTextsHaveTheirSizes) {
  struct Case {
    const char* name;
    std::string_view text;
    size_t bytes;
  };
  const Case cases[] = {
      {"memory rule", p::kMemoryRule, 169},
      {"persian block", p::kPersianBlock, 832},
      {"secretary note", p::kSecretaryBrowsingNote, 229},
      {"headless browsing", p::kHeadlessBrowsingText, 1184},
      {"connected apps", p::kConnectedAppsRule, 701},
      {"reasoning disabled", p::kReasoningDisabledSection, 576},
      {"auto mode", p::kAutoModeSection, 1112},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.name;
}

// Each case differs in surface, options, language and agent, so that together they reach the
// optional sections. The directives are padded with spaces to show in the golden file how they are
// trimmed.
TEST_F(PromptTest, GoldenPrompts) {
  struct Case {
    const char* golden;
    agent::AgentConfig config;
    bool persian;
    const char* agent;
  };
  agent::AgentConfig desktop;
  desktop.working_dir = "/work/project";
  desktop.memory = true;
  desktop.reasoning = true;
  agent::AgentConfig headless;
  headless.surface = app_state::Surface::Manager;
  headless.directives = "  Be brief.  ";
  headless.auto_mode = true;
  agent::AgentConfig cli;
  cli.surface = app_state::Surface::Cli;
  const Case cases[] = {
      {"prompt_desktop_memory.txt", desktop, false, "build"},
      {"prompt_manager_persian_auto.txt", headless, true, "auto"},
      {"prompt_secretary.txt", cli, false, "secretary"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(testing_support::matches_golden(c.golden, p::build_system_prompt(c.config, c.persian, c.agent)));
}

TEST_F(PromptTest, AssemblyRules) {
  agent::AgentConfig cfg;
  cfg.surface = app_state::Surface::Web;
  std::string text = p::build_system_prompt(cfg, false, "Zaderurud");
  EXPECT_NE(text.find("self-verify after edits; guard_check"), std::string::npos);
  EXPECT_NE(text.find("def datetime() -> string:\n    \"\"\"Current date"), std::string::npos);
  EXPECT_NE(text.find("\"\"\"\n\ndef skill("), std::string::npos);  // empty Persian block line
  EXPECT_NE(text.find("  UI surface: web (browser is headless)\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(p::kHeadlessBrowsingText) + std::string(p::kConnectedAppsRule)), std::string::npos);
  EXPECT_NE(text.find("=== REASONING DISABLED ==="), std::string::npos);
  EXPECT_EQ(text.find("AGENT DIRECTIVES"), std::string::npos);
  // Any of these names left in the text would mean that a template slot was not filled.
  for (const char* placeholder : {"__BROWSER_PY_BLOCK__", "__MEMORY_RULE__", "__BROWSING_RULES__", "__PERSIAN_PY_BLOCK__"})
    EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder;
  // Directives made only of whitespace must not leave a heading with nothing under it.
  cfg.directives = " \n ";
  EXPECT_EQ(p::build_system_prompt(cfg, false, "x").find("AGENT DIRECTIVES"), std::string::npos);
  auto secretary = p::build_system_prompt(cfg, false, "secretary");
  // Matching across the blank line proves that no other definition stands between this docstring
  // and datetime in the secretary's prompt.
  EXPECT_NE(secretary.find("\"\"\"Finish the task with your final answer.\"\"\"\n\ndef datetime()"), std::string::npos);
}

TEST(PromptHints, GoalChannelsToolsSkillsLanguage) {
  // The window of 6 counts raw memory steps, before any are filtered: the last six of these eight
  // begin at the 1000-character task, so "old 1" and "old 2" drop out. Blank final answers, steps
  // that are not final and notes are then skipped, while an empty task still prints its "User:"
  // line.
  std::vector<agent::MemoryStep> mem{agent::TaskStep{"old 1", {}}, agent::TaskStep{"old 2", {}},
                                     agent::TaskStep{std::string(1000, 'x'), {}},
                                     agent::ActionStep{"  ", "", "", "", {}, 1, true},
                                     agent::ActionStep{"not final", "c", "", "", {}, 2, false},
                                     agent::NoteStep{"n"}, agent::ActionStep{"answer", "", "", "", {}, 3, true},
                                     agent::TaskStep{"", {}}};
  EXPECT_EQ(p::format_goal_context(mem, 6), "User: " + std::string(400, 'x') + "…\nAssistant: answer\nUser: ");

  std::string none = p::channels_system_hint("No channels are connected right now.");
  EXPECT_EQ(none.find("CONNECTED-APP RULE"), std::string::npos);
  EXPECT_TRUE(none.ends_with("No channels are connected right now.\n===\n"));
  std::string with = p::channels_system_hint("- bale (connector: bale, title: \"B\")\n    interface send_message(...)");
  EXPECT_TRUE(with.ends_with("instead of attempting a login yourself.\n"));

  EXPECT_EQ(p::mcp_tools_system_hint({}), "");
  // Parameters keep the order of the schema, here b before a, and a tool without properties is
  // listed without parentheses.
  auto mcp = p::mcp_tools_system_hint({{"srv_tool", "Does it.", core::json::Json::parse(R"({"properties":{"b":{},"a":{}}})")},
                                       {"srv_bare", "Bare.", core::json::Json::object()}});
  EXPECT_NE(mcp.find("- srv_tool(b, a) — Does it.\n- srv_bare — Bare.\n"), std::string::npos);

  EXPECT_EQ(p::skill_tools_system_hint({}), "");
  auto skills = p::skill_tools_system_hint(
      {core::json::Json::parse(R"({"name":"pdf","status":"installed","description":")" + std::string(500, 'd') +
                               R"(","interactive":true})")});
  // The 500-character description is cut to 120 with nothing added, since the newline must follow
  // directly.
  EXPECT_NE(skills.find("- pdf [installed] — " + std::string(120, 'd') + "\n"), std::string::npos);
  EXPECT_NE(skills.find("Interactive skills can embed"), std::string::npos);
}

class LanguageTest : public testing_support::DataDirTest {};

// The value is trimmed and compared without regard to case, so " FA-IR " counts, but "f" alone is
// too short. A value of the wrong type, a file that is not JSON and a missing file all mean not
// Persian instead of an error.
TEST_F(LanguageTest, PersianLanguage) {
  struct Case {
    const char* file;
    bool persian;
  };
  const Case cases[] = {{R"({"language": " FA-IR "})", true}, {R"({"language": "f"})", false},
                        {R"({"language": "farsi"})", true},   {R"({"language": 5})", false},
                        {"not json", false}};
  for (const auto& c : cases) {
    // The same path is rewritten for each case, so the answer has to come from a fresh read of the
    // file each time.
    testing_support::write_file(dir() / "config" / "auth.json", c.file);
    EXPECT_EQ(p::user_language_is_persian(dir()), c.persian) << c.file;
  }
  std::filesystem::remove(dir() / "config" / "auth.json");
  EXPECT_FALSE(p::user_language_is_persian(dir()));
}
