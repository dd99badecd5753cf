// The ZIP package of an office document: parts by name, decompressed once and cached, under
// three limits that keep a small hostile file from allocating gigabytes. Also the probe that
// explains a failed open when the input is really an OLE compound file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dozavu/error.hpp"
#include "dozavu/package/xml.hpp"

namespace dozavu::package::archive {

inline constexpr uint64_t max_entry_count = 100'000;
inline constexpr uint64_t max_entry_bytes = 134'217'728;
inline constexpr uint64_t max_total_bytes = 536'870'912;

using Bytes = std::shared_ptr<const std::string>;

class Package {
 public:
  // Borrows `input`: the package must not outlive it.
  static Result<Package> open(std::string_view input);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // The part's bytes; absent when the archive has no such entry.
  Result<std::optional<Bytes>> part(std::string_view name);
  // Only resource limits are errors; other failures are logged and give absent.
  Result<std::optional<Bytes>> optional_part(std::string_view name);
  Result<std::optional<xml::Element>> optional_xml_part(std::string_view name);
  Result<xml::Element> required_xml_part(std::string_view name);
  bool has_part(std::string_view name) const;
  // Counts `size` more bytes of `name` against the total budget: for content used again after
  // its first read (a part parsed again, a stylesheet added again).
  Status count_again(std::string_view name, uint64_t size);

  uint64_t total_read() const { return total_read_; }
  // Lets go of the part's cached bytes (they are freed once no reader holds them): a reader
  // done with a large part. Asked for again, the part is inflated again and counted again.
  void release(std::string_view name);

  // Parses bytes of part `key` already read through this package; a further parse of the same
  // part counts its bytes against the total budget again, so naming one large part many times
  // is not free.
  Result<xml::Element> parse_counted(const std::string& key, const Bytes& bytes);

 private:
  struct Zip;
  explicit Package(std::unique_ptr<Zip> zip);

  std::unique_ptr<Zip> zip_;
  std::unordered_map<std::string, Bytes> cache_;
  std::unordered_map<std::string, uint32_t> parses_;
  uint64_t total_read_ = 0;
};

// Success when the bytes are not an OLE compound file; otherwise the error that explains them.
Status probe_ole(std::string_view input);

}  // namespace dozavu::package::archive
