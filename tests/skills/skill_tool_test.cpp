// The skill tool's helpers: MIME types by extension, the configuration block and the
// tool-name check.
#include <gtest/gtest.h>

#include <fstream>

#include "skills/skill_tool.hpp"
#include "skills/types.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Checks what the skill tool's helpers return for fixed input: a MIME type for a path, a text
// block built from configuration files and a plain refusal for an unknown tool name. In the
// configuration cases the temporary directory itself is the skill folder, and each put overwrites
// the file the next block call reads.
TEST(SkillTool, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},   {"a.jpg", "image/jpeg"},       {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},   {"a.webp", "image/webp"},      {"a.svg", "image/svg+xml"},
      {"a.pdf", "application/pdf"}, {"a.mp4", "video/mp4"},    {"a.PNG", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"}};
  // Matching is case-sensitive, so a.PNG gets the same general type as a name without an
  // extension.
  for (const auto& [path, want] : cases) EXPECT_EQ(skills::util::mime_from_ext(path), want) << path;
}

class ConfigBlockTest : public testing_support::DataDirTest {
 protected:
  void put(const std::string& rel, const std::string& text) { std::ofstream(dir() / rel) << text; }
  std::optional<std::string> block() {
    skills::types::Skill s;
    s.dir = dir();
    return skills::util::skill_config_block(s);
  }
};

TEST_F(ConfigBlockTest, NoValuesGiveNoBlockAndFieldsOrderTheKeys) {
  EXPECT_FALSE(block());
  for (const char* none : {"{}", "[1, 2]", "not json"}) {
    put("config.values.json", none);
    EXPECT_FALSE(block()) << none;
  }
  // Without a config.json the keys keep their order in the file, and a null value is still
  // printed.
  put("config.values.json", R"({"c": null, "b": 1, "a": "x"})");
  EXPECT_EQ(block(), "\n\nSkill configuration (use these values as parameters):\n  c: null\n  b: 1\n  a: \"x\"");
  // Listed fields come first, so a precedes b; the numeric key is skipped, and c, which no field
  // names, follows at the end.
  put("config.json", R"({"fields": [{"key": "a"}, {"key": 5}, {"key": "b"}]})");
  EXPECT_EQ(block(), "\n\nSkill configuration (use these values as parameters):\n  a: \"x\"\n  b: 1\n  c: null");
  put("config.json", R"({"fields": "no list"})");
  EXPECT_EQ(block(), "\n\nSkill configuration (use these values as parameters):\n  c: null\n  b: 1\n  a: \"x\"");
}

TEST(SkillTool, UnknownToolNames) {
  skills::SkillRunContext ctx;
  auto [text, part] = skills::run_skill_tool("skill_list", core::json::Json::object(), ctx);
  EXPECT_EQ(text, "Unknown skill tool: skill_list");
  EXPECT_FALSE(part);
}

}  // namespace
