// JSON for stored and wire records. `Json` keeps key order (records are written in their
// declared order). parse_strict reads exactly one value and, unlike the usual parser,
// keeps repeated member names so record readers can report them; RecordReader maps an
// object onto a record's fields with "missing field" / "duplicate field" / "invalid type"
// errors and defaults for absent optional fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace core::json {

using Json = nlohmann::ordered_json;

// Every JSON text that comes from outside the process (request bodies, stored files, model
// replies, messages of peers) is read through parse or parse_strict. Both refuse values
// nested deeper than kMaxDepth arrays and objects while parsing, so nothing built from
// outside data is deeper than that.
inline constexpr size_t kMaxDepth = 512;

// Parses exactly one JSON value (white space around it allowed). Objects keep every
// member in file order, repeated names included.
Result<Json> parse_strict(std::string_view text);

// Same, but for objects a repeated member name keeps its last value (the usual semantics).
Result<Json> parse(std::string_view text);

// Two-space indentation, one member per line, UTF-8 unescaped, no trailing newline.
std::string dump_pretty(const Json& v);
// One line, no spaces.
std::string dump_compact(const Json& v);
// Appends `text` as a JSON string, quoted and escaped exactly as the two dumps above write it
// (UTF-8 unescaped; invalid bytes replaced as the dumps replace them). For answers built
// straight into their text, where building the JSON tree first would cost most of the time.
void append_string(std::string& out, std::string_view text);

// "string \"abc\"", "integer `5`", "map" ... as used in invalid-type errors.
std::string describe(const Json& v);
Error invalid_type(const Json& found, std::string_view expected);

// Reading a value into a C++ type. Records provide `static Result<T> from_json(const Json&)`.
template <class T, class = void>
struct has_from_json : std::false_type {};
template <class T>
struct has_from_json<T, std::void_t<decltype(T::from_json(std::declval<const Json&>()))>>
    : std::true_type {};

Status read_value(const Json& v, std::string& out);
Status read_value(const Json& v, uint64_t& out);
Status read_value(const Json& v, int64_t& out);
Status read_value(const Json& v, uint32_t& out);
Status read_value(const Json& v, int32_t& out);
Status read_value(const Json& v, double& out);
Status read_value(const Json& v, float& out);  // any JSON number, errors as for f64
Status read_value(const Json& v, bool& out);
Status read_value(const Json& v, Json& out);  // any value, taken as it is

template <class T>
Status read_value(const Json& v, std::optional<T>& out);
template <class T>
Status read_value(const Json& v, std::vector<T>& out);
template <class T>
Status read_value(const Json& v, std::map<std::string, T>& out);

template <class T>
std::enable_if_t<has_from_json<T>::value, Status> read_value(const Json& v, T& out) {
  auto r = T::from_json(v);
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}

template <class T>
Status read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) { out.reset(); return {}; }
  T tmp{};
  TV_CHECK(read_value(v, tmp));
  out = std::move(tmp);
  return {};
}

template <class T>
Status read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> tmp;
  tmp.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    TV_CHECK(read_value(e, item));
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return {};
}

template <class T>
Status read_value(const Json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, T> tmp;
  for (const auto& [k, e] : v.items()) {
    T item{};
    TV_CHECK(read_value(e, item));
    tmp.insert_or_assign(k, std::move(item));  // a repeated name keeps its last value
  }
  out = std::move(tmp);
  return {};
}

// Writing a C++ value: the mirror of read_value. Records provide `Json to_json() const`;
// an unset optional is null.
template <class T>
concept HasToJson = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<Json>;
};

inline Json write_value(const Json& v) { return v; }
inline Json write_value(const std::string& v) { return Json(v); }
inline Json write_value(bool v) { return Json(v); }
// The shortest decimal that reads back as the same 32-bit value (0.6f is written 0.6).
Json write_value(float v);
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, float>)
Json write_value(T v) { return Json(v); }
template <HasToJson T>
Json write_value(const T& v) { return v.to_json(); }
template <class T>
Json write_value(const std::optional<T>& v);
template <class T>
Json write_value(const std::vector<T>& v);
template <class T>
Json write_value(const std::map<std::string, T>& v);

template <class T>
Json write_value(const std::optional<T>& v) {
  return v ? write_value(*v) : Json(nullptr);
}

template <class T>
Json write_value(const std::vector<T>& v) {
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(v.size());
  for (const auto& e : v) items.push_back(write_value(e));
  return out;
}

template <class T>
Json write_value(const std::map<std::string, T>& v) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(v.size());
  for (const auto& [k, e] : v) members.emplace_back(k, write_value(e));  // map keys are distinct
  return out;
}

template <class T>
Result<T> from_json(const Json& v) {
  T out{};
  TV_CHECK(read_value(v, out));
  return out;
}

enum class Need { Optional, Required };

// Reads an object onto variables declared on the spot (request bodies read in place).
// Records with a JSON form of their own declare a table instead (core/record.hpp), which
// gives the writer from the same list. Declares the fields in table order, then reads:
//
//   RecordReader r("Session");
//   r.field("id", s.id, Need::Required).field("workspace_id", s.workspace_id, Need::Optional, {"project_id"});
//   TV_CHECK(r.read(value));
//
// Unknown keys are skipped. Optional fields keep the value they had (their default) when
// the key is missing. A key (or alias) seen twice fails with "duplicate field `key`".
class RecordReader {
 public:
  explicit RecordReader(std::string struct_name) : struct_name_(std::move(struct_name)) {}

  template <class T>
  RecordReader& field(std::string key, T& out, Need need = Need::Optional,
                      std::vector<std::string> aliases = {}) {
    fields_.push_back({std::move(key), std::move(aliases), need,
                       [&out](const Json& v) { return read_value(v, out); }});
    return *this;
  }
  // A field read by a function of its own (lenient readers, custom conversions).
  RecordReader& custom(std::string key, std::function<Status(const Json&)> read,
                       Need need = Need::Optional, std::vector<std::string> aliases = {}) {
    fields_.push_back({std::move(key), std::move(aliases), need, std::move(read)});
    return *this;
  }

  Status read(const Json& v) const;

 private:
  struct Field {
    std::string key;
    std::vector<std::string> aliases;
    Need need;
    std::function<Status(const Json&)> read;
  };
  std::string struct_name_;
  std::vector<Field> fields_;
};

// Shorthands for building records: obj() is an empty ordered object, arr() an empty array.
inline Json obj() { return Json::object(); }
inline Json arr() { return Json::array(); }

// Member lookups that tolerate a missing key or a wrong type (for lenient readers).
std::optional<std::string> get_string(const Json& o, std::string_view key);
std::optional<bool> get_bool(const Json& o, std::string_view key);
std::optional<int64_t> get_int(const Json& o, std::string_view key);
std::optional<double> get_number(const Json& o, std::string_view key);
const Json* get(const Json& o, std::string_view key);

}  // namespace core::json
