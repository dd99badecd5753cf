// What the room endpoints share: the store and its lock, the answers, the body reader over
// a record table, and the events of a room.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/http/http.hpp"
#include "api/http/json_body.hpp"
#include "api/state.hpp"
#include "groups/types.hpp"

namespace api::groups::detail {

// The process's room store, or nothing (a process without rooms).
std::shared_ptr<::groups::types::GroupStore> store(const ApiState& st);

inline constexpr std::string_view kNoStore = "the group store is not available in this process";

// {"ok": false, "error": message}.
Response failure(int status, const std::string& message);
// {"ok": true, key: value} (no key when `key` is empty).
Response done(const std::string& key = {}, const Json& value = {});
// {key: value}.
Response answer(const std::string& key, const Json& value);

// Reads the body as a JSON object into `out` with `table` (422 for what it refuses).
template <class R, class Table>
std::optional<Response> read_body(const Request& req, const Table& table, R& out) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  auto parsed = table.read(body);
  if (!parsed) return unfit_body(parsed.error().message);
  out = std::move(*parsed);
  return std::nullopt;
}

// Emits under the room's key and then on the global bus.
void emit_room(const ApiState& st, const std::string& gid, const std::string& type, const Json& props);

}  // namespace api::groups::detail
