// Word field results (a HYPERLINK field wraps its displayed result in a Link; every other
// field keeps its result), link-target classification, and the one field stack the DOCX,
// binary Word and RTF readers share.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dozavu/model/document.hpp"

namespace dozavu::shared::fields {

namespace mi = dozavu::model::inline_;

struct Token {
  enum class Kind { Text, Switch };
  Kind kind;
  std::string text;  // Text: the word or quoted string; Switch: the one (lowered) character
};

std::vector<Token> tokenize(std::string_view instruction);
std::vector<mi::Inline> field_result(std::string_view instruction, std::vector<mi::Inline> result);
mi::LinkTarget classify(std::string target);
mi::LinkTarget classify_rel_target(bool external, std::string target);

struct FieldFrame {
  std::string instruction;
  std::vector<mi::Inline> result;
  bool in_result = false;
};

// Open fields while a reader walks its runs. No frame opens past `max_open_fields`: a deeper
// begin is counted and matched with its end, and what it displays joins the innermost open
// field, so hostile nesting cannot make links arbitrarily deep or copying quadratic.
class FieldStack {
 public:
  static constexpr size_t max_open_fields = 32;

  void begin();
  void separate();
  // Instruction text of the innermost field; ignored when no field is open.
  void instruction(std::string_view text);
  // False when no field is open: the caller keeps the inline itself.
  bool add(mi::Inline inline_);
  // Closes the innermost field. The inlines come back only when the outermost field closes;
  // a nested field's result goes into its parent.
  std::vector<mi::Inline> end();
  // True when the innermost open field is showing its result (its separator was seen).
  bool in_result() const { return !frames_.empty() && frames_.back().in_result; }
  // Closes every field left open at the end of a range, innermost first, without reading
  // their instructions: each result joins the field below when that one shows its result
  // (and is dropped otherwise); the outermost field's result comes back.
  std::vector<mi::Inline> close_unfinished();
  bool open() const { return !frames_.empty(); }
  size_t depth() const { return frames_.size(); }
  size_t overflow() const { return overflow_; }

 private:
  std::vector<FieldFrame> frames_;
  size_t overflow_ = 0;
};

}  // namespace dozavu::shared::fields
