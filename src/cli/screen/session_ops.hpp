// Session operations both terminal screens share, written over their own entry types: the
// caller says which entries are prompts, how an entry is labelled and how wide a line may be.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace cli::screen {

// Writes a file the user asked for (export, starter files), creating its folder first; a
// failure names the path and the reason.
core::Status write_user_file(const std::filesystem::path& p, const std::string& text);

// Removes the last prompt entry and everything after it as one run on `stack`; the run's
// length, or nullopt when there is no prompt.
template <class E, class IsPrompt>
std::optional<size_t> undo_run(std::vector<E>& entries, std::vector<std::vector<E>>& stack, IsPrompt is_prompt) {
  size_t i = entries.size();
  while (i > 0 && !is_prompt(entries[i - 1])) --i;
  if (i == 0) return std::nullopt;
  std::vector<E> run(std::make_move_iterator(entries.begin() + long(i - 1)), std::make_move_iterator(entries.end()));
  entries.erase(entries.begin() + long(i - 1), entries.end());
  size_t n = run.size();
  stack.push_back(std::move(run));
  return n;
}

// Puts the newest run of `stack` back at the end; its length, or nullopt when there is none.
template <class E>
std::optional<size_t> redo_run(std::vector<E>& entries, std::vector<std::vector<E>>& stack) {
  if (stack.empty()) return std::nullopt;
  std::vector<E> run = std::move(stack.back());
  stack.pop_back();
  size_t n = run.size();
  for (E& e : run) entries.push_back(std::move(e));
  return n;
}

// The transcript as a Markdown file: prompts under "## User", replies under "## Assistant",
// each text without trailing white space; `kind` answers 'u', 'a' or anything else to skip.
template <class E, class Kind, class TrimEnd>
std::string transcript_markdown(const std::vector<E>& entries, Kind kind, TrimEnd trim_end) {
  std::string out;
  for (const E& e : entries) {
    char k = kind(e);
    if (k != 'u' && k != 'a') continue;
    out += k == 'u' ? "\n## User\n\n" : "\n## Assistant\n\n";
    out += trim_end(e.text);
    out += "\n";
  }
  return out;
}

// One timeline row: the number right-aligned in three columns, the time, the label and the
// first line of the text (without a trailing "\r") clipped to `clip` cells, two spaces apart.
std::string timeline_row(size_t index, const std::string& time, const std::string& label, const std::string& text,
                         size_t clip);

}  // namespace cli::screen
