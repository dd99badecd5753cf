// Tokens of one expression of agent code. The statement parser hands the lexer the text of a
// single expression (possibly spanning several physical lines); the lexer gives its tokens in
// order, with no positions, newlines or indentation. The string-literal reader is public
// because the agent step protocol decodes final-answer literals with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace executor::lexer {

struct Tok {
  enum class Kind { Int, Float, Str, FStr, Name, Op, LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Colon, Dot };
  Kind kind = Kind::Comma;
  int64_t i = 0;       // Int
  double f = 0.0;      // Float
  std::string text;    // Str, FStr, Name, Op

  static Tok make(Kind k) { Tok t; t.kind = k; return t; }
  static Tok make_text(Kind k, std::string s) { Tok t; t.kind = k; t.text = std::move(s); return t; }
  static Tok make_int(int64_t v) { Tok t; t.kind = Kind::Int; t.i = v; return t; }
  static Tok make_float(double v) { Tok t; t.kind = Kind::Float; t.f = v; return t; }

  // Kinds equal and, for kinds with a payload, payloads equal (floats numerically).
  bool operator==(const Tok& o) const;
};

// The form the parser quotes tokens in: `RParen`, `Int(5)`, `Float(2.5)`, `Op("=")`.
std::string debug(const Tok& t);

// Tokens of one expression text; the first error sentence on failure.
core::Result<std::vector<Tok>> tokenize(std::string_view text);

// A UTF-8 text decoded into code points (invalid bytes become U+FFFD).
std::u32string decode(std::string_view text);

// Decodes the `\u` escape whose backslash is at `i`; gives the code point and the index just
// past the escape, or nothing when the escape is malformed (surrogate pairs are combined).
std::optional<std::pair<char32_t, size_t>> decode_unicode_escape(const std::u32string& chars, size_t i);

// True for a non-empty text that starts with an alphabetic character or `_` and continues
// with alphabetic, numeric or `_` characters.
bool is_identifier(std::string_view text);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);  // general categories Nd, Nl, No

}  // namespace executor::lexer

namespace executor {

struct StringLiteral {
  std::string text;   // decoded content, UTF-8
  size_t end = 0;     // code point index just past the closing quote(s)
  bool is_fstring = false;
};

// Reads the one string literal whose prefix letter or opening quote is at code point index
// `start` of `chars`. Indexes count code points, not bytes.
core::Result<StringLiteral> read_string(const std::u32string& chars, size_t start);

}  // namespace executor
