// The skill state file: location, the move of the older file, merging, namespaced sets with
// the swap-remove order, and writers of one file that lose nothing.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "skill_fixture.hpp"
#include "skills/embedded/state.hpp"

using core::json::Json;
namespace se = skills::embedded;

namespace {

// Exercises the JSON file in which a skill keeps its state: where it lies, how an older file
// inside the skill folder is taken over, and how saves and single-key sets change it. Each test
// gets its own temporary tree from SkillDir, computes the path with skill_state_path and compares
// both the loaded value and the text on disk. Loading can itself change the disk, since it moves
// the older file.
TEST(SkillState, LivesBesideTheSkillsFolders) {
  SkillDir dir;
  EXPECT_EQ(se::skill_state_path(dir.skill), dir.tmp.path() / "config" / "skill-state" / "webapp-demo.json");
  skills::types::Skill other = dir.skill;
  other.dir = dir.tmp.path() / "config" / "ai" / "skills-acme" / "webapp-demo";
  // The path depends on the skill's name and the config folder above, not on the skills folder
  // between them, so both folders share one state file.
  EXPECT_EQ(se::skill_state_path(other), se::skill_state_path(dir.skill));
  skills::types::Skill shallow;
  shallow.name = "s";
  shallow.dir = "/a";
  // With too few parent folders to climb, skill-state is placed in the skill's own folder.
  EXPECT_EQ(se::skill_state_path(shallow), std::filesystem::path("/a/skill-state/s.json"));
}

TEST(SkillState, MovesTheOlderFile) {
  SkillDir dir;
  dir.write("server/state.json", R"({"a": 1})");
  EXPECT_EQ(se::skill_state_load(dir.skill), Json::parse(R"({"a":1})"));
  // The space after the colon survives, so the text is carried over as it was and not written anew
  // from parsed JSON.
  EXPECT_EQ(dir.read(se::skill_state_path(dir.skill)), R"({"a": 1})");
  EXPECT_FALSE(std::filesystem::exists(dir.skill.dir / "server/state.json"));
}

TEST(SkillState, FailedMoveKeepsTheOlderFile) {
  SkillDir dir;
  dir.write("server/state.json", R"({"a": 1})");
  // A file where the state folder belongs: the new file cannot be written.
  std::ofstream(se::skill_state_path(dir.skill).parent_path()) << "blocker";
  EXPECT_EQ(se::skill_state_load(dir.skill), Json::object());
  // The older file goes away only once the new one is in place; here it stays whole although the
  // load returned an empty object.
  EXPECT_EQ(dir.read(dir.skill.dir / "server/state.json"), R"({"a": 1})");
}

TEST(SkillState, SaveAndNamespacedSets) {
  // A null value removes the key, and the last key fills the gap: dropping a from a, b, c leaves
  // c, b. A root or namespace that is not an object stays unchanged, while text that does not
  // parse is replaced.
  struct Case { const char* stored; const char* ns; const char* key; const char* value; const char* want; };
  for (auto c : std::vector<Case>{
           {nullptr, "skill", "k", "1", R"({"skill":{"k":1}})"},
           {R"({"skill":{"k":1,"m":3}})", "skill", "k", "2", R"({"skill":{"k":2,"m":3}})"},
           {"{}", "ch:42", "x", "null", R"({"ch:42":{}})"},
           {R"({"skill":{"a":1,"b":2,"c":3}})", "skill", "a", "null", R"({"skill":{"c":3,"b":2}})"},
           {R"({"skill":{"a":1,"b":2,"c":3}})", "skill", "c", "null", R"({"skill":{"a":1,"b":2}})"},
           {R"({"old":true,"skill":5})", "skill", "a", "1", R"({"old":true,"skill":5})"},
           {R"([1,2])", "skill", "a", "1", "[1,2]"},
           {"not json", "skill", "a", "1", R"({"skill":{"a":1}})"},
       }) {
    SkillDir dir;
    auto path = se::skill_state_path(dir.skill);
    if (c.stored) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << c.stored;
    }
    se::skill_state_set_namespaced(dir.skill, c.ns, c.key, Json::parse(c.value));
    EXPECT_EQ(core::json::dump_compact(se::skill_state_load(dir.skill)), c.want) << c.stored;
    // Written pretty-printed.
    EXPECT_EQ(dir.read(path), core::json::dump_pretty(Json::parse(c.want)));
  }
  SkillDir dir;
  EXPECT_EQ(se::skill_state_load(dir.skill), Json::object());
  se::skill_state_save(dir.skill, Json::parse(R"({"skill":{"k":1}})"));
  // A save merges at the top level, so this one adds ch:1 and leaves the earlier skill namespace
  // in place.
  se::skill_state_save(dir.skill, Json::parse(R"({"ch:1":{}})"));
  EXPECT_EQ(core::json::dump_compact(se::skill_state_load(dir.skill)), R"({"skill":{"k":1},"ch:1":{}})");
  // The file may hold a healed session's token: only its owner reads it.
  EXPECT_EQ(std::filesystem::status(se::skill_state_path(dir.skill)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SkillState, ConcurrentWritersLoseNoKey) {
  SkillDir dir;
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 1000; ++i) se::skill_state_set_namespaced(dir.skill, "skill", prefix + std::to_string(i), i);
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  // Each set reads, changes and rewrites the whole file. Two writers with 1000 distinct keys each
  // must leave 2000; an overlapping rewrite would drop some.
  EXPECT_EQ(se::skill_state_load(dir.skill)["skill"].size(), 2000u);
}

}  // namespace
