/*
 * Splits RTF bytes into tokens and runs the small scans that the main parse depends on. The lexer
 * moves one position forward through a borrowed view, and names and binary data in its tokens are
 * slices of that same input, so the input must outlive them. The group scan tracks brace depth
 * over these tokens and returns slices too. The font scan runs a second lexer over such slices and
 * falls back on the document's code page, which therefore has to be determined first.
 */
#include "dozavu/formats/rtf/lexer.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace dozavu::formats::rtf::lexer {

namespace {
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Returns the next token, or nothing at the end of the input, which includes an escape cut off
// there. NUL, CR and LF between tokens are passed over, so line wrapping in the source does not
// become text.
std::optional<Token> Lexer::next_token() {
  while (pos_ < in_.size() && (in_[pos_] == 0 || in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
  if (pos_ >= in_.size()) return std::nullopt;
  const unsigned char c = in_[pos_++];
  Token t;
  if (c == '{') {
    t.kind = Token::Kind::GroupStart;
    return t;
  }
  if (c == '}') {
    t.kind = Token::Kind::GroupEnd;
    return t;
  }
  if (c != '\\') {
    t.byte = c;
    return t;
  }
  if (pos_ >= in_.size()) return std::nullopt;
  const unsigned char n = in_[pos_];
  if (is_letter(n)) {
    const size_t start = pos_;
    while (pos_ < in_.size() && is_letter(in_[pos_])) ++pos_;
    t.kind = Token::Kind::ControlWord;
    t.name = in_.substr(start, pos_ - start);
    bool negative = false;
    // A minus belongs to the word only when a digit follows; otherwise it stays in the input and
    // comes back as a text byte.
    if (pos_ + 1 < in_.size() && in_[pos_] == '-' && is_digit(in_[pos_ + 1])) {
      negative = true;
      ++pos_;
    }
    if (pos_ < in_.size() && is_digit(in_[pos_])) {
      uint64_t v = 0;
      bool overflow = false;
      while (pos_ < in_.size() && is_digit(in_[pos_])) {
        const unsigned d = in_[pos_++] - '0';
        // After an overflow the remaining digits are still consumed, so that they do not leak out
        // as text.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
      }
      if (!overflow) {
        // Values beyond 32 bits are clamped, so 99999999999 becomes 2147483647. The smallest int32
        // is a case of its own because its magnitude cannot be negated as an int32. A number too
        // large even for 64 bits leaves param empty, as if none were written.
        if (negative)
          t.param = v >= 2147483648ull ? std::numeric_limits<int32_t>::min() : -static_cast<int32_t>(v);
        else
          t.param = v > 2147483647ull ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
      }
    }
    // Exactly one space ends the word and is swallowed; a second one is text, so "\b  x" yields
    // the word b and then " x".
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    if (t.name == "bin") {
      // The data is taken by length and not scanned, since it may contain braces and backslashes.
      // A missing, zero or negative length gives an empty token, and a length past the end is cut
      // to what remains.
      const size_t want = t.param && *t.param > 0 ? static_cast<size_t>(*t.param) : 0;
      const size_t len = std::min(want, in_.size() - pos_);
      t.kind = Token::Kind::Binary;
      t.name = in_.substr(pos_, len);
      t.param.reset();
      pos_ += len;
    }
    return t;
  }
  if (n == '\'') {
    if (in_.size() - pos_ < 3) {
      pos_ = in_.size();
      return std::nullopt;
    }
    const int hi = hex_value(in_[pos_ + 1]), lo = hex_value(in_[pos_ + 2]);
    if (hi >= 0 && lo >= 0) {
      pos_ += 3;
      t.kind = Token::Kind::HexByte;
      t.byte = static_cast<unsigned char>(hi * 16 + lo);
      return t;
    }
    // Without two valid hex digits only the quote is consumed and returned as a text byte; the
    // characters after it are read as ordinary input.
    ++pos_;
    t.byte = '\'';
    return t;
  }
  ++pos_;
  t.kind = Token::Kind::ControlSymbol;
  t.byte = n;
  return t;
}

// Finds groups by their first word and records the depth at which each opened, so nested braces do
// not end it early. For name "info", "{\info{\title A}}" gives "{\title A}". While one group is
// being collected, an inner group of the same name is not reported separately.
std::vector<std::string_view> destination_groups(std::string_view text, std::string_view name) {
  std::vector<std::string_view> out;
  Lexer lx(text);
  size_t depth = 0;
  bool after_start = false;
  bool collecting = false;
  size_t start = 0, collect_depth = 0, last_end = 0;
  while (true) {
    const size_t before = lx.position();
    auto t = lx.next_token();
    if (!t) break;
    if (t->kind == Token::Kind::GroupStart) {
      ++depth;
      after_start = true;
    } else if (t->kind == Token::Kind::ControlSymbol && t->byte == '*') {
      // keeps the flag: {\*\name counts like {\name
    } else {
      if (t->kind == Token::Kind::ControlWord && after_start && !collecting && t->name == name) {
        collecting = true;
        start = lx.position();
        collect_depth = depth;
      } else if (t->kind == Token::Kind::GroupEnd) {
        if (collecting && depth == collect_depth) {
          // last_end is where the previous token ended, which leaves the closing brace out. A
          // group that is never closed is not returned.
          out.push_back(text.substr(start, std::max(last_end, start) - start));
          collecting = false;
        }
        if (depth > 0) --depth;
      }
      after_start = false;
    }
    (void)before;
    last_end = lx.position();
  }
  return out;
}

bool is_rtf(std::string_view input) { return input.starts_with("{\\rtf"); }

std::string_view document_code_page(std::string_view input) {
  Lexer lx(input);
  while (auto t = lx.next_token()) {
    if (t->kind != Token::Kind::ControlWord || t->name != "ansicpg" || !t->param) continue;
    // Negative values are folded into 0 and so reach the default, as do unlisted code pages. The
    // first word with a number decides; later ones are not read.
    switch (std::max(*t->param, 0)) {
      case 874: return "windows-874";
      case 932: return "shift_jis";
      case 936: return "gbk";
      case 949: return "euc-kr";
      case 950: return "big5";
      case 1250: return "windows-1250";
      case 1251: return "windows-1251";
      case 1253: return "windows-1253";
      case 1254: return "windows-1254";
      case 1255: return "windows-1255";
      case 1256: return "windows-1256";
      case 1257: return "windows-1257";
      case 1258: return "windows-1258";
      default: return "windows-1252";
    }
  }
  return "windows-1252";
}

// Maps font numbers to encodings. A font without a charset word gets no entry, so the caller needs
// its own fallback.
std::unordered_map<int32_t, std::string_view> font_code_pages(std::string_view input, std::string_view doc_cp) {
  std::unordered_map<int32_t, std::string_view> out;
  for (auto slice : destination_groups(input, "fonttbl")) {
    Lexer lx(slice);
    std::optional<int32_t> font;
    while (auto t = lx.next_token()) {
      if (t->kind != Token::Kind::ControlWord) continue;
      if (t->name == "f") {
        // A font word without a number clears the current font, so a charset that follows is not
        // credited to the previous one.
        font = t->param;
      } else if (t->name == "fcharset" && t->param && font) {
        // An unlisted charset still records the font, with the document's code page.
        std::string_view enc = doc_cp;
        switch (*t->param) {
          case 128: enc = "shift_jis"; break;
          case 129: enc = "euc-kr"; break;
          case 134: enc = "gbk"; break;
          case 136: enc = "big5"; break;
          case 161: enc = "windows-1253"; break;
          case 162: enc = "windows-1254"; break;
          case 163: enc = "windows-1258"; break;
          case 177: enc = "windows-1255"; break;
          case 178: case 179: case 180: enc = "windows-1256"; break;
          case 186: enc = "windows-1257"; break;
          case 204: enc = "windows-1251"; break;
          case 222: enc = "windows-874"; break;
          case 238: enc = "windows-1250"; break;
          default: break;
        }
        out[*font] = enc;
      }
    }
  }
  return out;
}

bool is_skipped_destination(std::string_view name) {
  static constexpr std::array<std::string_view, 59> kNames = {
      "fonttbl",   "colortbl",  "stylesheet", "info",      "object",       "header",    "footer",     "headerl",
      "headerr",   "headerf",   "footerl",    "footerr",   "footerf",      "ftnsep",    "ftnsepc",    "aftnsep",
      "aftnsepc",  "xmlnstbl",  "themedata",  "colorschememapping", "datastore", "latentstyles", "listtable",
      "listoverridetable", "rsidtbl", "generator", "filetbl", "revtbl", "datafield", "bkmkend", "annotation", "atnid",
      "atnauthor", "template",  "defchp",     "defpap",    "panose",       "falt",      "objdata",    "blipuid",
      "nonshppict", "wgrffmtfilter", "pgdsctbl", "docvar", "sp",           "sn",        "sv",         "shpinst",
      "background", "userprops", "operator",  "author",    "title",        "subject",   "keywords",   "doccomm",
      "creatim",   "revtim",    "printim"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace dozavu::formats::rtf::lexer
