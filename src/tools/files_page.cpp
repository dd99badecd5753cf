// Paging a text by numbered lines, and its table of contents.
#include <array>
#include <cstdio>

#include "core/unicode.hpp"
#include "tools/files.hpp"

namespace tools::files {
namespace {

namespace text = core::text;

// The match in is_keyword is exact and case-sensitive, so "Class" or "classes" does not count as a
// declaration word.
constexpr std::array<std::string_view, 25> kDeclKeywords = {
    "fn",    "pub",    "mod",    "use",    "def",     "sub",      "enum",      "impl",      "type",
    "func",  "main",   "trait",  "class",  "const",   "async",    "struct",    "export",    "import",
    "static", "define", "package", "function", "interface", "namespace", "procedure"};

bool is_keyword(std::string_view w) {
  for (auto k : kDeclKeywords)
    if (k == w) return true;
  return false;
}

// Lets a keyword with punctuation attached still match: "type{" becomes "type", while "main()"
// keeps its ")" and stays unmatched.
std::string_view strip_decl_suffix(std::string_view w) {
  while (!w.empty() && (w.back() == '(' || w.back() == ';' || w.back() == '{')) w.remove_suffix(1);
  return w;
}

// The next whitespace-separated word of `s` from `i` (empty at the end); moves `i` past it.
std::string_view next_word(std::string_view s, size_t& i) {
  size_t j = i;
  while (j < s.size()) {
    // Decoding moves k past the character, so j takes that position only once the character is
    // known to belong to the run being scanned.
    size_t k = j;
    if (!text::is_white_space(text::next_code_point(s, k))) break;
    j = k;
  }
  size_t start = j;
  while (j < s.size()) {
    size_t k = j;
    if (text::is_white_space(text::next_code_point(s, k))) break;
    j = k;
  }
  i = j;
  return s.substr(start, j - start);
}

// "## Setup" passes; "#include", a bare "#" and seven hashes do not.
bool is_heading(std::string_view t) {
  size_t hashes = 0;
  while (hashes < t.size() && t[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ';
}

bool is_declaration(std::string_view line, std::string_view t) {
  size_t i = 0;
  std::string_view first = strip_decl_suffix(next_word(t, i));
  if (is_keyword(first)) return true;
  if (first == "internal" || first == "private" || first == "protected") {
    if (is_keyword(strip_decl_suffix(next_word(t, i)))) return true;
  }
  // The fallback looks at the untrimmed line, since t has already lost its indentation: "int run()
  // {" counts at the left margin but not inside a block.
  size_t k = 0;
  bool indented = !line.empty() && text::is_white_space(text::next_code_point(line, k));
  return !indented && !t.empty() && t.back() == '{';
}

}  // namespace

// An offset of 0 would make the footer's line ranges start at a line that does not exist.
PageBuilder::PageBuilder(uint64_t offset, uint64_t limit) : offset_(offset == 0 ? 1 : offset), limit_(limit == 0 ? 1 : limit) {}

void PageBuilder::add(std::string_view line) {
  // Counting goes on after the page has stopped, because finish reports the total and checks the
  // offset against it.
  ++total_;
  if (total_ < offset_ || stop_ != Stop::None) return;
  // The stop is set only when a further line arrives, so a three-line file read with limit 3 still
  // ends as "End of file".
  if (shown_ == limit_) {
    stop_ = Stop::Limit;
    return;
  }
  // Declared outside the branch because line becomes a view into it and is used until the end of
  // the method.
  std::string shown;
  if (text::char_count(line) > kMaxLineChars) {
    shown = std::string(text::take_chars(line, kMaxLineChars)) + "... (line truncated to " +
            std::to_string(kMaxLineChars) + " chars)";
    line = shown;
  }
  // Counts the line and its newline, but not the number prefix.
  size_t candidate = bytes_ + line.size() + 1;
  if (candidate > kOutputCapBytes) {
    stop_ = Stop::Cap;
    return;
  }
  bytes_ = candidate;
  body_ += std::to_string(total_);
  body_ += ": ";
  body_ += line;
  body_ += '\n';
  ++shown_;
}

// State carries over between calls, so a text may come in blocks, but each block must end at a
// line end or the split line is counted twice.
void PageBuilder::add_text(std::string_view t) {
  for_each_line(t, [&](std::string_view l) { add(l); });
}

std::string PageBuilder::finish() const {
  // Offset 1 is let through so that an empty file gives the "total 0 lines" footer instead of an
  // error.
  if (offset_ != 1 && offset_ > total_)
    return "Error: offset " + std::to_string(offset_) + " is out of range for this file (" + std::to_string(total_) +
           " lines)";
  std::string footer;
  switch (stop_) {
    case Stop::Limit:
      footer = "(Showing lines " + std::to_string(offset_) + "-" + std::to_string(offset_ + limit_ - 1) + " of " +
               std::to_string(total_) + ". Use offset=" + std::to_string(offset_ + limit_) + " to continue.)";
      break;
    case Stop::Cap:
      // The cap can stop the page before the limit, so the range comes from shown_, not limit_.
      footer = "(Output capped at " + std::to_string(kOutputCapBytes / 1024) + " KB. Showing lines " +
               std::to_string(offset_) + "-" + std::to_string(offset_ + shown_ - 1) +
               ". Use offset=" + std::to_string(offset_ + shown_) + " to continue.)";
      break;
    case Stop::None: footer = "(End of file - total " + std::to_string(total_) + " lines)"; break;
  }
  std::string_view body = text::trim_end(body_);
  if (body.empty()) return footer;
  return std::string(body) + "\n\n" + footer;
}

void TocBuilder::add(std::string_view line) {
  // Blank and skipped lines count too, which keeps the numbers usable as read_file offsets.
  ++lines_;
  std::string_view t = text::trim(line);
  if (t.empty()) return;
  std::string_view entry;
  // Headings are tested first, as the next branch drops whatever else starts with "#". They are
  // listed uncut and even after entries_ reaches the declaration limit.
  if (is_heading(t)) {
    entry = t;
  } else if (t.starts_with("//") || t.starts_with("#") || t.starts_with("--")) {
    return;
  } else if (is_declaration(line, t) && entries_ < kTocDeclarationLimit) {
    entry = text::take_chars(t, kTocDeclarationChars);
  } else {
    return;
  }
  char num[32];
  std::snprintf(num, sizeof num, "%6llu", static_cast<unsigned long long>(lines_));
  body_ += num;
  body_ += "  ";
  body_ += entry;
  body_ += '\n';
  ++entries_;
}

void TocBuilder::add_text(std::string_view t) {
  for_each_line(t, [&](std::string_view l) { add(l); });
}

std::string TocBuilder::finish() const {
  std::string out = "Table of contents (" + std::to_string(lines_) + " lines, " + std::to_string(entries_) +
                    " entries).\nUse read_file with offset=<line> to jump to an entry; or "
                    "workspace_search('<keyword>') to find a line when a symbol is not listed.\n";
  out += body_;
  return std::string(text::trim_end(out));
}

std::string file_read_lines(std::string_view t, uint64_t offset, uint64_t limit) {
  PageBuilder page(offset, limit);
  page.add_text(t);
  return page.finish();
}

std::string file_toc(std::string_view t) {
  TocBuilder toc;
  toc.add_text(t);
  return toc.finish();
}

// Callers must hold mu while touching entries. read_document releases it during conversion, so two
// threads may convert the same document, and the later store replaces the earlier.
DocCache& doc_cache() {
  static DocCache cache;
  return cache;
}

}  // namespace tools::files
