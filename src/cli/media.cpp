/*
 * Turns the renderer's chunks into terminal text and tells the live region when its tail is a
 * diagram still being received. While the fence is open, is_open_diagram_fence makes the region
 * paint a placeholder; once the diagram is drained as a chunk, write_chunk passes its source to
 * diagram_text for framing. No state is kept between calls.
 */
#include "cli/media.hpp"

#include <algorithm>
#include <vector>

#include "cli/style.hpp"
#include "core/unicode.hpp"
#include "md/width.hpp"

namespace cli::media {

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

bool starts_fence(std::string_view line) {
  return line.substr(0, 3) == "```" || line.substr(0, 3) == "~~~";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void write_chunk(Writer& out, md::stream::Chunk chunk) {
  if (auto* t = std::get_if<md::stream::TextChunk>(&chunk)) {
    out.write(t->text);
  } else if (auto* d = std::get_if<md::stream::DiagramChunk>(&chunk)) {
    out.write(diagram_text(d->source));
  } else if (auto* i = std::get_if<md::stream::ImageChunk>(&chunk)) {
    out.write(i->text);
  }
}

std::string diagram_text(std::string_view source) {
  std::vector<std::string_view> rows;
  size_t start = 0;
  // A final "\n" adds no empty row: "a\nb\n" gives two rows.
  while (start < source.size()) {
    size_t nl = source.find('\n', start);
    std::string_view row = source.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    rows.push_back(row);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  size_t t = 0;
  for (auto r : rows) t = std::max(t, unicode::str_width(r));
  t = std::clamp<size_t>(t, 7, 78);

  const std::string c = style::muted();
  const std::string r = style::reset();
  std::string out;
  // The title takes 8 of the t + 2 columns between the corners beyond the first dash and space, so
  // for t = 20 it is followed by 12 dashes and the row is 24 columns wide, like the others.
  out += c + "╭─ diagram " + repeat("─", t >= 8 ? t - 8 : 0) + "╮" + r + "\n";
  for (auto row : rows) {
    size_t w = unicode::str_width(row);
    out += c + "│" + r + " ";
    out.append(row);
    // Rows wider than the 78-column cap are kept whole and get no padding; the test keeps the
    // subtraction from wrapping around.
    out.append(w < t ? t - w : 0, ' ');
    out += " " + c + "│" + r + "\n";
  }
  out += c + "╰" + repeat("─", t + 2) + "╯" + r + "\n";
  return out;
}

bool is_open_diagram_fence(std::string_view tail) {
  if (tail.empty()) return false;
  size_t nl = tail.find('\n');
  std::string_view first = tail.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  first = core::text::trim(first);
  if (!starts_fence(first)) return false;
  size_t i = 0;
  while (i < first.size() && (first[i] == '`' || first[i] == '~')) ++i;
  // The word after the fence marks must be "mermaid" alone, in either case: "```Mermaid" matches,
  // "```mermaid x" does not.
  if (ascii_lower(core::text::trim(first.substr(i))) != "mermaid") return false;
  // The opening line counts as open even before its newline has arrived.
  if (nl == std::string_view::npos) return true;
  std::string_view rest = tail.substr(nl + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    if (starts_fence(core::text::trim_start(line))) return false;
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 1);
  }
  return true;
}

}  // namespace cli::media
