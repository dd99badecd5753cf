/*
 * Drives a streamed reply through a small state machine over one shared buffer. feed() appends a
 * delta and repeats pass() until a pass returns false; a pass works in one of four states: answer
 * literal, code, tool-call block or narration. Narration leads to code or to a tool call and back,
 * and code leads to an answer literal and back, while in_code_ is never cleared. Bytes that may
 * begin a marker stay in buffer_ for the next delta, so the end of the stream needs finish() to
 * release them. take_new_file_writes() searches the same buffer and belongs after each feed().
 */
#include "agent/streaming/step_stream_parser.hpp"

#include <re2/re2.h>

#include "agent/args.hpp"
#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"

namespace agent::streaming {
namespace {

// Least number of narration bytes kept back. It covers openers split between deltas that the tail
// functions do not recognise, such as "<cod" or "<to".
constexpr size_t kNarrationHold = 32;
constexpr size_t kCodeWindow = 64;
constexpr size_t kEscapeLookback = 6;
constexpr size_t kMaxToolTagHold = 120;

const RE2& live_final_answer_re() {
  // Group 1 captures the opening quote, because the literal ends at the same kind of quote.
  static const RE2 re(R"(final_answer\(\s*(?:f)?(['"]))");
  return re;
}

struct WritePattern {
  const char* tool;
  const RE2& re;
};

const std::vector<WritePattern>& write_patterns() {
  // The closing quote is optional so that a call matches while its path is still arriving. The
  // expressions are static because WritePattern keeps references to them.
  static const RE2 write_file(R"re(write_file\s*\(\s*(?:path\s*=\s*)?["']([^"']*)["']?)re");
  static const RE2 edit_file(R"re(edit_file\s*\(\s*(?:path\s*=\s*)?["']([^"']*)["']?)re");
  static const RE2 append_file(R"re(append_to_file\s*\(\s*(?:path\s*=\s*)?["']([^"']*)["']?)re");
  static const RE2 fs_append(
      R"re(fs\s*\(\s*operation\s*=\s*["']append["']\s*,\s*(?:path\s*=\s*)?["']([^"']*)["']?)re");
  static const std::vector<WritePattern> all{
      {"write_file", write_file}, {"edit_file", edit_file}, {"append_to_file", append_file}, {"fs", fs_append}};
  return all;
}

// First match of `re` in `text`: (start, end) of the whole match.
std::optional<std::pair<size_t, size_t>> find(const RE2& re, std::string_view text,
                                              re2::StringPiece* groups = nullptr, int ngroups = 0) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece local[2];
  re2::StringPiece* g = groups ? groups : local;
  int n = groups ? ngroups : 1;
  if (!re.Match(input, 0, text.size(), RE2::UNANCHORED, g, n)) return std::nullopt;
  // RE2 returns views into `text`, so the pointer difference is the byte offset of the match.
  size_t start = static_cast<size_t>(g[0].data() - text.data());
  return std::make_pair(start, start + g[0].size());
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes of an escape at the end of an answer literal that more bytes could still complete.
size_t unfinished_escape_hold(std::string_view buf) {
  size_t n = buf.size();
  size_t from = n - std::min(n, kEscapeLookback);
  size_t hold = 0;
  for (size_t i = from; i < n; ++i) {
    if (buf[i] != '\\') continue;
    if (i == n - 1) {
      hold = 1;
    } else if (buf[i + 1] == 'u') {
      size_t digits = 0;
      bool all_hex = true;
      for (size_t k = i + 2; k < n; ++k) {
        if (!is_hex(buf[k])) { all_hex = false; break; }
        ++digits;
      }
      if (all_hex && digits < 4) hold = n - i;
    }
  }
  return hold;
}

std::string ascii_lowered(std::string_view s) { return core::text::ascii_lower(s); }

}  // namespace

StepStreamParser StepStreamParser::new_with_text_id(std::string text_id) {
  return StepStreamParser(std::move(text_id));
}

void StepStreamParser::emit(std::vector<TextDelta>& out, std::string text) {
  if (text.empty()) return;
  emitted_any_ = true;
  out.push_back({"text_delta", text_id_, std::move(text)});
}

std::vector<TextDelta> StepStreamParser::feed(std::string_view delta) {
  buffer_.append(delta);
  std::vector<TextDelta> out;
  while (pass(out)) {
  }
  return out;
}

