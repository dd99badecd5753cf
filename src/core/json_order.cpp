/*
 * Rebuilds an ordered object without one member, moving the last member into the gap: removing b
 * from a, b, c, d leaves a, d, c.
 */
#include "core/json_order.hpp"

namespace core::json {

bool swap_remove(Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  Json out = Json::object();
  std::string last_key = std::prev(obj.end()).key();
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (m.key() == key) {
      // If the removed member is itself the last, nothing fills its place.
      if (last_key != key) out[last_key] = std::move(obj[last_key]);
    } else if (m.key() != last_key) {
      out[m.key()] = std::move(m.value());
    }
  }
  obj = std::move(out);
  return true;
}

}  // namespace core::json
