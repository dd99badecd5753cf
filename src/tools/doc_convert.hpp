// The document converter as read_document reaches it: which extensions name documents, and
// the conversion of one document file to Markdown. The converter itself is its own area
// (dozavu::Format::from_extension and dozavu::to_markdown); these two functions are the one
// place that calls it. A format whose reader is not built yet answers the converter's own
// "unsupported input" error, which read_document reports as a conversion failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tools::files {

// True when `ext` (without the dot, any letter case) names a document format that the
// converter reads: doc, docx, docm, odt, pdf, ppt, pps, pot, pptx, pptm, ppsx, ppsm, rtf, epub,
// xls, xlsx, xlsm, xlsb, ods, odp, csv.
bool is_document_extension(std::string_view ext);

// The document as Markdown, or the converter's one-sentence error.
core::Result<std::string> convert_document(const std::filesystem::path& path);

// A document under a name that does not say so (a DOCX renamed notes.txt): the conversion
// when the file's bytes show a format the converter reads, nothing when they do not or the
// file cannot be read. Only the first kilobyte is read unless it carries a document's
// signature.
std::optional<core::Result<std::string>> convert_sniffed_document(const std::filesystem::path& path);

}  // namespace tools::files
