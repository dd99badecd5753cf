// The skill-quality manifest compiled into the program: the sections the learning steps put
// into their model prompts, and the reader of the level-three sections of a skill manual.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace secretary::pipeline {

// The whole embedded manifest.
std::string_view skill_manifest();
// The text between "<!-- section:{name} -->" and its end marker (or the manifest's end),
// trimmed; empty when there is no such section.
std::string_view manifest_section(std::string_view name);
// A step's fixed system prompt, a blank line, and the manifest section `name`.
std::string with_manifest_section(std::string_view prompt, std::string_view name);
// The "### name ..." sections of a skill file by name (a later one replaces an earlier one);
// headings whose name is not lower-case letters and "_" open nothing, blank bodies are dropped.
std::map<std::string, std::string> skill_sections(std::string_view text);

}  // namespace secretary::pipeline
