/*
 * Chooses the format of a document and sends its bytes down the matching conversion path.
 * to_markdown reads a file, settles the format from content first and extension second, and passes
 * both to to_markdown_bytes, which takes PDF straight to Markdown and parses the other formats
 * into a document model that is then rendered. Failures come back as a ConvertError from the step
 * that met them.
 */
#include "dozavu/dozavu.hpp"

#include <array>
#include <fstream>

#include "core/unicode.hpp"
#include "dozavu/formats/formats.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu {

// Indexed by the enum value, so the names must stay in the order of Format::Value, and a new value
// needs a new entry and a larger array.
std::string_view Format::name() const {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Doc", "Docx", "Odt", "Pdf", "Ppt", "Pptx", "Rtf", "Epub", "Spreadsheet", "Ods", "Odp", "Csv"};
  return kNames[v_];
}

std::optional<Format> Format::from_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, Format::Value>, 21> kTable = {{
      {"doc", Doc}, {"docx", Docx}, {"docm", Docx}, {"odt", Odt}, {"pdf", Pdf}, {"ppt", Ppt}, {"pps", Ppt},
      {"pot", Ppt}, {"pptx", Pptx}, {"pptm", Pptx}, {"ppsx", Pptx}, {"ppsm", Pptx}, {"rtf", Rtf},
      {"epub", Epub}, {"xlsx", Spreadsheet}, {"xlsm", Spreadsheet}, {"xlsb", Spreadsheet},
      {"xls", Spreadsheet}, {"ods", Ods}, {"odp", Odp}, {"csv", Csv}}};
  std::string lower = core::text::ascii_lower(ext);
  for (auto [e, f] : kTable)
    if (lower == e) return Format(f);
  return std::nullopt;
}

// Only the text after the last dot counts: "a.tar.csv" gives "csv". A name such as ".csv", whose
// only dot comes first, has no extension, and "report." gives an empty one that matches nothing.
std::optional<Format> Format::from_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!core::text::is_valid_utf8(ext)) return std::nullopt;
  return from_extension(ext);
}

std::optional<Format> Format::from_bytes(std::string_view bytes) { return formats::detect::from_bytes(bytes); }

// A format named by the caller wins without a look at the bytes.
Result<Format> resolve_format(std::string_view bytes, std::optional<Format> format) {
  if (format) return *format;
  if (auto f = Format::from_bytes(bytes)) return *f;
  return ConvertError::unsupported("unrecognized file content: name the format explicitly");
}

Result<std::string> to_markdown_bytes(std::string_view bytes, std::optional<Format> format) {
  auto f = resolve_format(bytes, format);
  if (!f) return std::move(f).error();
  if (*f == Format::Pdf) return formats::pdf::to_markdown(bytes);
  auto doc = formats::parse(bytes, *f);
  if (!doc) return std::move(doc).error();
  return render::markdown::document_to_markdown(*doc);
}

Result<std::string> to_markdown(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in) {
    ec = std::error_code(errno ? errno : ENOENT, std::generic_category());
    return ConvertError::io(ec);
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ConvertError::io(std::error_code(EIO, std::generic_category()));
  // Content goes before the name, so a PDF saved as "x.doc" is still read as a PDF. CSV has no
  // signature and is recognised here by its extension alone.
  auto f = Format::from_bytes(bytes);
  if (!f) f = Format::from_path(path);
  if (!f) return ConvertError::unsupported("unrecognized file content and extension: " + path.string());
  return to_markdown_bytes(bytes, *f);
}

}  // namespace dozavu
