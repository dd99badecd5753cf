/*
 * Turns expression text into tokens in one left-to-right pass over decoded code points, which lets
 * lookahead and returned positions be plain indexes instead of byte offsets. `tokenize` picks a
 * branch from the character at `i`, and that branch moves `i` past what it consumed; the first
 * error ends the pass and no tokens are returned. Quoted text goes to `read_string`, which undoes
 * the escapes and reports the index where scanning resumes. Token text is stored as UTF-8 again.
 * The `debug` helpers only render tokens for messages and play no part in scanning.
 */
#include "executor/lexer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <utf8proc.h>

#include "core/unicode.hpp"
#include "executor/text_num.hpp"

namespace executor::lexer {

namespace {

// Inclusive at both ends.
struct Range { char32_t lo, hi; };
// `is_alphabetic` does a binary search here, so the included ranges must be in ascending order and
// must not overlap.
constexpr Range kAlphabetic[] = {
#include "executor/alphabetic_table.inc"
};

bool is_quote(char32_t c) { return c == U'"' || c == U'\'' || c == U'`'; }
bool is_hex(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
// Call only after `is_hex` accepted `c`; other characters give a meaningless number. For example
// 'b' gives 1 + 10 = 11.
unsigned hex_val(char32_t c) {
  if (c >= U'0' && c <= U'9') return c - U'0';
  if (c >= U'a' && c <= U'f') return c - U'a' + 10;
  return c - U'A' + 10;
}

// Shortest round-trip digits, Rust Debug style: exponent form outside [1e-4, 1e16).
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero must be handled before the magnitude test below, which would otherwise send it to the
  // exponent form. `signbit` is needed because -0.0 == 0.0.
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  double mag = std::fabs(v);
  // `to_chars` writes a signed exponent of at least two digits, so the plus sign and leading zeros
  // are cut: 1e16 comes out as "1e+16" and becomes "1e16", 0.00001 goes from "1e-05" to "1e-5".
  if (mag < 1e-4 || mag >= 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + ex;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole numbers print without a point in fixed form; the suffix keeps Float(2.0) distinct from
  // Int(2).
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_text(const std::string& s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = core::text::next_code_point(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          core::text::append_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

const char* kind_name(Tok::Kind k) {
  switch (k) {
    case Tok::Kind::Int: return "Int";
    case Tok::Kind::Float: return "Float";
    case Tok::Kind::Str: return "Str";
    case Tok::Kind::FStr: return "FStr";
    case Tok::Kind::Name: return "Name";
    case Tok::Kind::Op: return "Op";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
    case Tok::Kind::LBracket: return "LBracket";
    case Tok::Kind::RBracket: return "RBracket";
    case Tok::Kind::LBrace: return "LBrace";
    case Tok::Kind::RBrace: return "RBrace";
    case Tok::Kind::Comma: return "Comma";
    case Tok::Kind::Colon: return "Colon";
    case Tok::Kind::Dot: return "Dot";
  }
  return "?";
}

std::string to_utf8(const std::u32string& s, size_t from, size_t to) {
  std::string out;
  for (size_t k = from; k < to; ++k) core::text::append_utf8(out, s[k]);
  return out;
}

}  // namespace

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  // Finds the first range that starts after `c`; only the range just before it can hold `c`. With
  // ranges 10-20 and 30-40, c = 25 lands on 30-40, steps back to 10-20 and fails the upper bound
  // check.
  auto it = std::upper_bound(std::begin(kAlphabetic), std::end(kAlphabetic), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kAlphabetic)) return false;
  --it;
  return c >= it->lo && c <= it->hi;
}

// Wider than the digits that start a number token: a character such as '²' may continue a name,
// but `tokenize` begins numbers with ASCII 0-9 only.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  if (c > 0x10FFFF) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

// Compares only the payload that belongs to the kind; the other fields keep their defaults and
// carry no meaning.
bool Tok::operator==(const Tok& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Int: return i == o.i;
    case Kind::Float: return f == o.f;
    case Kind::Str: case Kind::FStr: case Kind::Name: case Kind::Op: return text == o.text;
    default: return true;
  }
}

std::string debug(const Tok& t) {
  std::string name = kind_name(t.kind);
  switch (t.kind) {
    case Tok::Kind::Int: return name + "(" + std::to_string(t.i) + ")";
    case Tok::Kind::Float: return name + "(" + debug_float(t.f) + ")";
    case Tok::Kind::Str: case Tok::Kind::FStr: case Tok::Kind::Name: case Tok::Kind::Op:
      return name + "(" + debug_text(t.text) + ")";
    default: return name;
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop does
  // not reallocate.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(core::text::next_code_point(text, i));
  return out;
}

// The caller has already seen the backslash and the `u`; they are not checked again here.
std::optional<std::pair<char32_t, size_t>> decode_unicode_escape(const std::u32string& s, size_t i) {
  // Does no bounds check of its own, so each use must first make sure that four characters exist
  // from `at`.
  auto hex4 = [&](size_t at) -> std::optional<unsigned> {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (!is_hex(s[at + k])) return std::nullopt;
      v = v * 16 + hex_val(s[at + k]);
    }
    return v;
  };
  if (i + 5 >= s.size()) return std::nullopt;
  auto v = hex4(i + 2);
  if (!v) return std::nullopt;
  if (*v < 0xD800 || *v > 0xDFFF) return std::make_pair(static_cast<char32_t>(*v), i + 6);
  // A low surrogate cannot come first; only a high one (D800-DBFF) goes on to look for its
  // partner.
  if (*v >= 0xDC00) return std::nullopt;
  if (i + 11 >= s.size() || s[i + 6] != U'\\' || s[i + 7] != U'u') return std::nullopt;
  auto w = hex4(i + 8);
  if (!w || *w < 0xDC00 || *w > 0xDFFF) return std::nullopt;
  // Each half carries 10 bits. For D83D DE00: 0x3D * 1024 + 0x200 = 0xF600, plus 0x10000 gives
  // U+1F600.
  char32_t cp = 0x10000 + (*v - 0xD800) * 1024 + (*w - 0xDC00);
  return std::make_pair(cp, i + 12);
}

// Tests the shape only, so words such as `if` pass too. `a1` passes, `1a` does not.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    bool ok = c == U'_' || is_alphabetic(c) || (!first && is_numeric(c));
    if (!ok) return false;
    first = false;
  }
  return true;
}