bool StepStreamParser::pass(std::vector<TextDelta>& out) {
  // The order matters: an answer literal lies inside code, so in_code_ is true there as well and
  // must be tested second.
  if (in_answer_string_) return pass_answer_string(out);
  if (in_code_) return pass_code();
  if (in_tool_call_) return pass_tool_call();
  return pass_narration(out);
}

bool StepStreamParser::pass_answer_string(std::vector<TextDelta>& out) {
  char quote = answer_quote_.value_or('"');
  size_t q = buffer_.find(quote);
  if (q != std::string::npos) {
    emit(out, args::decode_unicode_escapes(std::string_view(buffer_).substr(0, q)));
    buffer_.erase(0, q + 1);
    in_answer_string_ = false;
    answer_quote_.reset();
    return true;
  }
  if (buffer_.empty()) return false;
  // An escape cut in half cannot be decoded, so its bytes wait in the buffer for the next delta.
  size_t cut = buffer_.size() - unfinished_escape_hold(buffer_);
  if (cut == 0) return false;
  emit(out, args::decode_unicode_escapes(std::string_view(buffer_).substr(0, cut)));
  buffer_.erase(0, cut);
  return false;
}

bool StepStreamParser::pass_code() {
  re2::StringPiece g[2];
  if (auto m = find(live_final_answer_re(), buffer_, g, 2)) {
    // Take the quote before the erase below: g[1] points into buffer_.
    answer_quote_ = g[1].data()[0];
    in_answer_string_ = true;
    buffer_.erase(0, m->second);
    return true;
  }
  // Code is not shown, so a short tail is enough to recognise a call split between deltas. The cut
  // moves forward over UTF-8 continuation bytes, so the buffer starts on a whole character.
  if (buffer_.size() > kCodeWindow) {
    size_t start = buffer_.size() - kCodeWindow;
    while (start < buffer_.size() && (static_cast<unsigned char>(buffer_[start]) & 0xC0) == 0x80) ++start;
    buffer_.erase(0, start);
  }
  return false;
}

bool StepStreamParser::pass_tool_call() {
  auto m = find(tool_call_closer_re(), buffer_);
  if (!m) return false;
  buffer_.erase(0, m->second);
  in_tool_call_ = false;
  return true;
}

// Narration pieces: white space at the very start of the visible text and at the end of a
// piece that closes the narration (before code, a tool call or a marker) is dropped. The
// hold-back never emits trailing white space itself, so the visible text is the same however
// the reply is split into deltas.
void StepStreamParser::emit_narration(std::vector<TextDelta>& out, std::string_view text, bool closing) {
  std::string cleaned = clean_narration(text);
  std::string_view t = cleaned;
  if (!emitted_any_) t = core::text::trim_start(t);
  if (closing) t = core::text::trim_end(t);
  emit(out, std::string(t));
}

bool StepStreamParser::pass_narration(std::vector<TextDelta>& out) {
  auto opener = find(tool_call_opener_re(), buffer_);
  size_t marker = buffer_.find("final_answer");
  size_t code = buffer_.find("<code>");
  // A marker only counts in narration: not after a tool-call opener or a <code> opener.
  bool marker_in_narration = marker != std::string::npos && !(opener && opener->first < marker) &&
                             !(code != std::string::npos && code < marker);
  if (marker_in_narration) {
    // A marker that is still incomplete gives no answer and falls through to the checks below.
    // After a complete one, the rest of the buffer is discarded.
    MarkerSplit split = split_final_answer_marker(buffer_);
    if (split.answer) {
      emit_narration(out, split.before, true);
      emit(out, *split.answer);
      buffer_.clear();
      return false;
    }
  }
  if (code != std::string::npos && (!opener || code <= opener->first)) {
    emit_narration(out, std::string_view(buffer_).substr(0, code), true);
    buffer_.erase(0, code + 6);
    in_code_ = true;
    return true;
  }
  if (opener) {
    emit_narration(out, std::string_view(buffer_).substr(0, opener->first), true);
    buffer_.erase(0, opener->second);
    in_tool_call_ = true;
    return true;
  }
  // The largest need wins. With 100 bytes of plain ASCII words, 32 are held and up to 68 go out;
  // the next pass then finds no more than the hold and stops.
  size_t hold = std::max({incomplete_marker_tail_len(buffer_), incomplete_tool_tag_tail_len(buffer_), kNarrationHold});
  if (buffer_.size() <= hold) return false;
  size_t cut = buffer_.size() - hold;
  while (cut > 0 && (static_cast<unsigned char>(buffer_[cut]) & 0xC0) == 0x80) --cut;
  // White space before the cut stays in the buffer, because only later text tells whether it ends
  // the narration and must be dropped.
  cut = core::text::trim_end(std::string_view(buffer_).substr(0, cut)).size();
  if (cut == 0) return false;
  emit_narration(out, std::string_view(buffer_).substr(0, cut), false);
  buffer_.erase(0, cut);
  return true;
}

