#include "tools/doc_convert.hpp"

#include <fstream>
#include <iterator>

#include "dozavu/dozavu.hpp"

namespace tools::files {

bool is_document_extension(std::string_view ext) { return dozavu::Format::from_extension(ext).has_value(); }

core::Result<std::string> convert_document(const std::filesystem::path& path) {
  auto md = dozavu::to_markdown(path);
  if (!md) return core::fail(md.error().display());
  return std::move(*md);
}

std::optional<core::Result<std::string>> convert_sniffed_document(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  // Every format the sniffer knows shows itself in the first kilobyte: a PDF header, an RTF
  // group, an OLE compound file or a ZIP entry. Anything else is not read further.
  const bool signed_head = head.find("%PDF-") != std::string::npos || head.starts_with("{\\rtf") ||
                           head.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || head.starts_with("PK\x03\x04");
  if (!signed_head) return std::nullopt;
  std::string bytes = std::move(head);
  bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto format = dozavu::Format::from_bytes(bytes);
  if (!format) return std::nullopt;
  auto md = dozavu::to_markdown_bytes(bytes, *format);
  if (!md) return core::Result<std::string>(core::fail(md.error().display()));
  return core::Result<std::string>(std::move(*md));
}

}  // namespace tools::files
