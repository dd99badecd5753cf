// Turns the raw text deltas of one streamed step reply into deltas of the step's visible
// text: narration (cleaned of tool-call blocks), the streaming argument of a final_answer
// call, and answers of final-answer markers. Code and tool-call blocks are never shown, and
// the end of the text is held back while it may be the start of such a marker. While code
// streams, the parser also reports files the code is about to write.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::streaming {

struct TextDelta {
  std::string kind;  // always "text_delta"
  std::string id;    // the step's text part id
  std::string text;  // never empty
};

struct FileWrite {
  std::string tool;  // "write_file", "edit_file", "append_to_file" or "fs"
  std::string path;  // empty while the path is still arriving
  bool operator==(const FileWrite&) const = default;
};

class StepStreamParser {
 public:
  static StepStreamParser new_with_text_id(std::string text_id);

  std::vector<TextDelta> feed(std::string_view delta);
  std::vector<FileWrite> take_new_file_writes();
  std::vector<TextDelta> finish();
  // Whether an opening <code> tag has been seen (stays true; finish() does not reset it).
  bool in_code() const { return in_code_; }

 private:
  explicit StepStreamParser(std::string text_id) : text_id_(std::move(text_id)) {}
  void emit(std::vector<TextDelta>& out, std::string text);
  void emit_narration(std::vector<TextDelta>& out, std::string_view text, bool closing);
  // One pass of feed; false when the pass returns.
  bool pass(std::vector<TextDelta>& out);
  bool pass_answer_string(std::vector<TextDelta>& out);
  bool pass_code();
  bool pass_tool_call();
  bool pass_narration(std::vector<TextDelta>& out);

  std::string buffer_;
  std::string text_id_;
  std::set<std::string> reported_writes_;
  std::optional<char> answer_quote_;
  bool in_code_ = false;
  bool in_answer_string_ = false;
  bool in_tool_call_ = false;
  bool emitted_any_ = false;
};

// Bytes to hold back at the end of narration: a prefix of "final_answer" or an open marker.
size_t incomplete_marker_tail_len(std::string_view text);
// Bytes from the last "final_answer" whose JSON-object form has not closed yet.
size_t unfinished_marker_tail_len(std::string_view text);
// Bytes of a trailing "<tool..." or "</tool..." tag fragment (at most 120, no ">").
size_t incomplete_tool_tag_tail_len(std::string_view text);

}  // namespace agent::streaming
