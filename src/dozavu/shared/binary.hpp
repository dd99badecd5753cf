// OLE compound files held in memory: open, list the root storage, read one stream under the
// per-entry cap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/error.hpp"

namespace dozavu::shared::binary {

inline constexpr size_t ole_signature_size = 8;
bool has_ole_signature(std::string_view bytes);

class OleFile {
 public:
  // Borrows `bytes`; the reader's reason when the bytes are not a compound file.
  static std::optional<OleFile> open(std::string_view bytes, std::string* reason = nullptr);
  OleFile(OleFile&&) noexcept;
  OleFile& operator=(OleFile&&) noexcept;
  ~OleFile();

  // Direct children of the root storage in directory order, each listed once.
  std::vector<std::string> root_entries() const;
  bool has_stream(std::string_view name) const;

 private:
  friend Result<std::string> read_ole_stream(OleFile& file, std::string_view name);
  struct Impl;
  explicit OleFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::string> read_ole_stream(OleFile& file, std::string_view name);

}  // namespace dozavu::shared::binary
