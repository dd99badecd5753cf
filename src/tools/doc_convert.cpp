#include "tools/doc_convert.hpp"

#include <array>

#include "core/unicode.hpp"

namespace tools::files {

bool is_document_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 21> kKnown = {
      "doc", "docx", "docm", "odt", "pdf", "ppt", "pps", "pot", "pptx", "pptm", "ppsx",
      "ppsm", "rtf", "epub", "xls", "xlsx", "xlsm", "xlsb", "ods", "odp", "csv"};
  for (auto k : kKnown)
    if (core::text::iequals_ascii(k, ext)) return true;
  return false;
}

core::Result<std::string> convert_document(const std::filesystem::path& path) {
  (void)path;
  return core::fail("no document converter is available in this build");
}

}  // namespace tools::files
