// read_file, read_document and list_directory. Files are streamed: a page is built while the
// file is read, and of the text only the current block of lines is held, so reading a huge
// file costs time but not memory.
#include <algorithm>

#include "core/unicode.hpp"
#include "tools/doc_convert.hpp"
#include "tools/file_io.hpp"
#include "tools/files.hpp"
#include "tools/tools.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using files::PageBuilder;
using files::TocBuilder;

// Where a text of whole lines can be cut so that no secret the guard would hide spans the
// cut: just after the last line feed before `limit` that no secret match crosses; 0 when
// there is no such place.
size_t secret_safe_cut(std::string_view text, size_t limit, const guard::Guard& g) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& rule : g.secrets()) {
    if (rule.scope == guard::SecretScope::Terminal) continue;
    if (rule.literal && !rule.literal->empty()) {
      for (size_t at = text.find(*rule.literal); at != std::string_view::npos; at = text.find(*rule.literal, at + 1))
        spans.emplace_back(at, at + rule.literal->size());
    } else if (rule.pattern) {
      for (auto [off, len] : rule.pattern->find_all(text)) spans.emplace_back(off, off + len);
    }
  }
  size_t nl = limit == 0 ? std::string_view::npos : text.rfind('\n', limit - 1);
  while (nl != std::string_view::npos) {
    size_t at = nl + 1;
    size_t earliest = at;
    for (auto [start, end] : spans)
      if (start < at && at < end) earliest = std::min(earliest, start);
    if (earliest == at) return at;
    if (earliest == 0) return 0;
    nl = text.rfind('\n', earliest - 1);
  }
  return 0;
}

// Pages (or lists the contents of) the text of a file read block by block. With secret rules,
// the text is hidden in pieces cut where no secret spans the cut (the rest of a block waits
// for the next one), so a secret of several lines is hidden whole wherever it lies.
core::Result<std::string> page_file(const fs::path& path, const guard::Guard* guard, uint64_t offset, uint64_t limit,
                                    bool toc) {
  constexpr size_t kCarryBytes = 64 * 1024;  // far longer than any secret a placeholder holds
  PageBuilder page(offset == 0 ? 1 : offset, limit == 0 ? files::kDefaultLimit : limit);
  TocBuilder contents;
  auto feed = [&](std::string_view t) {
    if (toc)
      contents.add_text(t);
    else
      page.add_text(t);
  };
  bool hiding = guard && !guard->secrets().empty();
  std::string pending;
  auto status = file_io::for_each_line_block(path, files::kReadBlockBytes, files::kLineKeepBytes, [&](std::string& block) {
    if (!hiding) return feed(block);
    pending += block;
    if (pending.size() < files::kReadBlockBytes + kCarryBytes) return;
    size_t cut = secret_safe_cut(pending, pending.size() - kCarryBytes, *guard);
    // Text with secrets everywhere gives no safe cut; memory stays bounded all the same.
    if (cut == 0 && pending.size() > 4 * files::kReadBlockBytes) cut = pending.rfind('\n', pending.size() - kCarryBytes) + 1;
    if (cut == 0) return;
    feed(guard->hide(std::string_view(pending).substr(0, cut)));
    pending.erase(0, cut);
  });
  if (!status) return std::move(status).error();
  if (!pending.empty()) feed(guard->hide(pending));
  return toc ? contents.finish() : page.finish();
}

std::string page_text(std::string_view text, uint64_t offset, uint64_t limit, bool toc) {
  if (toc) return files::file_toc(text);
  return files::file_read_lines(text, offset == 0 ? 1 : offset, limit == 0 ? files::kDefaultLimit : limit);
}

std::optional<fs::file_time_type> modified_time(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

std::string Tools::read_file(const std::string& path, uint64_t offset, uint64_t limit, bool toc) const {
  if (core::text::is_blank(path))
    return "Error: read_file was called with an empty `path` argument. Send the tool call again with a real file "
           "path.";
  auto gated = gate_path(guard::ActKind::Read, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  const fs::path& resolved = gated.path;
  std::error_code ec;
  if (fs::is_directory(resolved, ec))
    return "Error reading file: \"" + path + "\" is a directory, not a file. Use list_directory(\"" + path +
           "\") to see its contents.";
  if (gated.refusal) return *gated.refusal;
  auto out = page_file(resolved, guard.get(), offset, limit, toc);
  if (!out) return "Error reading file: " + out.error().message;
  return std::move(*out);
}

std::string Tools::read_document(const std::string& path, uint64_t offset, uint64_t limit, bool toc) const {
  auto gated = gate_path(guard::ActKind::Read, resolve_path(path));
  file_io::NoLinksScope no_links(gated.no_links);
  if (gated.refusal) return *gated.refusal;
  const fs::path& resolved = gated.path;
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) return "Error reading document: file not found: " + path;
  auto modified = modified_time(resolved);

  auto& cache = files::doc_cache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(resolved);
    if (it != cache.entries.end() && it->second.modified == modified)
      return page_text(it->second.markdown, offset, limit, toc);
  }

  const std::string hint = " (fall back to read_file / run_bash if it is plain text)";
  std::string ext = resolved.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  auto converted = [&](core::Result<std::string> md) {
    if (!md) return "Error converting document " + resolved.string() + ": " + md.error().message + hint;
    std::string markdown = guard ? guard->hide(*md) : std::move(*md);
    std::string page = page_text(markdown, offset, limit, toc);
    std::lock_guard lock(cache.mu);
    cache.entries[resolved] = files::DocCacheEntry{std::move(markdown), modified};
    return page;
  };
  if (!ext.empty() && core::text::is_valid_utf8(ext) && files::is_document_extension(ext))
    return converted(files::convert_document(resolved));
  // Plain text costs nothing to convert, so it is paged straight from the file like
  // read_file does; keeping it in the never-emptied cache would only hold memory.
  auto out = page_file(resolved, guard.get(), offset, limit, toc);
  if (!out && out.error().kind == file_io::kNotUtf8)
    if (auto md = files::convert_sniffed_document(resolved)) return converted(std::move(*md));
  if (!out) return "Error reading file: " + out.error().message + hint;
  return std::move(*out);
}

std::string Tools::list_directory(const std::string& path) const {
  auto gated = gate_path(guard::ActKind::Read, resolve_path(path));
  if (gated.refusal) return *gated.refusal;
  const fs::path& resolved = gated.path;
  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (ec || !fs::exists(st)) return "Path not found: " + path;
  if (fs::is_regular_file(st)) return "File: " + resolved.string();
  fs::directory_iterator it(resolved, ec);
  if (ec) return "Error listing directory";
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = core::text::repair_utf8(it->path().filename().string());
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec))) name += '/';
    names.push_back(std::move(name));
  }
  if (names.empty()) return "(empty directory)";
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\n';
    out += names[i];
  }
  return out;
}

}  // namespace tools
