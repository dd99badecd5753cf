// Model replies of the learning steps are read with secretary::pipeline::read_json_reply
// (secretary/json_repair.hpp); the records they read may also come as an array of their
// values in field order.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "secretary/json_repair.hpp"

namespace secretary::pipeline {

// A record read by its table, also from an array of its values in field order (missing
// trailing values keep their defaults, surplus ones are an error).
template <class R, size_t N>
core::Result<R> read_record(const core::record::Table<R, N>& table, const core::json::Json& v, std::string_view name) {
  if (!v.is_array()) return table.read(v);
  if (v.size() > N)
    return core::Error("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                       " with " + std::to_string(N) + " elements");
  core::json::Json obj = core::json::Json::object();
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(table.fields()[i].key)] = v[i];
  return table.read(obj);
}

}  // namespace secretary::pipeline
