// The texts that turn a chat into skill files: the transcript with its cuts, both prompts'
// variants, the answer readers, and the folder opener with stub file managers on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/tempfile.hpp"
#include "skills/authoring.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Builds a message from the fields the transcript uses. An empty mode is left as it is, and the
// transcript then prints it as "build".
models::Message msg(std::string role, std::string content, std::vector<Json> parts = {}, std::string mode = "") {
  models::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.parts = std::move(parts);
  m.mode = std::move(mode);
  return m;
}

// Dereferences the parse result without a check, so the text passed in must be valid JSON.
Json part(const char* text) { return *core::json::parse(text); }

// Covers the cut at 2000 characters, the roles that are left out, and one line for each kind of
// message part.
TEST(SkillTranscript, RendersAndCuts) {
  // One text at the limit and one just over it: the first stays whole, the second loses its last
  // character and gets an ellipsis.
  const std::string x2000(2000, 'x'), x2001(2001, 'x');
  EXPECT_EQ(skills::util::render_transcript({msg("user", x2000)}), "### USER [mode: build]\n" + x2000 + "\n\n");
  EXPECT_EQ(skills::util::render_transcript({msg("user", x2001)}), "### USER [mode: build]\n" + x2000 + "…\n\n");
  // Characters, not bytes.
  EXPECT_EQ(skills::util::truncate("ééé", 2), "éé…");
  // The system message disappears. The assistant's content is not printed either, because the text
  // of an assistant turn is taken from its parts; with no parts, just the heading remains.
  EXPECT_EQ(skills::util::render_transcript({msg("system", "s"), msg("assistant", "hidden", {}, "plan")}),
            "### ASSISTANT [mode: plan]\n\n");
  // The tool parts vary input and output: an object is printed as compact JSON, a missing input
  // leaves the brackets empty, a string keeps its quotes, and an output that is no string (5)
  // counts as empty. Blank reasoning, the image and the part without a type leave no line.
  const std::string t = skills::util::render_transcript({msg(
      "assistant", "",
      {part(R"({"type":"tool","name":"bash","input":{"a":1},"output":"ok"})"), part(R"({"type":"tool","name":"t"})"),
       part(R"({"type":"tool","name":"n","input":"s","output":5})"), part(R"({"type":"reasoning","text":"   "})"),
       part(R"({"type":"reasoning","text":"why"})"), part(R"({"type":"question","question":"Which?"})"),
       part(R"({"type":"text","text":"Done"})"), part(R"({"type":"image"})"), part(R"({"text":"no type"})")})});
  // The space after "->" stays even when there is no output.
  EXPECT_EQ(t,
            "### ASSISTANT [mode: build]\n  tool bash({\"a\":1}) -> ok\n  tool t() -> \n  tool n(\"s\") -> \n"
            "> reasoning: why\n  asked user: Which?\nDone\n\n");
}

