// Pictures and other binaries a document embeds, kept as model assets: one sink per
// conversion stores each source key once, numbers assets densely and refuses to retain more
// than a fixed total of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/relationships.hpp"

namespace dozavu::shared::assets {

using model::asset::Asset;
using model::asset::AssetId;

inline constexpr uint64_t max_asset_total_bytes = 134'217'728;

class AssetSink {
 public:
  AssetSink() = default;

  // The id of the asset stored under `key`: an existing one is returned unchanged (nothing
  // is copied or counted), a new one is copied in unless the retained total passes the cap.
  Result<AssetId> add(std::string media_type, std::string key, std::string_view data);

  const std::vector<Asset>& assets() const { return assets_; }
  // Hands the stored assets over (for Document::assets); the sink is empty afterwards.
  std::vector<Asset> take_assets();
  uint64_t retained_bytes() const { return retained_bytes_; }

 private:
  std::vector<Asset> assets_;
  std::unordered_map<std::string, AssetId> by_key_;
  // Offered bytes under new keys, refused ones included, so one refusal refuses every later
  // new key too.
  uint64_t retained_bytes_ = 0;
};

// The media type of a file name by the text after its last '.', ASCII case folded.
std::string media_type_for(std::string_view path);

// The image an OOXML relationship names: a Url for an external target, an Asset (keyed by the
// resolved part path) for an internal one. Absent for unknown ids, empty external targets and
// targets that cannot be resolved or read; errors are resource limits.
Result<std::optional<model::inline_::ImageSource>> rel_image_source(package::archive::Package& pkg,
                                                                    const package::relationships::Relationships& rels,
                                                                    std::string_view part_path, AssetSink& sink,
                                                                    std::string_view rel_id);

}  // namespace dozavu::shared::assets
