#include "tools/doc_convert.hpp"

#include "dozavu/dozavu.hpp"

namespace tools::files {

bool is_document_extension(std::string_view ext) { return dozavu::Format::from_extension(ext).has_value(); }

core::Result<std::string> convert_document(const std::filesystem::path& path) {
  auto md = dozavu::to_markdown(path);
  if (!md) return core::fail(md.error().display());
  return std::move(*md);
}

}  // namespace tools::files