core::Result<std::vector<Tok>> tokenize(std::string_view text) {
  std::u32string s = decode(text);
  std::vector<Tok> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char32_t c = s[i];
    if (core::text::is_white_space(c)) { ++i; continue; }
    // Must come before the name branch, which would otherwise take the prefix letter as a name of
    // its own. Raw literals become ordinary Str tokens, since their difference ends once the text
    // is read.
    if ((c == U'f' || c == U'F' || c == U'r' || c == U'R') && i + 1 < n && (s[i + 1] == U'"' || s[i + 1] == U'\'')) {
      auto lit = read_string(s, i);
      if (!lit.ok()) return lit.error();
      out.push_back(Tok::make_text(lit->is_fstring ? Tok::Kind::FStr : Tok::Kind::Str, std::move(lit->text)));
      i = lit->end;
      continue;
    }
    if (is_quote(c)) {
      auto lit = read_string(s, i);
      if (!lit.ok()) return lit.error();
      out.push_back(Tok::make_text(Tok::Kind::Str, std::move(lit->text)));
      i = lit->end;
      continue;
    }
    if (c >= U'0' && c <= U'9') {
      size_t j = i;
      bool point = false;
      // Takes digits and points greedily, so `1.2.3` is one run that is rejected below instead of
      // splitting into several tokens.
      while (j < n && ((s[j] >= U'0' && s[j] <= U'9') || s[j] == U'.')) {
        point = point || s[j] == U'.';
        ++j;
      }
      std::string run = to_utf8(s, i, j);
      if (point) {
        // Digits and points only: valid when it holds exactly one point and a digit.
        if (std::count(run.begin(), run.end(), '.') != 1) return core::fail("Bad float");
        out.push_back(Tok::make_float(text_num::decimal_to_double(run)));
      } else {
        int64_t v = 0;
        auto r = std::from_chars(run.data(), run.data() + run.size(), v);
        // Values above 9223372036854775807 fail here. A minus sign is a separate Op token, so it
        // does not extend the range.
        if (r.ec != std::errc() || r.ptr != run.data() + run.size()) return core::fail("Bad int");
        out.push_back(Tok::make_int(v));
      }
      i = j;
      continue;
    }
    if (c == U'_' || is_alphabetic(c)) {
      size_t j = i + 1;
      while (j < n && (s[j] == U'_' || is_alphabetic(s[j]) || is_numeric(s[j]))) ++j;
      out.push_back(Tok::make_text(Tok::Kind::Name, to_utf8(s, i, j)));
      i = j;
      continue;
    }
    if (i + 1 < n) {
      char32_t d = s[i + 1];
      // Pairs are tried before single characters; otherwise `==` would become two `=` tokens.
      // Pairs not listed split up: `+=` gives Op("+") and Op("=").
      if ((c == U'=' && d == U'=') || (c == U'!' && d == U'=') || (c == U'<' && d == U'=') ||
          (c == U'>' && d == U'=') || (c == U'*' && d == U'*') || (c == U'/' && d == U'/')) {
        out.push_back(Tok::make_text(Tok::Kind::Op, to_utf8(s, i, i + 2)));
        i += 2;
        continue;
      }
    }
    switch (c) {
      case U'!': case U'%': case U'*': case U'+': case U'-': case U'/': case U'<': case U'=': case U'>':
        out.push_back(Tok::make_text(Tok::Kind::Op, std::string(1, static_cast<char>(c))));
        break;
      case U'(': out.push_back(Tok::make(Tok::Kind::LParen)); break;
      case U')': out.push_back(Tok::make(Tok::Kind::RParen)); break;
      case U'[': out.push_back(Tok::make(Tok::Kind::LBracket)); break;
      case U']': out.push_back(Tok::make(Tok::Kind::RBracket)); break;
      case U'{': out.push_back(Tok::make(Tok::Kind::LBrace)); break;
      case U'}': out.push_back(Tok::make(Tok::Kind::RBrace)); break;
      case U',': out.push_back(Tok::make(Tok::Kind::Comma)); break;
      case U':': out.push_back(Tok::make(Tok::Kind::Colon)); break;
      case U'.': out.push_back(Tok::make(Tok::Kind::Dot)); break;
      default:
        return core::fail("Unexpected character: " + core::text::to_utf8(c));
    }
    // Reached only by the one-character tokens above; the other branches move `i` themselves and
    // continue.
    ++i;
  }
  return out;
}

}  // namespace executor::lexer

