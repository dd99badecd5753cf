// Syntax highlighting of code blocks: a small lexer per language family (comments, strings,
// numbers, keywords, type names) and a line mode for diffs. One highlighter per code block; it
// carries only whether a block comment is still open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace md::code {

enum class Kind { Plain, Comment, String, Number, Keyword, Type, Added, Removed };

using Token = std::pair<Kind, std::string>;
using TokenView = std::pair<Kind, std::string_view>;

class Highlighter {
 public:
  // From the info string after the fence; an unknown language highlights nothing.
  explicit Highlighter(std::string_view info);

  // Tokens of one line (without its line feed); their texts concatenate to the line.
  std::vector<Token> line(std::string_view text);
  // The same tokens as views into `text`, written over `out` (whose room is kept for the
  // next line).
  void line_views(std::string_view text, std::vector<TokenView>& out);

  // Whether lines get colours beyond the plain code colour.
  bool active() const { return diff_ || line_comments_.has_value(); }

 private:
  std::optional<std::vector<std::string_view>> line_comments_;
  std::string_view quotes_;
  const std::vector<std::string_view>* keywords_ = nullptr;
  const std::vector<std::string_view>* types_ = nullptr;
  std::string_view block_open_, block_close_;
  bool diff_ = false;
  bool in_block_ = false;
};

}  // namespace md::code
