/*
 * Reads and writes the store's records through constant tables that pair each struct member with
 * its JSON key and, where the default reading does not fit, a codec. Objects go through a table's
 * own read and write. Ratings and items also accept an array whose values are matched to the table
 * by position, so the order of entries there is part of the accepted format. Failures come back as
 * results; read_item_list alone swallows them, one element at a time.
 */
#include "addonstore/items.hpp"

#include <limits>

#include "core/record.hpp"

namespace addonstore {

using core::record::field;
using core::record::Required;

namespace {

// Any JSON number, integer or fractional, as a float.
struct AnyNumberCodec {
  static core::Status read(const Json& v, double& out) {
    // A number held in a string, such as "4.5", is refused and not converted.
    if (!v.is_number()) return core::json::invalid_type(v, "f64");
    out = v.get<double>();
    return {};
  }
  static Json write(double v) { return Json(v); }
};

// Reads into 64 bits first so that the range can be checked before narrowing; a direct cast would
// turn 256 into 0.
struct U8Codec {
  static core::Status read(const Json& v, uint8_t& out) {
    uint64_t n = 0;
    TV_CHECK(core::json::read_value(v, n));
    if (n > std::numeric_limits<uint8_t>::max())
      return core::Error("invalid value: integer `" + std::to_string(n) + "`, expected u8");
    out = static_cast<uint8_t>(n);
    return {};
  }
  static Json write(uint8_t v) { return Json(static_cast<unsigned>(v)); }
};

constexpr auto kRating = core::record::table<StoreSkillRating>(
    "StoreSkillRating", field<&StoreSkillRating::average, AnyNumberCodec>("average"),
    field<&StoreSkillRating::count>("count"));

// New fields belong at the end: the array form reads index 0 as the name and index 1 as the type,
// so an insertion in the middle would shift every later value.
constexpr auto kItem = core::record::table<StoreSkillItem>(
    "StoreSkillItem", field<&StoreSkillItem::name>("name", Required), field<&StoreSkillItem::type>("type"),
    field<&StoreSkillItem::description>("description"), field<&StoreSkillItem::version>("version"),
    field<&StoreSkillItem::author>("author"), field<&StoreSkillItem::is_official>("isOfficial"),
    field<&StoreSkillItem::downloads>("downloads"), field<&StoreSkillItem::size_bytes>("sizeBytes"),
    field<&StoreSkillItem::updated_at>("updatedAt"), field<&StoreSkillItem::rating>("rating"),
    field<&StoreSkillItem::comments_count>("comments_count"), field<&StoreSkillItem::category>("category"),
    field<&StoreSkillItem::icon>("icon"), field<&StoreSkillItem::display_name>("displayName"),
    field<&StoreSkillItem::title_i18n>("title_i18n"), field<&StoreSkillItem::description_i18n>("description_i18n"),
    field<&StoreSkillItem::homepage>("homepage"), field<&StoreSkillItem::components>("components"));

constexpr auto kRate =
    core::record::table<StoreRateRequest>("StoreRateRequest", field<&StoreRateRequest::stars, U8Codec>("stars", Required));
constexpr auto kComment =
    core::record::table<StoreCommentRequest>("StoreCommentRequest", field<&StoreCommentRequest::text>("text", Required));
constexpr auto kReport = core::record::table<StoreReportRequest>(
    "StoreReportRequest", field<&StoreReportRequest::reason>("reason"),
    field<&StoreReportRequest::description>("description"));

// The positional form: the values in table order, the first one required, missing ones at
// the end taking their defaults.
template <class R, class Table>
core::Result<R> read_positional(const Table& table, const Json& values) {
  const auto& fields = table.fields();
  // An empty array cannot supply the required first field.
  if (values.empty())
    return core::Error("invalid length 0, expected struct " + std::string(table.name()) + " with " +
                       std::to_string(fields.size()) + " elements");
  if (values.size() > fields.size())
    return core::Error("trailing values in struct " + std::string(table.name()));
  R out{};
  // Fields past the last value keep what R{} gave them, and the first value that does not fit ends
  // the reading with its error.
  for (size_t i = 0; i < values.size(); ++i)
    if (fields[i].read) TV_CHECK(fields[i].read(values[i], out));
  return out;
}

}  // namespace

core::Result<StoreSkillRating> StoreSkillRating::from_json(const Json& v) {
  if (v.is_array()) {
    // Both rating fields are optional, so unlike read_positional this accepts an empty array: []
    // gives 0.0 and 0, [4.5] gives 4.5 and 0. The bound of 2 also keeps the index inside the
    // table.
    if (v.size() > 2) return core::Error("trailing values in struct StoreSkillRating");
    StoreSkillRating out;
    const auto& fields = kRating.fields();
    for (size_t i = 0; i < v.size(); ++i) TV_CHECK(fields[i].read(v[i], out));
    return out;
  }
  return kRating.read(v);
}
Json StoreSkillRating::to_json() const { return kRating.write(*this); }

core::Result<StoreSkillItem> StoreSkillItem::from_json(const Json& v) {
  if (v.is_array()) return read_positional<StoreSkillItem>(kItem, v);
  return kItem.read(v);
}
Json StoreSkillItem::to_json() const { return kItem.write(*this); }

std::vector<StoreSkillItem> read_item_list(const Json& items) {
  std::vector<StoreSkillItem> out;
  // A value that is no array gives the same empty list as an empty array, so a caller cannot tell
  // them apart.
  if (!items.is_array()) return out;
  for (const auto& element : items)
    if (auto item = StoreSkillItem::from_json(element); item.ok()) out.push_back(std::move(*item));
  return out;
}

core::Result<StoreRateRequest> StoreRateRequest::from_json(const Json& v) { return kRate.read(v); }
core::Result<StoreCommentRequest> StoreCommentRequest::from_json(const Json& v) { return kComment.read(v); }
core::Result<StoreReportRequest> StoreReportRequest::from_json(const Json& v) { return kReport.read(v); }

}  // namespace addonstore
