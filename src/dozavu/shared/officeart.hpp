// Picture bytes out of OfficeArt BLIP records, the drawing records of binary Office files.
// The decoders never fail: malformed, truncated or unknown records give nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dozavu::shared::officeart {

struct DecodedBlip {
  // A view into the caller's record data when stored plain, an owned buffer when inflated.
  std::variant<std::string_view, std::string> data;
  std::string_view media_type;  // "image/jpeg", "image/png", "image/emf" or "image/wmf"
  std::string_view extension;   // "jpg", "png", "emf" or "wmf"

  std::string_view bytes() const {
    if (auto* v = std::get_if<std::string_view>(&data)) return *v;
    return std::get<std::string>(data);
  }
};

// One BLIP record: `ver_instance` is the header's first field (version in the low 4 bits),
// `payload` the body after the 8-byte header. `limit` caps the inflated size of metafiles.
std::optional<DecodedBlip> decode_blip(uint16_t ver_instance, uint16_t record_type, std::string_view payload,
                                       uint64_t limit);

// The first decodable BLIP met walking the records depth-first (containers and file-store
// entries are entered), within 10,000 records and 16 open ranges.
std::optional<DecodedBlip> first_blip(std::string_view data, uint64_t limit);

}  // namespace dozavu::shared::officeart