// Reports each pair of tool and path once. An unfinished `write_file("src/a` is reported with an
// empty path; when the closing quote is in, the full path makes a new key and is reported too.
std::vector<FileWrite> StepStreamParser::take_new_file_writes() {
  std::vector<FileWrite> out;
  if (!in_code_) return out;
  for (const auto& p : write_patterns()) {
    re2::StringPiece g[2];
    auto m = find(p.re, buffer_, g, 2);
    if (!m) continue;
    std::string_view matched = core::text::trim_end(std::string_view(buffer_).substr(m->first, m->second - m->first));
    bool closed = !matched.empty() && (matched.back() == '"' || matched.back() == '\'');
    std::string path = closed ? std::string(g[1].data(), g[1].size()) : std::string();
    std::string key = std::string(p.tool) + "|" + path;
    if (reported_writes_.insert(key).second) out.push_back({p.tool, path});
  }
  return out;
}

std::vector<TextDelta> StepStreamParser::finish() {
  std::string taken;
  taken.swap(buffer_);
  std::vector<TextDelta> out;
  if (!taken.empty()) {
    if (in_answer_string_) {
      emit(out, args::decode_unicode_escapes(taken));
    } else if (!in_code_ && !in_tool_call_) {
      // No more text can come, so a mere prefix such as "fin" is ordinary prose and is shown. A
      // marker still open or a cut-off tag is dropped, as is any remainder of code or of a tool
      // call.
      size_t hold = std::max(unfinished_marker_tail_len(taken), incomplete_tool_tag_tail_len(taken));
      emit_narration(out, std::string_view(taken).substr(0, taken.size() - std::min(hold, taken.size())), false);
    }
  }
  in_answer_string_ = false;
  return out;
}

size_t incomplete_marker_tail_len(std::string_view text) {
  static constexpr std::string_view kWord = "final_answer";
  // Tries the longest proper prefix first: "the fin" gives 3. The whole 12-byte word is left to
  // unfinished_marker_tail_len().
  for (size_t k = 11; k >= 1; --k) {
    if (k <= text.size() && text.substr(text.size() - k) == kWord.substr(0, k)) return k;
  }
  return unfinished_marker_tail_len(text);
}

size_t unfinished_marker_tail_len(std::string_view text) {
  size_t at = text.rfind("final_answer");
  if (at == std::string_view::npos) return 0;
  std::string_view tail = text.substr(at);
  std::string_view rest = core::text::trim_start(tail.substr(12));
  if (rest.empty()) return tail.size();
  // Only the object form is held back here; any other character after the word releases the text.
  if (rest.front() != '{') return 0;
  int depth = 0;
  bool in_str = false, esc = false;
  // Braces inside strings do not count: `final_answer {"answer": "a}` is still open, so all its 27
  // bytes are held.
  for (char c : rest) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return 0;
  }
  return tail.size();
}

size_t incomplete_tool_tag_tail_len(std::string_view text) {
  // The position found in the lowered copy is used on the original text, so lowering must keep the
  // byte length.
  std::string lower = ascii_lowered(text);
  for (const char* tag : {"<tool", "</tool"}) {
    size_t at = lower.rfind(tag);
    if (at == std::string::npos) continue;
    std::string_view tail = std::string_view(text).substr(at);
    // A ">", a blank line or more than 120 bytes shows that no tag is in progress. Without these
    // bounds a stray "<tool" would hold back the narration until the end.
    if (tail.find('>') == std::string_view::npos && tail.size() <= kMaxToolTagHold &&
        tail.find("\n\n") == std::string_view::npos)
      return tail.size();
  }
  return 0;
}

}  // namespace agent::streaming
