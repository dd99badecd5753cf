/*
 * Takes runnable code and finished answers out of model text that mixes prose, code blocks and
 * tool-call markup. parse_code_blobs extracts the code, while strip_code_block removes the same
 * blocks and passes the rest through clean_narration. split_final_answer_marker tries one mention
 * of the marker after another with answer_at until one yields an answer. Scanning works on bytes;
 * a code point table is built only when the interpreter's string reader is needed. Nothing is kept
 * between calls except the compiled patterns, which are built on first use.
 */
#include "agent/streaming/markers.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "executor/exec.hpp"
#include "executor/lexer.hpp"
#include "executor/parser.hpp"

namespace agent::streaming {
namespace {

const char* kMarker = "final_answer";
// Must equal the length of kMarker, since it is used to step past a mention.
constexpr size_t kMarkerLen = 12;
// Mentions of the marker examined at most: keeps the scan linear in the text length even
// for text that repeats the word thousands of times without a usable answer.
constexpr size_t kMaxMarkerMentions = 64;

// The s flag lets the dot cross line breaks, and the lazy match stops at the first closing tag, so
// two blocks are not merged into one.
const RE2& code_block_re() {
  static const RE2 re("(?s)<code>(.*?)</code>");
  return re;
}
// The fence must name python or py directly before the line break; a fence without a language is
// not taken as code.
const RE2& fenced_block_re() {
  static const RE2 re("(?s)```(?:python|py)\n(.*?)\n```");
  return re;
}
const RE2& code_block_strip_re() {
  static const RE2 re("(?s)<code>.*?</code>");
  return re;
}
const RE2& fenced_block_strip_re() {
  static const RE2 re("(?s)```(?:python|py)\n.*?\n```");
  return re;
}
// A call that is never closed matches up to the end of the text, so a reply cut off in the middle
// of a call leaves no fragment behind.
const RE2& tool_call_block_re() {
  static const RE2 re("(?s)<tool_call\\b[^>]*>.*?(?:</tool_call\\s*>|\\z)");
  return re;
}

// Capture group 1 of every non-overlapping match, left to right.
std::vector<std::string_view> all_captures(const RE2& re, std::string_view text) {
  // The views point into the given text, which must outlive them.
  std::vector<std::string_view> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would leave the position where it was, so one byte is skipped to guarantee
    // progress.
    pos = end > pos ? end : pos + 1;
    if (groups[0].empty() && pos > text.size()) break;
  }
  return out;
}

std::string remove_all(const RE2& re, std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string join_blobs(const std::vector<std::string_view>& blobs) {
  std::string code;
  for (size_t i = 0; i < blobs.size(); ++i) {
    if (i) code += "\n\n";
    code += strip_trailing_literal_escapes(core::text::trim(blobs[i]));
  }
  return code;
}

bool parses(std::string_view code) { return executor::parser::parse_code(code).ok(); }

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Index of the "}" closing the object that opens at `start`, counting braces outside JSON
// strings; npos when the text ends first.
size_t matching_brace(std::string_view s, size_t start) {
  // Expects "{" at the start index. In {"a":"}"} the brace at index 6 lies inside a string and is
  // ignored, so the result is 8.
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      // Skips exactly one character after a backslash, so an escaped quote does not end the
      // string.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Code point index of every byte offset that starts a character (for the interpreter's
// string reader, which counts code points).
struct CodePoints {
  std::u32string chars;
  std::vector<size_t> index_of_byte;  // byte offset -> code point index
  // One extra entry covers the offset at the end of the text. Look up character starts only: the
  // inner bytes of a multi-byte character keep 0. In "é(" the bracket is byte 2 but index 1.
  explicit CodePoints(std::string_view s) : index_of_byte(s.size() + 1, 0) {
    size_t i = 0;
    while (i < s.size()) {
      index_of_byte[i] = chars.size();
      chars.push_back(core::text::next_code_point(s, i));
    }
    index_of_byte[s.size()] = chars.size();
  }
};

// Accepts a call whose argument begins with a string literal, or a JSON object with an "answer"
// member. Anything else yields nothing, which tells the caller to try the next mention.
std::optional<std::string> answer_at(std::string_view text, size_t after_marker,
                                     std::optional<CodePoints>& cps) {
  size_t i = after_marker;
  while (i < text.size() && is_ascii_ws(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  if (text[i] == '(') {
    ++i;
    while (i < text.size() && is_ascii_ws(text[i])) ++i;
    if (i >= text.size()) return std::nullopt;
    char c = text[i];
    bool quote = c == '"' || c == '\'';
    // A prefix letter counts only with a quote right behind it, so final_answer(result) is not
    // read as a literal.
    bool prefixed = (c == 'f' || c == 'F' || c == 'r' || c == 'R') && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\'');
    if (!quote && !prefixed) return std::nullopt;
    // Decoding covers the whole text, so the table is made once and shared by later mentions.
    if (!cps) cps.emplace(text);
    auto lit = executor::read_string(cps->chars, cps->index_of_byte[i]);
    if (!lit) return std::nullopt;
    return lit->text;
  }
  if (text[i] == '{') {
    size_t close = matching_brace(text, i);
    if (close == std::string_view::npos) return std::nullopt;
    auto obj = core::json::parse(text.substr(i, close - i + 1));
    if (!obj || !obj->is_object()) return std::nullopt;
    auto answer = core::json::get_string(*obj, "answer");
    return answer;
  }
  return std::nullopt;
}

bool is_numeric_cp(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

}  // namespace

// The word boundary keeps longer names such as <tool_calls> from matching.
const RE2& tool_call_opener_re() {
  static const RE2 re("(?i)<tool_call\\b[^>]*>");
  return re;
}

const RE2& tool_call_closer_re() {
  static const RE2 re("(?i)</tool_call\\s*>");
  return re;
}

// Tagged blocks win over fenced ones, and the two kinds are not mixed. A reply without either is
// accepted if it parses as a whole, first tidied and then exactly as given, in case the tidying
// broke it.
core::Result<std::string> parse_code_blobs(std::string_view reply) {
  auto blobs = all_captures(code_block_re(), reply);
  if (!blobs.empty()) return join_blobs(blobs);
  blobs = all_captures(fenced_block_re(), reply);
  if (!blobs.empty()) return join_blobs(blobs);
  std::string whole = strip_trailing_literal_escapes(core::text::trim(reply));
  if (parses(whole)) return whole;
  if (parses(reply)) return std::string(reply);
  return core::fail("Your code snippet is invalid, because the pattern <code> was not found in it. Here is your code snippet:\n" +
                    std::string(reply) + "\nMake sure to include code with the correct pattern.");
}

std::string strip_trailing_literal_escapes(std::string_view text) {
  std::string_view t = core::text::trim_end(text);
  while (true) {
    if (t.size() >= 2 && t[t.size() - 2] == '\\' &&
        (t.back() == 'n' || t.back() == 't' || t.back() == 'r')) {
      t = core::text::trim_end(t.substr(0, t.size() - 2));
    } else if (!t.empty() && t.back() == '\\') {
      t = core::text::trim_end(t.substr(0, t.size() - 1));
    } else {
      break;
    }
  }
  return std::string(t);
}

std::string strip_code_block(std::string_view reply) {
  std::string s = remove_all(code_block_strip_re(), reply);
  // Code goes before clean_narration runs, since an unclosed tool-call tag quoted inside a block
  // would otherwise swallow all the text after it.
  s = remove_all(fenced_block_strip_re(), s);
  return std::string(core::text::trim(clean_narration(s)));
}

MarkerSplit split_final_answer_marker(std::string_view text) {
  std::optional<CodePoints> cps;  // built on first need
  size_t from = 0, mentions = 0;
  while (mentions < kMaxMarkerMentions) {
    size_t at = text.find(kMarker, from);
    if (at == std::string_view::npos) break;
    ++mentions;
    if (auto answer = answer_at(text, at + kMarkerLen, cps))
      return {std::string(core::text::trim_end(text.substr(0, at))), std::move(answer)};
    from = at + 1;
  }
  return {std::string(text), std::nullopt};
}

// Renames a plain variable called final_answer so that assigning it does not hide the function of
// that name. "final_answer = 3" followed by "final_answer(final_answer)" becomes
// "final_answer_variable = 3" and "final_answer(final_answer_variable)". Code without such a call
// is returned unchanged.
std::string fix_final_answer_code(std::string_view code) {
  if (code.find("final_answer(") == std::string_view::npos) return std::string(code);
  std::string out;
  out.reserve(code.size() + 16);
  size_t i = 0;
  while (i < code.size()) {
    if (!is_word_byte(code[i])) {
      out += code[i++];
      continue;
    }
    // Whole words are compared, so my_final_answer keeps its name.
    size_t j = i;
    while (j < code.size() && is_word_byte(code[j])) ++j;
    std::string_view word = code.substr(i, j - i);
    if (word == kMarker) {
      // After a dot the name belongs to another object, and renaming it would change which member
      // is used.
      bool attribute = i > 0 && code[i - 1] == '.';
      size_t k = j;
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t')) ++k;
      bool call = k < code.size() && code[k] == '(';
      out += (attribute || call) ? std::string(word) : std::string("final_answer_variable");
    } else {
      out += word;
    }
    i = j;
  }
  return out;
}

// Prepares text for a double-quoted literal, so single quotes stay as they are. A single pass
// keeps the added backslashes from being escaped again.
std::string escape_py_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string clean_narration(std::string_view text) {
  // Complete calls must go before stray closing tags; with the closers removed first, each opener
  // would match to the end of the text.
  std::string s = remove_all(tool_call_block_re(), text);
  return remove_all(tool_call_closer_re(), s);
}

// The first tool name found settles the result: true if a planning phrase occurs anywhere in the
// text, otherwise false. Without a tool name the phrases are not looked for.
bool prose_looks_like_action_plan(std::string_view text) {
  // Words are checked when a non-word character follows, so the added space makes sure the last
  // one is checked too.
  std::string padded = std::string(text) + " ";
  std::string word;
  size_t i = 0;
  while (i < padded.size()) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(padded, i);
    if (cp == '_' || executor::lexer::is_alphabetic(cp) || is_numeric_cp(cp)) {
      word.append(padded, start, i - start);
      continue;
    }
    if (!word.empty() && executor::exec::is_tool_name(word)) {
      std::string lowered = core::text::to_lower(text);
      for (const char* phrase : {"i will", "i'll", "i should", "i need to", "let me", "going to", "i can",
                                 "next step", "then call", "use the"})
        if (lowered.find(phrase) != std::string::npos) return true;
      return false;
    }
    word.clear();
  }
  return false;
}

}  // namespace agent::streaming
