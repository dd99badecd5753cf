/*
 * Holds the per-thread state and error helpers behind the record reader. A failing read adds path
 * segments from the inside out as it unwinds, and failure_path must join them before the next
 * outermost record clears them.
 */
#include "connectors/reader.hpp"

#include <algorithm>

namespace connectors::reader {

ReadContext& context() {
  thread_local ReadContext ctx;
  return ctx;
}

ReadScope::ReadScope(ReadSource source) : saved_(context().source) { context().source = source; }

ReadScope::~ReadScope() { context().source = saved_; }

std::string failure_path() {
  const auto& segs = context().path;
  std::string out;
  // Stored segments "id", "[0]", "inputs" come out as inputs[0].id: positions attach without a
  // dot.
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (!it->empty() && it->front() == '[') out += *it;
    else out += (out.empty() ? "" : ".") + *it;
  }
  return out;
}

Error length_error(size_t found, std::string_view record, size_t fields) {
  return Error("invalid length " + std::to_string(found) + ", expected struct " + std::string(record) + " with " +
               std::to_string(fields) + (fields == 1 ? " element" : " elements"));
}

Json collapse_repeated_names(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(collapse_repeated_names(e));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    // Overwriting the member found keeps its first place: a:1, b:2, a:3 becomes a:3, b:2.
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
    if (it != members.end()) it->second = collapse_repeated_names(value);
    else members.emplace_back(key, collapse_repeated_names(value));
  }
  return out;
}

}  // namespace connectors::reader