// Builds the prompt once with all options filled and once with all of them blank. Most checks look
// for single fragments; the comparison at the end fixes their order.
TEST(SkillPrompts, MakeSkillVariants) {
  const std::vector<models::Message> chat = {msg("user", "hi")};
  // The spaces around the arguments must be gone in the prompt. The last argument picks the
  // "Generalize it" section over the one that keeps the skill specific.
  const std::string with = skills::util::build_skill_prompt(chat, "  pdf split ", " pdf-tools ", " be brief ", true);
  EXPECT_NE(with.find("The user said: \"pdf split\"\n\nBuild THIS skill"), std::string::npos);
  EXPECT_NE(with.find("## Generalize it — don't transcribe\n"), std::string::npos);
  EXPECT_NE(with.find("\nThe user suggested this skill name: `pdf-tools`. Use it (slugified if needed).\n"), std::string::npos);
  EXPECT_NE(with.find("\n## User instructions for the skill\nbe brief\n"), std::string::npos);
  EXPECT_NE(with.find("## Skill authoring guide (follow this exactly)\n\n# TolVane Skills — Contributor Guide\n"),
            std::string::npos);
  // The conversation comes last, after all instructions.
  EXPECT_TRUE(with.ends_with("\n## The conversation to distill\n\n### USER [mode: build]\nhi\n\n"));

  // Arguments of spaces count as missing, just like the empty one, so the fallback texts appear
  // and the user instructions lose their heading too.
  const std::string without = skills::util::build_skill_prompt(chat, " ", "", "  ", false);
  EXPECT_NE(without.find("\nNo target was described: distill the chat"), std::string::npos);
  EXPECT_NE(without.find("\nKeep this skill SPECIFIC to the task"), std::string::npos);
  EXPECT_NE(without.find("\nNo name was provided: choose a short"), std::string::npos);
  EXPECT_EQ(without.find("## User instructions"), std::string::npos);
  EXPECT_EQ(without.find("Generalize it"), std::string::npos);
  // Pieces in their order, with the guide whole between its heading and the rules.
  const std::string guide(skills::util::contributor_guide());
  // The expected head below is built from this same guide, so an empty or cut guide would pass
  // there; the minimum size catches it here.
  EXPECT_GT(guide.size(), 7000u);
  const std::string head =
      "# Make a skill from this conversation\n\nA user finished a useful task in the chat below and wants to capture "
      "part of it as a reusable skill. Create a new skill following the guide included below.\n\n\nNo target was "
      "described: distill the chat into the most useful single skill you can find in it, keeping the scope tight.\n"
      "## Skill authoring guide (follow this exactly)\n\n" + guide + "\n\n## What to produce\n\n- Write the skill into";
  // A prefix comparison also fails when pieces are swapped or repeated, which the searches above
  // would miss.
  EXPECT_TRUE(without.starts_with(head));
}

// Checks the update prompt before and after SKILL.md exists, then the two functions that read
// marked sections and the skill name out of a text.
TEST(SkillPrompts, UpdatePromptAndReaders) {
  auto tmp = core::TempDir::create("tv-update");
  skills::types::Skill s;
  s.name = "pdf";
  s.dir = tmp->path() / "pdf";
  // Neither the folder nor a version exists yet: the markdown block stays empty and the version
  // shows as 1.0.0 with a note. A focus of spaces adds no section.
  const std::string none = skills::update::build_update_prompt(s, {msg("user", "u")}, "  ");
  EXPECT_NE(none.find("## The existing skill\n\nName: pdf\nVersion: 1.0.0 (no version set)\n\n```markdown\n\n```\n\n"),
            std::string::npos);
  EXPECT_EQ(none.find("## User focus"), std::string::npos);
  EXPECT_TRUE(none.ends_with("SETUP_MD_START\n<the COMPLETE revised setup.md if the change touches dependencies/env, "
                             "otherwise the single word UNCHANGED>\nSETUP_MD_END\n"));
  // The prompt quotes SKILL.md from disk when it is built, so this write is enough to change the
  // second prompt.
  testing_support::write_file(s.dir / "SKILL.md", "---\nname: pdf\n---\nB");
  s.version = "1.2.3";
  const std::string focused = skills::update::build_update_prompt(s, {}, " speed ");
  EXPECT_NE(focused.find("Version: 1.2.3\n\n```markdown\n---\nname: pdf\n---\nB\n```"), std::string::npos);
  EXPECT_NE(focused.find("\n## User focus\nThe user asked to specifically look for: \"speed\". Prioritise"), std::string::npos);

  using skills::update::extract;
  // The text between the markers is trimmed. Without an end marker the rest of the text is taken,
  // without a start marker there is no result, and of two marked sections the first one wins.
  EXPECT_EQ(extract("a SKILL_MD_START  x  SKILL_MD_END b", "SKILL_MD_START", "SKILL_MD_END"), "x");
  EXPECT_EQ(extract("SKILL_MD_START\n rest \n", "SKILL_MD_START", "SKILL_MD_END"), "rest");
  EXPECT_EQ(extract("none", "SKILL_MD_START", "SKILL_MD_END"), std::nullopt);
  EXPECT_EQ(extract("S 1 E S 2 E", "S", "E"), "1");

  using skills::update::parse_frontmatter_name;
  // Both layers of quotes are stripped and the first name line wins. Windows line endings and
  // indentation are accepted, but without an opening "---" line the name is empty.
  EXPECT_EQ(parse_frontmatter_name("---\nname: \"'first'\"\nname: second\n---\n"), "first");
  EXPECT_EQ(parse_frontmatter_name("---\r\n  name:  spaced \r\n---\r\n"), "spaced");
  EXPECT_EQ(parse_frontmatter_name("name: x\n"), "");
  EXPECT_EQ(parse_frontmatter_name("---\nname:\n---\n"), "");
}