namespace executor {

// Finds the prefix and quote style first, then copies content while decoding escapes until the
// matching quote. Reaching the end of input first is an error, and the partial text is dropped.
core::Result<StringLiteral> read_string(const std::u32string& s, size_t start) {
  const size_t n = s.size();
  size_t open = start;
  bool raw = false, fstr = false;
  if (start + 1 < n && (s[start] == U'F' || s[start] == U'R' || s[start] == U'f' || s[start] == U'r') &&
      (s[start + 1] == U'"' || s[start + 1] == U'\'')) {
    open = start + 1;
    raw = s[start] == U'r' || s[start] == U'R';
    fstr = s[start] == U'f' || s[start] == U'F';
  }
  if (open >= n) return core::fail("Expected string quote");
  char32_t q = s[open];
  if (q != U'"' && q != U'\'' && q != U'`') return core::fail("Expected string quote");
  bool triple = false;
  size_t i = open + 1;
  // An empty literal such as `""` has no third quote, so it stays a plain literal and closes on
  // the first pass of the loop.
  if (open + 2 < n && s[open + 1] == q && s[open + 2] == q) {
    triple = true;
    i = open + 3;
  }
  std::string out;
  while (i < n) {
    char32_t c = s[i];
    if (c == U'\\') {
      if (i + 1 >= n) {
        out += '\\';
        return core::fail("Unterminated string literal");
      }
      char32_t e = s[i + 1];
      // Raw text keeps both the backslash and the character after it. Taking them as a pair means
      // that an escaped quote does not close the literal, though its backslash remains in the
      // text.
      if (raw) {
        core::text::append_utf8(out, c);
        core::text::append_utf8(out, e);
        i += 2;
        continue;
      }
      switch (e) {
        case U'"': out += '"'; i += 2; continue;
        case U'\'': out += '\''; i += 2; continue;
        case U'0': out.push_back('\0'); i += 2; continue;
        case U'\\': out += '\\'; i += 2; continue;
        case U'n': out += '\n'; i += 2; continue;
        case U'r': out += '\r'; i += 2; continue;
        case U't': out += '\t'; i += 2; continue;
        case U'u': {
          auto d = lexer::decode_unicode_escape(s, i);
          if (d) {
            core::text::append_utf8(out, d->first);
            i = d->second;
          } else {
            out += "\\u";
            i += 2;
          }
          continue;
        }
        case U'x':
          if (i + 3 < n && lexer::is_hex(s[i + 2]) && lexer::is_hex(s[i + 3])) {
            // The two digits name a code point, not a byte: `\xe9` gives U+00E9, which is two
            // bytes in UTF-8.
            core::text::append_utf8(out, static_cast<char32_t>(lexer::hex_val(s[i + 2]) * 16 + lexer::hex_val(s[i + 3])));
            i += 4;
          } else {
            out += "\\x";
            i += 2;
          }
          continue;
        default:
          // Unknown escapes keep their backslash, so `\d` stays `\d`. A backslash before a
          // backtick lands here as well, which keeps that backtick from closing the literal.
          out += '\\';
          core::text::append_utf8(out, e);
          i += 2;
          continue;
      }
    }
    if (c == q) {
      if (!triple) return StringLiteral{std::move(out), i + 1, fstr};
      // Inside a triple-quoted literal one or two quotes in a row are content; the first run of
      // three closes it.
      if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) return StringLiteral{std::move(out), i + 3, fstr};
      core::text::append_utf8(out, c);
      ++i;
      continue;
    }
    core::text::append_utf8(out, c);
    ++i;
  }
  return core::fail("Unterminated string literal");
}

}  // namespace executor
