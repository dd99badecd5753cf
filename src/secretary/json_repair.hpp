// Cleaning a model's JSON reply before the learning steps read it: the Markdown fence a
// model wraps around its object, and a reply cut off before its end (usually at the reply
// token limit), rebuilt into the longest part of it that still parses. Pure functions; any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::pipeline {

// Trimmed (Unicode white space), one leading "```json" (lower case) or bare "```" dropped,
// one trailing "```" dropped, trimmed again. Another language word after the backticks stays.
std::string strip_json_fence(std::string_view text);

// The longest prefix of `text` that ends at a cut point (right after a complete string, or
// right after a container closed inside the top-level object) and parses once the arrays and
// objects still open at the end of the text are closed. Nothing when the text holds no "{",
// no cut point, or no candidate parses. Text before the first "{" stays in every candidate.
std::optional<core::json::Json> repair_truncated_json(std::string_view text);

// How every learning step reads its model reply as its record: the fence stripped, a strict
// read first; when that fails, the repaired reply if it reads as the record; otherwise the
// strict read's own error (the JSON reader's message with line and column, or the record's
// field error), never an error of the repaired read. `read` maps a JSON value onto the record.
template <class T, class Read>
core::Result<T> read_json_reply(std::string_view reply, Read&& read) {
  const std::string stripped = strip_json_fence(reply);
  core::Error strict_error;
  if (auto v = core::json::parse_strict(stripped)) {
    core::Result<T> record = read(*v);
    if (record) return record;
    strict_error = std::move(record).error();
  } else {
    strict_error = std::move(v).error();
  }
  if (auto repaired = repair_truncated_json(stripped)) {
    core::Result<T> record = read(*repaired);
    if (record) return record;
  }
  return strict_error;
}

}  // namespace secretary::pipeline