// A PATH holding only stub programs that write their name and argument into a file.
class FolderOpener : public ::testing::Test {
 protected:
  // Swaps PATH for the stub folder, so that no real file manager can be found or opened. The old
  // values are copied before setenv, which may invalidate what getenv returned.
  void SetUp() override {
    tmp_.emplace(*core::TempDir::create("tv-open"));
    bin_ = tmp_->path() / "bin";
    fs::create_directories(bin_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // An optional keeps "not set" apart from "set but empty", so TearDown can restore either
    // state.
    if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) old_desktop_ = d;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise search a PATH
  // whose stub folder is gone.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_desktop_) ::setenv("XDG_CURRENT_DESKTOP", old_desktop_->c_str(), 1);
    else ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  // The script runs with this PATH in force, so it names /bin/sh in full and uses echo, which the
  // shell has built in.
  void stub(const std::string& name) {
    const fs::path p = bin_ / name;
    // The temporary stream closes at the end of this statement. A script still open for writing
    // could not be executed on Linux.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $1\" > " << (tmp_->path() / "opened").string() << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // The stub runs in a process of its own, so its file may appear after open_folder returns. Waits
  // 250 times 20 ms, or 5 s, multiplied by the time scale, and gives an empty string if nothing
  // comes.
  std::string opened() {
    for (int i = 0; i < 250 * testing_support::kTimeScale; ++i) {
      if (fs::exists(tmp_->path() / "opened")) {
        std::string t = testing_support::read_file(tmp_->path() / "opened");
        // The shell creates the file before echo fills it, so an empty file means that the text is
        // still on its way.
        if (!t.empty()) return t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  std::optional<core::TempDir> tmp_;
  fs::path bin_;
  std::string old_path_;
  std::optional<std::string> old_desktop_;
};

TEST_F(FolderOpener, DesktopProgramFirstThenFixedList) {
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  // The desktop's own programs come first and the fixed list follows whole, so dolphin and
  // konqueror appear twice.
  EXPECT_EQ(skills::util::file_manager_candidates("kde"),
            (std::vector<std::string>{"dolphin", "konqueror", "nautilus", "pcmanfm-qt", "pcmanfm", "thunar", "nemo",
                                      "caja", "dolphin", "konqueror"}));
  // With dolphin missing, konqueror is the first KDE choice that exists. Nautilus leads the fixed
  // list, so it would win if the desktop were ignored.
  stub("konqueror");
  stub("nautilus");
  // Neither this folder nor its parent exists; open_folder has to create both.
  const fs::path folder = tmp_->path() / "skills" / "new";
  ASSERT_TRUE(skills::util::open_folder(folder).ok());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(opened(), "konqueror " + fs::canonical(folder).string() + "\n");
}

TEST_F(FolderOpener, NoFileManagerListsEveryTry) {
  ::unsetenv("XDG_CURRENT_DESKTOP");
  auto r = skills::util::open_folder(tmp_->path() / "f");
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.starts_with("no file manager found (tried nautilus (")) << m;
  // Each search starts where the last name was found, so the names must appear in this order and
  // not just somewhere in the message.
  size_t at = 0;
  for (const char* p : {"nautilus (", ", pcmanfm-qt (", ", pcmanfm (", ", thunar (", ", nemo (", ", caja (",
                        ", dolphin (", ", konqueror (", "): "}) {
    size_t next = m.find(p, at);
    ASSERT_NE(next, std::string::npos) << p << " in " << m;
    at = next;
  }
  // With none of the managers above on PATH, xdg-open alone is enough.
  stub("xdg-open");
  ASSERT_TRUE(skills::util::open_folder(tmp_->path() / "f").ok());
  EXPECT_EQ(opened(), "xdg-open " + fs::canonical(tmp_->path() / "f").string() + "\n");
}

}  // namespace
