/*
 * Turns stored messages into one plain text for a model to summarise. Each message first becomes a
 * labelled entry, or none when it has nothing to show, with long tool code, arguments and output
 * shortened on the way. The entries are then chosen from the newest backwards until the budget
 * stops the walk, and written out in their original order.
 */
#include "api/sessions/compact_transcript.hpp"

#include "core/unicode.hpp"

namespace api::sessions {

using core::json::Json;

namespace {

// A part's key counts only when it holds a string.
const std::string* str(const Json& part, const char* key) {
  if (!part.is_object()) return nullptr;
  auto it = part.find(key);
  if (it == part.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool blank(std::string_view s) { return core::text::trim(s).empty(); }

std::string attachment_note(const Json& part) {
  const std::string* type = str(part, "type");
  if (!type) return "";
  if (*type == "file") {
    const std::string* name = str(part, "name");
    return "[Attached file: " + (name ? *name : std::string("file")) + "]";
  }
  if (*type == "image") return "[Attached image]";
  return "";
}

void output_line(const Json& part, std::vector<std::string>& lines) {
  const std::string* output = str(part, "output");
  if (output && !blank(*output)) lines.push_back("[Tool result]: " + cut_text(*output, 2000));
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// A user message yields an entry even when its content is empty, since the label and any
// attachment notes remain. Other roles than user and assistant, and assistant messages without a
// usable line, yield nothing.
std::optional<std::string> entry_of(const models::Message& m) {
  if (m.role == "user") {
    std::string entry = "[User]: " + m.content;
    std::vector<std::string> notes;
    for (const auto& p : m.parts) {
      if (auto n = attachment_note(p); !n.empty()) notes.push_back(std::move(n));
    }
    if (!notes.empty()) entry += "\n" + join(notes, "\n");
    return entry;
  }
  if (m.role != "assistant") return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& p : m.parts) {
    const std::string* type = str(p, "type");
    if (!type) continue;
    if (*type == "tool_result") {
      // Parts of type "tool_result" carry the call as `code`, while "tool" parts carry a name and
      // an `input`; both may add an output line.
      if (const std::string* code = str(p, "code")) lines.push_back("[Assistant tool call]: " + cut_text(*code, 500));
      output_line(p, lines);
    } else if (*type == "text") {
      const std::string* text = str(p, "text");
      if (text && !blank(*text)) lines.push_back("[Assistant]: " + std::string(core::text::trim(*text)));
    } else if (*type == "tool") {
      const std::string* name = str(p, "name");
      std::string args;
      if (p.contains("input")) args = core::json::dump_compact(p["input"]);
      lines.push_back("[Assistant tool call]: " + (name ? *name : std::string("tool")) + "(" + cut_text(args, 500) +
                      ")");
      output_line(p, lines);
    }
  }
  // The content stands in only when the parts gave no line; otherwise the same reply could appear
  // twice.
  if (lines.empty() && !blank(m.content)) lines.push_back("[Assistant]: " + std::string(core::text::trim(m.content)));
  if (lines.empty()) return std::nullopt;
  return join(lines, "\n");
}

}  // namespace

// The limit applies to the text alone: a cut result is 12 characters longer, for the line break
// and the marker.
std::string cut_text(std::string_view text, size_t limit) {
  if (core::text::char_count(text) <= limit) return std::string(text);
  return std::string(core::text::take_chars(text, limit)) + "\n[truncated]";
}

std::string compact_transcript(const std::vector<models::Message>& messages) {
  std::vector<std::string> entries;
  for (const auto& m : messages) {
    if (auto e = entry_of(m)) entries.push_back(std::move(*e));
  }
  // Newest first: the newest entry always enters whole; older ones while the budget holds.
  std::vector<const std::string*> kept;
  size_t chars = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    size_t n = core::text::char_count(*it);
    // The walk ends at the first entry that does not fit, even if an older one would, so the kept
    // history has no gaps. A newest entry of 250,000 characters is kept whole, and the next one
    // ends the loop.
    if (!kept.empty() && chars + n > kTranscriptBudget) break;
    chars += n + (kept.empty() ? 0 : 2);
    kept.push_back(&*it);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += "\n\n";
    out += **it;
  }
  return out;
}

}  // namespace api::sessions
