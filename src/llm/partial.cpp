// Reading string values out of incomplete JSON argument text, for the live previews of
// final answers and file writes.
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "llm/stream.hpp"

namespace llm::stream {

namespace {

int hex_value(char c) { return core::text::hex_digit_value(c); }

// Four hexadecimal digits at `s[i..]`, or -1.
long hex4(std::string_view s, size_t i) {
  // Too few characters and a bad digit both give -1, and the decoder stops for either. "00e9"
  // gives 233.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Decodes a JSON string body (just after its opening quote) as far as it goes; stops before
// anything incomplete, so longer text always decodes to an extension of the same prefix.
std::string decode_partial(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A lone backslash at the end may be the start of any escape, so it waits for more text.
    if (i + 1 >= s.size()) break;
    char e = s[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': {
        long cp = hex4(s, i + 2);
        if (cp < 0) return out;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate means nothing without its partner, so decoding stops here until the
          // second escape has arrived in full.
          if (i + 8 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return out;
          long low = hex4(s, i + 8);
          if (low < 0xDC00 || low > 0xDFFF) return out;
          // Joins the pair into one code point: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600. The pair takes 12 input characters, six for each escape.
          core::text::append_utf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
          i += 12;
          continue;
        }
        // A low surrogate with no high one before it is not a character and has no valid UTF-8
        // form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return out;
        core::text::append_utf8(out, static_cast<char32_t>(cp));
        i += 6;
        continue;
      }
      default: {
        // Unknown escape: keep the backslash and the whole character after it.
        size_t j = i + 1;
        core::text::next_code_point(s, j);
        out.append(s.substr(i, j - i));
        i = j;
        continue;
      }
    }
  }
  return out;
}

// Looks ahead with `j`, so the result is the start of the first character that is not white space,
// or the text's size if there is none.
size_t skip_white(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t j = i;
    char32_t cp = core::text::next_code_point(s, j);
    if (!core::text::is_white_space(cp)) break;
    i = j;
  }
  return i;
}

}  // namespace

// Searches for the quoted key without parsing the JSON around it. A key quoted inside a string
// value is written with escaped quotes and so does not match the needle.
std::optional<std::string> partial_kv_string(std::string_view text, std::string_view key) {
  std::string needle = "\"" + std::string(key) + "\"";
  size_t from = 0;
  while (true) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t i = skip_white(text, at + needle.size());
    // The match was a value and not a key, as the first "path" in {"kind":"path","path":"a"}, so
    // the search goes on behind it.
    if (i >= text.size() || text[i] != ':') {
      from = at + 1;
      continue;
    }
    i = skip_white(text, i + 1);
    // The value has to be a string that has at least opened; one that is just beginning gives an
    // empty string, while a number or a missing value gives nothing.
    if (i < text.size() && text[i] == '"') return decode_partial(text.substr(i + 1));
    return std::nullopt;
  }
}

// Takes the first value after the first brace, whatever its key is called.
std::optional<std::string> partial_answer_value(std::string_view text) {
  size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  size_t colon = text.find(':', brace);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t i = skip_white(text, colon + 1);
  // Unlike partial_kv_string, an opening quote with nothing behind it yet counts as no value.
  if (i >= text.size() || text[i] != '"' || i + 1 >= text.size()) return std::nullopt;
  return decode_partial(text.substr(i + 1));
}

namespace {

// "write_file" with path "a.txt" gives "running-write-file-a.txt"; with no path yet, the ending is
// "pending".
std::string part_id(const std::string& name, const std::optional<std::string>& path) {
  std::string id = "running-";
  for (char c : name) id += (c == '_') ? '-' : c;
  id += '-';
  id += (path && !path->empty()) ? *path : std::string("pending");
  return id;
}

// Progress is counted in characters but the view is cut in bytes, so the length of the first `p`
// characters gives the offset. This keeps a cut from falling inside a multi-byte character.
std::string_view chars_from(std::string_view s, uint64_t p) {
  return s.substr(core::text::take_chars(s, p).size());
}

}  // namespace

// Called with the arguments gathered so far, not just the new piece. Each call decodes them again
// and sends what lies beyond the count stored for `key`: after "Hel", the text "Hello" sends "lo".
// This relies on decode_partial only ever extending its earlier result.
std::vector<StreamEvent> StreamParser::stream_final_answer(uint64_t key, std::string_view arguments) {
  auto answer = partial_answer_value(arguments);
  if (!answer || answer->empty()) return {};
  uint64_t n = core::text::char_count(*answer);
  uint64_t& p = answer_progress_[key];
  // Nothing new was decoded, for instance because the text ends inside an escape.
  if (p >= n) return {};
  std::string delta(chars_from(*answer, p));
  p = n;
  return {StreamEvent{StreamEvent::AnswerDelta{std::move(delta)}}};
}

std::optional<StreamEvent> StreamParser::stream_write_delta(uint64_t key, const std::string& name,
                                                            std::string_view arguments) {
  if (name != "edit_file" && name != "append_to_file" && name != "write_file") return std::nullopt;
  auto path = partial_kv_string(arguments, "path");
  std::optional<std::string> text;
  if (name == "edit_file") {
    text = partial_kv_string(arguments, "new_string");
    // The fallback applies only while no new_string value has been found.
    if (!text) text = partial_kv_string(arguments, "content");
  } else {
    text = partial_kv_string(arguments, "content");
  }
  if (!text) {
    // Announces the file once, before its text begins. Storing a count of 0 marks the key as
    // announced without skipping any of the text that follows.
    if (path && !path->empty() && !write_progress_.count(key)) {
      write_progress_[key] = 0;
      return StreamEvent{StreamEvent::ToolDelta{part_id(name, path), name, *path, ""}};
    }
    return std::nullopt;
  }
  uint64_t n = core::text::char_count(*text);
  // Starts at 0 for a new key, so a call whose text is already there needs no announcement first.
  uint64_t& p = write_progress_[key];
  if (p >= n) return std::nullopt;
  std::string delta(chars_from(*text, p));
  p = n;
  return StreamEvent{StreamEvent::ToolDelta{part_id(name, path), name, path.value_or(""), std::move(delta)}};
}

}  // namespace llm::stream
