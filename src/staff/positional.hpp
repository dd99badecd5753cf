// Reading a record that may come as an object or as the array of its values in field
// order (the positional form some writers and packs use). Shared by the staff and room
// records.
#pragma once

#include <string>

#include "core/record.hpp"

namespace staff {

// At least `min_len` values, at most one per field; missing trailing values take their
// defaults. A wrong length fails with "invalid length N, expected struct <name> with M elements".
template <class R, size_t N>
core::Result<R> read_object_or_array(const core::record::Table<R, N>& t, const core::json::Json& v, size_t min_len) {
  if (!v.is_array()) return t.read(v);
  if (v.size() < min_len || v.size() > N)
    return core::Error("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(t.name()) +
                       " with " + std::to_string(N) + " elements");
  core::json::Json obj = core::json::Json::object();
  for (size_t i = 0; i < v.size(); ++i) obj[std::string(t.fields()[i].key)] = v[i];
  return t.read(obj);
}

}  // namespace staff
