// Readers of a model's step reply in the code-action protocol: the code to run, the prose
// around it, final answers written as prose, and the clean-up of tool-call blocks. All are
// pure functions over text and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace agent::streaming {

// "(?i)<tool_call\b[^>]*>" and "(?i)</tool_call\s*>", compiled once and shared.
const re2::RE2& tool_call_opener_re();
const re2::RE2& tool_call_closer_re();

// The code of a reply: the <code> blocks (or ```python fences) joined by a blank line, or the
// whole reply when it parses as code. Otherwise the error is the text to show the model.
core::Result<std::string> parse_code_blobs(std::string_view reply);

// Drops trailing white space and literal "\n", "\t", "\r" or "\" left at the end of a blob.
std::string strip_trailing_literal_escapes(std::string_view text);

// The prose of a reply: code blocks and tool-call blocks removed, trimmed.
std::string strip_code_block(std::string_view reply);

struct MarkerSplit {
  std::string before;                // the text before the marker (all of it when none)
  std::optional<std::string> answer;  // the answer of the first complete marker
};
// Finds `final_answer("...")` or `final_answer {"answer": "..."}` written in prose.
MarkerSplit split_final_answer_marker(std::string_view text);

// Renames `final_answer` used as a value to `final_answer_variable`, keeping the calls.
std::string fix_final_answer_code(std::string_view code);

// Escapes a text for use between double quotes in generated code.
std::string escape_py_string(std::string_view text);

// Removes tool-call blocks (also an unterminated one at the end) and stray closing tags.
std::string clean_narration(std::string_view text);

// True when prose that names a tool also announces an action ("I will", "let me", ...).
bool prose_looks_like_action_plan(std::string_view text);

}  // namespace agent::streaming
