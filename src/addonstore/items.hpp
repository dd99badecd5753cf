// The records the add-on store client exchanges: one add-on as the store lists it
// (StoreSkillItem with its StoreSkillRating), read from an object or from the positional
// array form, and the bodies the interface sends to rate, comment on and report an add-on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace addonstore {

using core::json::Json;

struct StoreSkillRating {
  double average = 0.0;
  uint64_t count = 0;
  static core::Result<StoreSkillRating> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const StoreSkillRating&) const = default;
};

struct StoreSkillItem {
  std::string name;
  std::string type;
  std::string description;
  std::string version;
  std::string author;
  bool is_official = false;       // isOfficial
  uint64_t downloads = 0;
  uint64_t size_bytes = 0;        // sizeBytes
  std::string updated_at;         // updatedAt
  StoreSkillRating rating;
  uint64_t comments_count = 0;
  std::string category;
  std::string icon;
  std::string display_name;       // displayName
  Json title_i18n;
  Json description_i18n;
  std::string homepage;
  Json components;
  static core::Result<StoreSkillItem> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const StoreSkillItem&) const = default;
};

// The elements of `items` that read as items, in order; the others are left out.
std::vector<StoreSkillItem> read_item_list(const Json& items);

struct StoreRateRequest {
  uint8_t stars = 0;
  static core::Result<StoreRateRequest> from_json(const Json& v);
  bool operator==(const StoreRateRequest&) const = default;
};
struct StoreCommentRequest {
  std::string text;
  static core::Result<StoreCommentRequest> from_json(const Json& v);
  bool operator==(const StoreCommentRequest&) const = default;
};
struct StoreReportRequest {
  std::string reason;
  std::string description;
  static core::Result<StoreReportRequest> from_json(const Json& v);
  bool operator==(const StoreReportRequest&) const = default;
};

}  // namespace addonstore
