// The selectable agents over real persona folders, and the reading of router replies.
#include "agents/agents.hpp"

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// Every test gets its own data folder. The personas folder does not exist until persona_file
// writes into it, which lets a test look at the built-in agents alone first.
class PersonasTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path(); }
  void persona_file(const std::string& file, const std::string& text) {
    write_file(agents::personas_dir(data()) / file, text);
  }
  // The list is fetched anew on each call, so names() also sees persona files written after an
  // earlier call.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& a : agents::list(data())) out.push_back(a.name);
    return out;
  }
  core::TempDir tmp_ = core::TempDir::create("agents").value();
};

// Covers how a file's header and body fill an agent's fields. Without a header the name and title
// come from the file name, the description is a fixed text and the mode is build. The modes auto
// and Plan also end up as build, so the word must match exactly and auto cannot be claimed by a
// file.
TEST_F(PersonasTest, PersonaFilesBecomeAgents) {
  struct Case {
    std::string file, text;
    std::string name, title, description, mode;
    // Unset when nothing follows the header, as in debugger.md, so that a missing persona can be
    // told from a written one.
    std::optional<std::string> persona;
  };
  // Without a closing line there is no header: the whole text becomes the persona, and name: x is
  // not used.
  const std::string unclosed = "---\nname: x\nYou review.\n";
  // The quoted.md entry packs several reading rules together. A byte order mark and CRLF line ends
  // are accepted, comment lines and lines without a colon are skipped, and the later of two equal
  // keys wins. Quotes come off layer by layer, so "'both'" becomes both.
  const std::vector<Case> cases = {
      {"plain.md", "  Just do it.\n\n", "plain", "plain", "Custom agent persona", "build", "Just do it."},
      {"unclosed.md", unclosed, "unclosed", "unclosed", "Custom agent persona", "build", "---\nname: x\nYou review."},
      {"full.markdown",
       "---\nname: code-reviewer\ntitle: Code reviewer\nmode: plan\ndescription: Reviews changes\n---\nYou review.\n",
       "code-reviewer", "Code reviewer", "Reviews changes", "plan", "You review."},
      {"auto.md", "---\nmode: auto\n---\nbody", "auto", "auto", "Custom agent persona", "build", "body"},
      {"capital.md", "---\nmode: Plan\n---\nbody", "capital", "capital", "Custom agent persona", "build", "body"},
      {"debugger.md", "---\nmode: debug\n---\n", "debugger", "debugger", "Custom agent persona", "debug", std::nullopt},
      {"quoted.md",
       "\xEF\xBB\xBF---\r\n# a comment: ignored\r\nname: \"q-agent\"\r\ntitle: 'Quoted title'\r\nno colon here\r\n"
       "description: first\r\ndescription: \"'both'\"\r\n---\r\nText\r\n",
       "q-agent", "Quoted title", "both", "build", "Text"},
  };
  for (const auto& c : cases) persona_file(c.file, c.text);
  // Neither of these two may be listed: one has the wrong extension, and the other is a folder
  // despite its .md name.
  persona_file("notes.txt", "---\nname: txt-agent\n---\n");
  fs::create_directories(agents::personas_dir(data()) / "folder.md");

  const auto listed = agents::list(data());
  // Three built-in agents and one for each of the seven cases make ten.
  ASSERT_EQ(listed.size(), 3 + cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Lookup goes by the agent's name, not its file: code-reviewer lives in full.markdown.
    auto a = agents::get(data(), c.name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, c.title);
    EXPECT_EQ(a->description, c.description);
    EXPECT_EQ(a->mode, c.mode);
    EXPECT_EQ(a->persona, c.persona);
    EXPECT_FALSE(a->builtin);
    EXPECT_EQ(a->file, agents::personas_dir(data()) / c.file);
  }
  EXPECT_FALSE(agents::get(data(), "txt-agent"));

  // A custom agent without a persona text speaks with the generic persona of its name.
  EXPECT_EQ(agents::persona(data(), "debugger"),
            "You are the debugger agent. Work in the user's workspace, use the provided tools to explore, act, and "
            "verify, and report honestly in Markdown.");
  // Underscores and dashes both turn into spaces. The 30 characters compared end just after the
  // name, at " ag".
  EXPECT_EQ(agents::generic_persona("code_reviewer-x").substr(0, 30), "You are the code reviewer x ag");
  EXPECT_EQ(agents::get(data(), "code-reviewer")->to_json().dump(),
            R"({"name":"code-reviewer","title":"Code reviewer","description":"Reviews changes","mode":"plan",)"
            R"("builtin":false,"persona":"You review.","file":")" +
                (agents::personas_dir(data()) / "full.markdown").string() + "\"}");
}

