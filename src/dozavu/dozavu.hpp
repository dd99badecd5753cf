// The document converter's front door: one file (or bytes and a format) in, the whole
// Markdown text or one ConvertError out. Synchronous, on the caller's thread, no state kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dozavu/error.hpp"

namespace dozavu {

class Format {
 public:
  enum Value : uint8_t { Doc, Docx, Odt, Pdf, Ppt, Pptx, Rtf, Epub, Spreadsheet, Ods, Odp, Csv };
  constexpr Format(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  std::string_view name() const;

  static std::optional<Format> from_extension(std::string_view ext);
  static std::optional<Format> from_path(const std::filesystem::path& path);
  static std::optional<Format> from_bytes(std::string_view bytes);

 private:
  Value v_;
};

Result<std::string> to_markdown(const std::filesystem::path& path);
Result<std::string> to_markdown_bytes(std::string_view bytes, std::optional<Format> format);
Result<Format> resolve_format(std::string_view bytes, std::optional<Format> format);

}  // namespace dozavu
