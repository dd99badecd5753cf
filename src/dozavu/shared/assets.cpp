/*
 * Resolves the pictures a document refers to and stores their bytes as model assets.
 * rel_image_source follows one relationship to a URL or to part bytes; for bytes it asks
 * media_type_for for the type and AssetSink::add for the id that goes into the returned
 * ImageSource. The sink's byte total is not reset by take_assets, so the budget spans the sink's
 * whole life.
 */
#include "dozavu/shared/assets.hpp"

#include <limits>
#include <utility>

namespace dozavu::shared::assets {

Result<AssetId> AssetSink::add(std::string media_type, std::string key, std::string_view data) {
  // Looked up before any counting, so a key already stored still succeeds after the cap has
  // refused another one.
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
  const uint64_t room = std::numeric_limits<uint64_t>::max() - retained_bytes_;
  // The sum saturates instead of wrapping, since a wrapped total would look small and pass the cap
  // check below.
  retained_bytes_ = data.size() > room ? std::numeric_limits<uint64_t>::max() : retained_bytes_ + data.size();
  if (retained_bytes_ > max_asset_total_bytes)
    return ConvertError::resource_limit("max_asset_total_bytes", "embedded assets exceed the retained-bytes cap");
  // The id is the index the asset is about to get, so the first is 0; the map entry must be made
  // before key is moved away.
  AssetId id = assets_.size();
  by_key_.emplace(key, id);
  assets_.push_back(Asset{std::move(media_type), std::move(key), std::string(data), id});
  return id;
}

std::vector<Asset> AssetSink::take_assets() {
  by_key_.clear();
  return std::exchange(assets_, {});
}

std::string media_type_for(std::string_view path) {
  // The last dot of the whole path counts: "a.b/c" yields "b/c", which matches nothing and falls
  // back to application/octet-stream.
  size_t dot = path.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos)
    for (char c : path.substr(dot + 1)) ext += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"},   {"tif", "image/tiff"},     {"tiff", "image/tiff"}, {"svg", "image/svg+xml"},
      {"emf", "image/emf"},   {"wmf", "image/wmf"},      {"webp", "image/webp"},
  };
  if (dot != std::string_view::npos)
    for (auto& [e, type] : kTable)
      if (ext == e) return std::string(type);
  return "application/octet-stream";
}

Result<std::optional<model::inline_::ImageSource>> rel_image_source(package::archive::Package& pkg,
                                                                    const package::relationships::Relationships& rels,
                                                                    std::string_view part_path, AssetSink& sink,
                                                                    std::string_view rel_id) {
  using model::inline_::ImageSource;
  using Out = std::optional<ImageSource>;
  auto rel = rels.get(rel_id);
  if (!rel) return Out();
  if (rel->external) {
    if (rel->target.empty()) return Out();
    return Out(ImageSource{ImageSource::Kind::Url, std::move(rel->target), 0});
  }
  auto target = package::relationships::rel_target_bytes(pkg, rels, part_path, rel_id);
  if (!target) return std::move(target).error();
  if (!*target) return Out();
  auto& [path, bytes] = **target;
  // Two relationships that resolve to the same path share one asset id.
  auto id = sink.add(media_type_for(path), path, *bytes);
  if (!id) return std::move(id).error();
  return Out(ImageSource{ImageSource::Kind::Asset, {}, *id});
}

}  // namespace dozavu::shared::assets