TEST_F(PersonasTest, ListingOrderAndResolution) {
  EXPECT_EQ(names(), (std::vector<std::string>{"build", "plan", "debug"}));  // no folder at all
  persona_file("z.md", "---\nname: zeta\n---\nZ");
  persona_file("a.md", "---\nname: Alpha\n---\nA");
  persona_file("b.md", "---\nname: beta\n---\nB");
  // A custom agent may share a built-in name. It is listed next to the built-in one and does not
  // replace it.
  persona_file("custom-build.md", "---\nname: build\nmode: plan\n---\nMy build");
  // These bytes are not valid UTF-8. The file is left out of the list, and the other personas
  // still load.
  persona_file("bad.md", std::string("\xff\xfe not text"));
  // The built-in agents keep their fixed order, and the custom ones follow alphabetically, with
  // the capital in Alpha making no trouble.
  EXPECT_EQ(names(), (std::vector<std::string>{"build", "plan", "debug", "Alpha", "beta", "build", "zeta"}));

  // The built-in build agent comes first for its own name, "main" and every unknown name.
  for (std::string name : {"build", "main", "", "nobody"}) {
    SCOPED_TRACE(name);
    auto a = agents::resolve(data(), name);
    EXPECT_TRUE(a.builtin);
    EXPECT_EQ(a.name, "build");
  }
  // No agent called auto exists, so get finds nothing. Resolving the name still gives one in auto
  // mode instead of falling back to build.
  EXPECT_FALSE(agents::get(data(), "auto"));
  EXPECT_EQ(agents::resolve(data(), "auto").mode, "auto");
  EXPECT_EQ(agents::resolve(data(), "beta").persona, "B");

  // For the built-in plan agent the mode text is the persona, while build has none at all.
  EXPECT_EQ(agents::persona(data(), "plan"), agents::mode_text("plan"));
  EXPECT_EQ(agents::persona(data(), "build"), "");
  EXPECT_TRUE(agents::mode_text("plan").starts_with("You are in PLAN MODE (planning phase)."));

  // The run's mode, not the agent's, picks the guidance.
  EXPECT_EQ(agents::effective_persona(data(), "build", "plan"), agents::mode_text("plan"));
  // Persona and guidance are joined by a blank line. Build mode adds no guidance, so the separator
  // is left at the end.
  EXPECT_EQ(agents::effective_persona(data(), "beta", "build"), "B\n\n");
  EXPECT_EQ(agents::effective_persona(data(), "beta", "debug"), "B\n\n" + std::string(agents::mode_text("debug")));
  // The plan agent's text is guidance for its mode and not a persona of its own, so nothing of it
  // remains in a build run.
  EXPECT_EQ(agents::effective_persona(data(), "plan", "build"), "");
}

TEST_F(PersonasTest, ClassificationMenu) {
  persona_file("auto.md", "---\nname: auto\n---\nnot offered");
  persona_file("rev.md", "---\nname: reviewer\ntitle: Reviewer\nmode: plan\ndescription: Reviews\n---\n");
  const std::string menu = agents::classification_menu(data());
  EXPECT_TRUE(menu.starts_with("- name: build\n  title: Build\n  mode: build\n  description: The default build agent"));
  EXPECT_TRUE(menu.ends_with("\n- name: reviewer\n  title: Reviewer\n  mode: plan\n  description: Reviews"));
  // This looks for the letters anywhere in the menu, so a built-in description with a word such as
  // "automatic" would fail it too.
  EXPECT_EQ(menu.find("auto"), std::string::npos);
  EXPECT_NE(menu.find("verifier.\n- name: reviewer"), std::string::npos);  // no blank line between entries
  // The reader still finds an agent that the menu leaves out.
  EXPECT_EQ(agents::parse_classifier_answer("auto", agents::list(data())), "auto");
}

TEST(SplitFrontmatter, BlocksAndBodies) {
  // Only the first colon separates key from value, which keeps "a: b" whole.
  auto [h, body] = agents::split_frontmatter("---\nname: a: b\n  --- \nrest\n");
  EXPECT_EQ(h, (std::map<std::string, std::string>{{"name", "a: b"}}));
  EXPECT_EQ(body, " \nrest\n");  // an indented closing line ends after its dashes
  // Without a header the text comes back untouched, byte order mark included.
  auto [h2, body2] = agents::split_frontmatter("\xEF\xBB\xBFno block");
  EXPECT_TRUE(h2.empty());
  EXPECT_EQ(body2, "\xEF\xBB\xBFno block");
  // An opening line that is never closed counts as no header, so the body is the full input.
  auto [h3, body3] = agents::split_frontmatter("---\nname: a\n");
  EXPECT_TRUE(h3.empty());
  EXPECT_EQ(body3, "---\nname: a\n");
}

// Shows how a router's free-form reply is reduced to a listed name. Wrappers such as backticks,
// code fences, quotes and small JSON objects are looked through, and letter case does not matter.
// In a sentence the name mentioned first wins: "First plan, then build and debug." gives plan
// although build is listed earlier. A reply naming no listed agent gives nothing, and no default
// is put in its place.
TEST(ClassifierAnswer, Replies) {
  std::vector<agents::Agent> listed = {agents::builtin("build"), agents::builtin("plan"), agents::builtin("debug")};
  agents::Agent planner;
  planner.name = "planner";
  // Added after plan on purpose: the two names share their first letters, and the list order
  // settles which one a sentence means. A reply of just "planner" still matches planner exactly.
  listed.push_back(planner);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plan", "plan"},
      {"  `plan`  ", "plan"},
      {"```\nplan\n```", "plan"},
      {R"({"agent":"plan"})", "plan"},
      {R"({"name":"debug"})", "debug"},
      {"name: \"plan\"", "plan"},
      {"PLAN", "plan"},
      {"planner", "planner"},
      {"debug\nbecause the test fails", "debug"},
      {"This needs the debug agent.", "debug"},
      {"I would pick debug rather than plan here.", "debug"},
      {"First plan, then build and debug.", "plan"},
      {"Use the planner", "plan"},  // same start: the earlier listed agent wins
      {R"({"agent":"ghost"})", std::nullopt},
      {"   \n\t ", std::nullopt},
      {"``````", std::nullopt},
      {"no agent named", std::nullopt},
  };
  for (const auto& [reply, expected] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(agents::parse_classifier_answer(reply, listed), expected);
  }
}

}  // namespace
