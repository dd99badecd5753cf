// A skill folder in a temporary directory, laid out like config/ai/skills/<name>.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "core/tempfile.hpp"
#include "skills/types.hpp"

// Builds an empty skill folder inside a fresh temporary directory and a Skill record whose name
// and dir point at it. write and read then work on real files in binary, and no SKILL.md exists
// until a test writes one.
struct SkillDir {
  core::TempDir tmp = core::TempDir::create("skilltest").value();
  skills::types::Skill skill;

  explicit SkillDir(std::string name = "webapp-demo") {
    skill.name = name;
    skill.dir = tmp.path() / "config" / "ai" / "skills" / name;
    std::filesystem::create_directories(skill.dir);
  }
  void write(const std::string& rel, const std::string& text) const {
    auto p = skill.dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
