// How the learning steps read a model reply as one record: the code fence stripped, a strict
// read, and for a reply cut off at the token limit a second read of its repaired form; the
// error is always the strict read's. Records may also come as arrays of their values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace secretary::pipeline {

using core::json::Json;

// The reply read through `reader` (a JSON value to the record), following the steps above.
// The reply with its fence stripped, and its repaired form when it was cut off.
std::string strip_reply(std::string_view reply);
std::optional<Json> repair_reply(const std::string& stripped);

template <class T>
core::Result<T> read_reply(std::string_view reply, const std::function<core::Result<T>(const Json&)>& reader) {
  const std::string stripped = strip_reply(reply);
  core::Error first;
  if (auto strict = core::json::parse_strict(stripped)) {
    auto r = reader(*strict);
    if (r) return r;
    first = r.error();
  } else {
    first = strict.error();
  }
  if (auto fixed = repair_reply(stripped)) {
    auto r = reader(*fixed);
    if (r) return r;
  }
  return first;
}

// A record read by its table, also from an array of its values in field order (missing
// trailing values keep their defaults, surplus ones are an error).
template <class R, size_t N>
core::Result<R> read_record(const core::record::Table<R, N>& table, const Json& v, std::string_view name) {
  if (!v.is_array()) return table.read(v);
  if (v.size() > N)
    return core::Error("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                       " with " + std::to_string(N) + " elements");
  Json obj = Json::object();
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(table.fields()[i].key)] = v[i];
  return table.read(obj);
}

}  // namespace secretary::pipeline
