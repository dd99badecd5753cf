// Tokens of single expressions: one table of inputs with their token lists or errors.
#include <gtest/gtest.h>

#include "executor/lexer.hpp"

namespace {

using executor::lexer::Tok;

// Flattens a token list or an error into one string, so a single comparison covers both outcomes.
// Tokens are joined by one space, with none before the first, so input without tokens gives "",
// just like the first two rows of the table.
std::string lex(const std::string& text) {
  auto r = executor::lexer::tokenize(text);
  if (!r.ok()) return "ERR " + r.error().message;
  std::string out;
  for (const auto& t : *r) {
    if (!out.empty()) out += ' ';
    out += executor::lexer::debug(t);
  }
  return out;
}

struct Case {
  const char* input;
  const char* expected;
};

// Some rows fix where the lexer stops and leaves work to later stages. A minus is its own Op, so
// "x=-1" ends in Op("-") Int(1) and not in Int(-1). "**" and "<=" are single tokens, but "+="
// comes out as Op("+") Op("="). Numbers take no exponent, so "1e5" splits into Int(1) and
// Name("e5"). Escapes that cannot be decoded stay in the text with their backslash.
TEST(Lexer, CaseTable) {
  const Case cases[] = {
      {"", ""},
      {"  \n\t \n", ""},
      {"a==b", "Name(\"a\") Op(\"==\") Name(\"b\")"},
      {"x=-1", "Name(\"x\") Op(\"=\") Op(\"-\") Int(1)"},
      {"a<>b", "Name(\"a\") Op(\"<\") Op(\">\") Name(\"b\")"},
      {"a != b <= c >= d ** e // f", "Name(\"a\") Op(\"!=\") Name(\"b\") Op(\"<=\") Name(\"c\") Op(\">=\") Name(\"d\") Op(\"**\") Name(\"e\") Op(\"//\") Name(\"f\")"},
      {"x += 1", "Name(\"x\") Op(\"+\") Op(\"=\") Int(1)"},
      {"!", "Op(\"!\")"},
      {"1.", "Float(1.0)"},
      {".5", "Dot Int(5)"},
      {"2.5 007", "Float(2.5) Int(7)"},
      {"3.14.15", "ERR Bad float"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"9223372036854775808", "ERR Bad int"},
      {"1e5", "Int(1) Name(\"e5\")"},
      {"0x1f", "Int(0) Name(\"x1f\")"},
      {"f'a{b}\\n'", "FStr(\"a{b}\\n\")"},
      {"F'x'", "FStr(\"x\")"},
      {"R'\\d'", "Str(\"\\\\d\")"},
      {"r'a\\'b'", "Str(\"a\\\\'b\")"},
      {"'it''s'", "Str(\"it\") Str(\"s\")"},
      {"'''a'b''c'''", "Str(\"a'b''c\")"},
      {"\"\"", "Str(\"\")"},
      {"'\\u00e9'", "Str(\"é\")"},
      {"'\\ud83d\\ude00'", "Str(\"😀\")"},
      {"'\\ud83d'", "Str(\"\\\\ud83d\")"},
      {"'\\x4'", "Str(\"\\\\x4\")"},
      {"'\\xff'", "Str(\"ÿ\")"},
      {"'\\q'", "Str(\"\\\\q\")"},
      {"'a\\0b'", "Str(\"a\\0b\")"},
      {"'\\x01'", "Str(\"\\u{1}\")"},
      {"`back`", "Str(\"back\")"},
      {"```a`b```", "Str(\"a`b\")"},
      {"rb'x'", "Name(\"rb\") Str(\"x\")"},
      {"'multi\nline'", "Str(\"multi\\nline\")"},
      {"x # note", "ERR Unexpected character: #"},
      {"a; b", "ERR Unexpected character: ;"},
      {"a & b", "ERR Unexpected character: &"},
      {"'open", "ERR Unterminated string literal"},
      {"'ends with\\", "ERR Unterminated string literal"},
      {"'''never closed''", "ERR Unterminated string literal"},
      {"سلام", "Name(\"سلام\")"},
      {"۱۲", "ERR Unexpected character: ۱"},
      {"x۱", "Name(\"x۱\")"},
      {"(a)[b]{c}:,.", "LParen Name(\"a\") RParen LBracket Name(\"b\") RBracket LBrace Name(\"c\") RBrace Colon Comma Dot"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(lex(c.input), c.expected) << "input: " << c.input;
}

TEST(Lexer, ReadStringReportsEndAndFlagInCodePoints) {
  // Positions count code points, not UTF-8 bytes: the prefix f is at 4, the opening quote at 5, ñ
  // at 6 and the closing quote at 10. The end is one past that quote, 11; counting the two bytes
  // of ñ would give 12.
  auto chars = executor::lexer::decode("x = f'ñ{a}' + 1");
  auto r = executor::read_string(chars, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "ñ{a}");
  EXPECT_TRUE(r->is_fstring);
  EXPECT_EQ(r->end, 11u);
  // Index 0 is the name x, which begins no literal, so the call must fail instead of searching
  // ahead for a quote.
  auto bad = executor::read_string(chars, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Expected string quote");
}

TEST(Lexer, DecodeUnicodeEscape) {
  // The doubled backslashes put the escapes into the text undecoded. They start at offsets 0, 6,
  // 12, 18 and 24.
  auto s = executor::lexer::decode("\\u00e9\\ud83d\\ude00\\udc00\\u12");
  auto a = executor::lexer::decode_unicode_escape(s, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, U'é');
  EXPECT_EQ(a->second, 6u);
  // A high surrogate takes in the low one after it: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Both
  // escapes are consumed, so the returned end is 18 rather than 12.
  auto b = executor::lexer::decode_unicode_escape(s, 6);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first, char32_t{0x1F600});
  EXPECT_EQ(b->second, 18u);
  EXPECT_FALSE(executor::lexer::decode_unicode_escape(s, 18));  // lone low surrogate
  EXPECT_FALSE(executor::lexer::decode_unicode_escape(s, 24));  // too short
}

TEST(Lexer, IsIdentifier) {
  EXPECT_FALSE(executor::lexer::is_identifier(""));
  EXPECT_FALSE(executor::lexer::is_identifier("1a"));
  EXPECT_FALSE(executor::lexer::is_identifier("a.b"));
  EXPECT_TRUE(executor::lexer::is_identifier("_x1"));
  EXPECT_TRUE(executor::lexer::is_identifier("نام_کاربر"));
  EXPECT_TRUE(executor::lexer::is_identifier("x²"));  // No (other number) may continue a name
}

}  // namespace
