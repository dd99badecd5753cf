// The selectable agents of a chat: the four built-in ones (build, plan, auto, debug) and the
// custom personas the user keeps as Markdown files in "ai/agents" under the data directory.
// Nothing is cached: every call reads the persona folder again, so an edited file counts on
// the next turn. The chat turn takes the opening of its system prompt from effective_persona;
// the auto-mode router lists classification_menu and reads the model's reply with
// parse_classifier_answer.
//
// Enabled staff members are agents too, after the persona files: their persona.md with the
// standing orders of their brief appended.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace agents {

struct Agent {
  std::string name;         // what selects the agent
  std::string title;        // display title
  std::string description;  // one line for menus
  std::string mode;         // "build", "plan" or "debug"; "auto" only for the built-in auto agent
  bool builtin = false;
  std::optional<std::string> persona;         // opening text of the run's system prompt
  std::optional<std::filesystem::path> file;  // the persona file it was read from

  // {"name", "title", "description", "mode", "builtin", "persona", "file"}; absent values null.
  core::json::Json to_json() const;
  bool operator==(const Agent&) const = default;
};

// The guidance text of a mode: plan, debug and auto have one; build and anything else "".
std::string_view mode_text(std::string_view mode);

// "ai/agents" under the data directory.
std::filesystem::path personas_dir(const std::filesystem::path& data_dir);

// The built-in agent of that name: "auto", "plan" and "debug" give theirs, anything else build.
Agent builtin(std::string_view name);

// build, plan, debug, then every persona file's agent sorted by name (bytewise, stable; a
// custom agent named like a built-in one is listed as well). The auto agent is not listed.
std::vector<Agent> list(const std::filesystem::path& data_dir);

// The first listed agent with exactly that name.
std::optional<Agent> get(const std::filesystem::path& data_dir, std::string_view name);

// The agent that runs for a requested name: "main" is build and "auto" is auto without a
// lookup; an empty or unknown name runs as build. Never fails.
Agent resolve(const std::filesystem::path& data_dir, std::string_view name);

// The resolved agent's persona text; for a built-in agent without one its mode text, for
// a custom agent without one the generic persona of the requested name.
std::string persona(const std::filesystem::path& data_dir, std::string_view name);

// The opening of a run's system prompt: the resolved agent's own persona text (followed by
// two line feeds when not blank), then the mode text of the run's mode.
std::string effective_persona(const std::filesystem::path& data_dir, std::string_view name, std::string_view mode);

// "You are the code reviewer agent. ..." for "code-reviewer" or "code_reviewer".
std::string generic_persona(std::string_view name);

// Splits a leading "---" block of "key: value" lines from the body. Without a block (or
// with one that is never closed) the map is empty and the body is the whole text.
std::pair<std::map<std::string, std::string>, std::string> split_frontmatter(std::string_view text);

// The custom agent of one persona file, or none when it cannot be read or has no name.
std::optional<Agent> parse_persona_file(const std::filesystem::path& path);

// The menu of selectable agents for the auto-mode router: four lines per agent of list()
// ("- name: ", "  title: ", "  mode: ", "  description: "), leaving out the name or mode
// "auto", entries joined by one line feed.
std::string classification_menu(const std::filesystem::path& data_dir);

// Reads a router reply back into the name of one of `candidates`: the bare name, the name in
// backticks, a JSON object's "agent" or "name", a "name:" label, or else the name that occurs
// earliest in the reply ignoring ASCII case. None when no candidate is named.
std::optional<std::string> parse_classifier_answer(std::string_view reply, const std::vector<Agent>& candidates);

}  // namespace agents
