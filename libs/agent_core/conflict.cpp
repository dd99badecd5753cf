/*
 * Adds, finds and removes the marks that show a commit message belongs to a conflicted commit.
 * Detection asks libgit2 for the message's trailers, and both adding and stripping rely on it.
 * Adding writes the title prefix and the header with the message's own line ends; stripping
 * rebuilds that same header block to find it again, so the two must agree on its exact bytes.
 */
#include "agent_core/conflict.hpp"

#include <git2.h>

#include <optional>
#include <vector>

#include "agent_core/text_util.hpp"

namespace agent_core::conflict {

// The lines after the first are indented so that git reads them as continuations of one trailer
// value. Changing the text also changes what stripping can match exactly.
const std::string_view kHeader =
    "Stackloom-Conflict: This is an agent-managed conflicted commit. Files are auto-resolved\n"
    "   using the \"ours\" side. The commit tree contains additional directories:\n"
    "     .conflict-side-0  \xe2\x80\x94 our tree\n"
    "     .conflict-side-1  \xe2\x80\x94 their tree\n"
    "     .conflict-base-0  \xe2\x80\x94 the merge base tree\n"
    "     .auto-resolution  \xe2\x80\x94 the auto-resolved tree\n"
    "     .conflict-files   \xe2\x80\x94 metadata about conflicted files\n"
    "   To manually resolve, check out this commit, remove the directories\n"
    "   listed above, resolve the conflicts, and amend the commit.";

namespace {
constexpr std::string_view kPrefix = "[conflict] ";
constexpr std::string_view kToken = "Stackloom-Conflict";

// The body of a commit message by git's rules: what follows the title paragraph.
std::optional<std::string_view> body_of(std::string_view m) {
  size_t i = 0;
  while (i < m.size() && (m[i] == '\n' || m[i] == '\r' || m[i] == ' ' || m[i] == '\t')) ++i;
  size_t end = m.find("\n\n", i);
  size_t end_crlf = m.find("\r\n\r\n", i);
  // The earlier of the two separators wins. Since npos is the largest value, a lone "\r\n\r\n"
  // also passes the comparison, and "Fix\r\n\r\nBody" is cut after four separator bytes.
  size_t cut = std::string_view::npos, skip = 0;
  if (end != std::string_view::npos) cut = end, skip = 2;
  if (end_crlf != std::string_view::npos && end_crlf < cut) cut = end_crlf, skip = 4;
  if (cut == std::string_view::npos) return std::nullopt;
  auto body = m.substr(cut + skip);
  if (text::trim(body).empty()) return std::nullopt;
  return body;
}

// Trailer keys of the message by git's trailer rules (the title paragraph never counts).
std::vector<std::string> trailer_keys(std::string_view m) {
  std::vector<std::string> keys;
  // A message with only a title has no trailers, even if the title looks like one.
  if (!body_of(m)) return keys;
  // libgit2 needs a zero-terminated string, which a view doesn't promise.
  std::string copy(m);
  git_message_trailer_array arr{};
  if (git_message_trailers(&arr, copy.c_str()) != 0) return keys;
  for (size_t i = 0; i < arr.count; ++i) keys.emplace_back(arr.trailers[i].key);
  git_message_trailer_array_free(&arr);
  return keys;
}

bool is_token(std::string_view key) {
  // Equal length plus a matching start means the whole key is equal, whatever its letter case.
  return key.size() == kToken.size() && text::starts_with_nocase(key, kToken);
}

std::string_view strip_prefix(std::string_view m) {
  if (m.size() >= kPrefix.size() && m.substr(0, kPrefix.size()) == kPrefix)
    m.remove_prefix(kPrefix.size());
  return m;
}

std::string header_block(std::string_view le) {
  std::string b;
  push_with_line_endings(b, le);
  // One line end closes the block, exactly as add_conflict_markers writes it.
  b += le;
  return b;
}

void trim_line_ends(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// Byte offset where the conflict trailer's key begins: the first line of the message's
// last paragraph that starts with the key (any letter case) followed by ":".
std::optional<size_t> token_offset(std::string_view t) {
  std::string_view trimmed = t;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r'))
    trimmed.remove_suffix(1);
  // Offset of the last paragraph, moved on at each blank line: "a\n\nb" gives 3. Trailing line
  // ends were cut first so that they don't open an empty paragraph.
  size_t para = 0;
  for (size_t i = 0; i + 1 < trimmed.size(); ++i) {
    if (trimmed[i] != '\n') continue;
    size_t j = i + 1;
    if (j < trimmed.size() && trimmed[j] == '\r') ++j;
    if (j < trimmed.size() && trimmed[j] == '\n') para = j + 1;
  }
  // Header lines may hold blank-looking continuation lines; a paragraph split by them is
  // still searched from its start, and earlier paragraphs after that as a fallback.
  for (size_t start : {para, size_t{0}}) {
    size_t pos = start;
    while (pos < t.size()) {
      if ((pos == 0 || t[pos - 1] == '\n') && text::starts_with_nocase(t.substr(pos), kToken)) {
        // The colon may come after a few blanks, but must lie within 16 bytes of the key.
        auto rest = text::trim(t.substr(pos + kToken.size(), 16));
        if (!rest.empty() && rest[0] == ':') return pos;
      }
      size_t nl = t.find('\n', pos);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  return std::nullopt;
}
}  // namespace

std::string_view line_ending_for(std::string_view m) {
  // A single "\r\n" anywhere makes the whole message count as using that line end.
  return m.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

void push_with_line_endings(std::string& buffer, std::string_view le) {
  std::string_view h = kHeader;
  size_t pos = 0;
  while (true) {
    size_t nl = h.find('\n', pos);
    if (nl == std::string_view::npos) {
      buffer.append(h.substr(pos));
      return;
    }
    buffer.append(h.substr(pos, nl - pos));
    buffer.append(le);
    pos = nl + 1;
  }
}

bool message_is_conflicted(std::string_view m) {
  for (const auto& k : trailer_keys(m))
    if (is_token(k)) return true;
  return false;
}

std::string add_conflict_markers(std::string_view m) {
  // Marking a message twice changes nothing.
  if (message_is_conflicted(m)) return std::string(m);
  std::string_view t = m;
  if (t.ends_with("\r\n"))
    t.remove_suffix(2);
  else if (t.ends_with("\n"))
    t.remove_suffix(1);
  // Drops a prefix that is already there, so it isn't doubled when the trailer alone is missing.
  t = strip_prefix(t);
  auto le = line_ending_for(m);
  // After existing trailers the header must follow without a blank line to stay in their
  // paragraph; otherwise a blank line opens a new one. "Fix\n" becomes "[conflict] Fix", an empty
  // line, then the header.
  bool ends_in_trailers = !trailer_keys(t).empty();
  std::string out(kPrefix);
  out += t;
  out += le;
  if (!ends_in_trailers) out += le;
  push_with_line_endings(out, le);
  out += le;
  return out;
}

std::string strip_conflict_markers(std::string_view m) {
  auto le = line_ending_for(m);
  std::string block = header_block(le);
  std::string_view t = strip_prefix(m);
  bool has_trailer = false;
  for (const auto& k : trailer_keys(t)) has_trailer = has_trailer || is_token(k);
  if (has_trailer) {
    if (auto n = token_offset(t)) {
      std::string out(t.substr(0, *n));
      // An exact block is cut out and later trailers are kept; if the header text differs,
      // everything from its key onward is dropped.
      if (t.substr(*n).starts_with(block)) {
        out += t.substr(*n + block.size());
        trim_line_ends(out);
      } else {
        trim_line_ends(out);
      }
      return out;
    }
  }
  // Catches a header that is no longer in the last paragraph, for example because text was added
  // below it.
  size_t k = t.find(block);
  if (k != std::string_view::npos) {
    std::string out(t.substr(0, k));
    trim_line_ends(out);
    out += t.substr(k + block.size());
    return out;
  }
  // With no header found the original comes back whole, including any "[conflict] " prefix.
  return std::string(m);
}

}  // namespace agent_core::conflict
