// What the PDF extraction module hands back to the extractor child, and the two C symbols
// the child looks up in it. The module (libtolvane-pdf.so, the only part of the program that
// links Poppler) is loaded only by the child, so the program starts without Poppler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dozavu::formats::pdf {

struct Extraction {
  enum class Error { None, Io, Parse, Encrypted, InvalidStructure, NotPdf };
  Error error = Error::None;
  std::string message;  // Parse and NotPdf: what went wrong

  bool has_markdown = false;
  std::string markdown;
  std::vector<uint32_t> ocr_pages;  // 1-based numbers of pages with marks but no text
  uint32_t page_count = 0;
  bool broken_encoding = false;
  std::string kind;  // "TextBased", "Scanned", "ImageBased" or "Mixed"
};

// Bumped whenever Extraction or the entry's signature changes: a module of another version
// is refused instead of being called with the wrong layout.
inline constexpr int kExtractorAbi = 1;
inline constexpr const char* kExtractorModuleFile = "libtolvane-pdf.so";
inline constexpr const char* kExtractorAbiSymbol = "tolvane_pdf_extractor_abi";
inline constexpr const char* kExtractorEntrySymbol = "tolvane_pdf_extract";

using ExtractorAbiFn = int (*)();
using ExtractFn = void (*)(const char* data, size_t size, Extraction* out);

}  // namespace dozavu::formats::pdf
