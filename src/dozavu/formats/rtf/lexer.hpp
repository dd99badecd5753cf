// The RTF tokenizer and what every pass over the same bytes shares: destination pre-scans,
// the input test, the document code page and the font table's code pages. Tokens carry raw
// bytes; text is decoded only when the parser flushes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dozavu::formats::rtf::lexer {

struct Token {
  enum class Kind : uint8_t { GroupStart, GroupEnd, ControlWord, ControlSymbol, HexByte, TextByte, Binary };
  Kind kind = Kind::TextByte;
  std::string_view name;  // ControlWord: the letters; Binary: the data
  std::optional<int32_t> param;
  unsigned char byte = 0;  // ControlSymbol, HexByte, TextByte
};

// Borrows its input; never allocates, never fails.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}
  std::optional<Token> next_token();
  size_t position() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// The contents of every group whose first control word (after an optional \*) is `name`.
std::vector<std::string_view> destination_groups(std::string_view text, std::string_view name);

bool is_rtf(std::string_view input);

// WHATWG encoding names.
std::string_view document_code_page(std::string_view input);
std::unordered_map<int32_t, std::string_view> font_code_pages(std::string_view input, std::string_view doc_cp);

bool is_skipped_destination(std::string_view name);

}  // namespace dozavu::formats::rtf::lexer
