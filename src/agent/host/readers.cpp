/*
 * Turns the positional values and keyword pairs of one tool call into plain C++ values and JSON.
 * The typed readers fetch a value through keyword() or slot() and then check its kind, so a wrong
 * kind gives an empty result instead of an error. operation() is the exception: it returns an
 * error that names the accepted operations. CallArgs keeps references to the caller's vectors, so
 * those must outlive it.
 */
#include "agent/host/readers.hpp"

#include <cmath>

#include "agent/args.hpp"
#include "core/unicode.hpp"

namespace agent::host {

// The returned pointer refers into the caller's keyword list and stays valid only while that list
// is unchanged.
const Value* CallArgs::keyword(std::string_view key) const {
  for (const auto& [k, v] : kw_)
    if (k == key) return &v;
  return nullptr;
}

const Value* CallArgs::slot(size_t index) const { return index < pos_.size() ? &pos_[index] : nullptr; }

std::string CallArgs::text(std::string_view key, size_t index) const {
  // A keyword of the wrong kind does not end the search: with path=5 and "a.txt" in the slot, the
  // result is "a.txt".
  if (const Value* v = keyword(key); v && v->is_str()) return v->as_str();
  if (const Value* v = slot(index); v && v->is_str()) return v->as_str();
  return {};
}

std::optional<std::string> CallArgs::positional_text(size_t index, std::string_view key) const {
  if (const Value* v = slot(index); v && v->is_str()) return v->as_str();
  return optional_text(key);
}

std::optional<std::string> CallArgs::optional_text(std::string_view key) const {
  if (const Value* v = keyword(key); v && v->is_str()) return v->as_str();
  return std::nullopt;
}

namespace {

// An Int, or a Float holding a whole number. Subtraction and sums give Floats in agent code,
// so `offset = total - 2` must page where the model asked; a fractional, infinite or
// out-of-range Float still counts as absent.
std::optional<int64_t> whole_number(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (!v->is_float()) return std::nullopt;
  double f = v->as_float();
  // The finite test comes first because infinity equals its own truncation. The bounds lie just
  // inside the int64_t range (about 9.223e18), since casting a double outside it is undefined. So
  // 3.0 gives 3, and 2.5 gives nothing.
  if (!std::isfinite(f) || std::trunc(f) != f || f < -9.2e18 || f > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(f);
}

}  // namespace

std::optional<int64_t> CallArgs::integer(std::string_view key) const { return whole_number(keyword(key)); }

std::optional<int64_t> CallArgs::slot_integer(size_t index) const { return whole_number(slot(index)); }

bool CallArgs::boolean(std::string_view key) const {
  const Value* v = keyword(key);
  return v && v->truthy();
}

std::vector<std::string> CallArgs::text_list(std::string_view key) const {
  std::vector<std::string> out;
  const Value* v = keyword(key);
  if (!v) return out;
  if (v->is_str()) {
    std::string_view rest = v->as_str();
    for (;;) {
      size_t comma = rest.find(',');
      // On the last piece comma is npos, and substr then takes the rest of the text. "a, ,b" gives
      // "a" and "b".
      std::string piece(core::text::trim(rest.substr(0, comma)));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (v->is_list()) {
    for (const auto& item : v->as_list())
      if (item.is_str()) out.push_back(item.as_str());
  }
  return out;
}

std::vector<std::string> CallArgs::string_list(std::string_view key, size_t index) const {
  const Value* v = keyword(key);
  // The slot is tried only when the keyword is missing; a keyword that is not a List gives an
  // empty result even if the slot holds one.
  if (!v) v = slot(index);
  std::vector<std::string> out;
  if (v && v->is_list())
    for (const auto& item : v->as_list())
      if (item.is_str()) out.push_back(agent::args::unescape_tool_string(item.as_str()));
  return out;
}

std::string missing_operation(std::string_view function, std::string_view ops) {
  return std::string(function) + " requires 'operation' — one of " + std::string(ops);
}

std::string unknown_operation(std::string_view function, std::string_view op, std::string_view ops) {
  return "unknown " + std::string(function) + " operation '" + std::string(op) + "' — use " + std::string(ops);
}

core::Result<std::string> CallArgs::operation(std::string_view function, std::string_view ops) const {
  // Lower-casing happens before the comparison, so the names in ops must be lower case to match.
  std::string op = core::text::to_lower(text("operation", 0));
  if (op.empty()) return core::Error(missing_operation(function, ops));
  std::string_view list = ops;
  for (;;) {
    size_t comma = list.find(',');
    // Compares whole pieces without trimming, so ops must have no spaces around its commas. With
    // "read,write", "READ" matches the first piece, while "rea" matches none.
    if (list.substr(0, comma) == op) return op;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return core::Error(unknown_operation(function, op, ops));
}

Json json(const Value& value) { return agent::args::exec_value_to_json(value); }

Json announced_input(const std::string& name, const std::vector<Value>& positional,
                     const executor::exec::KwArgs& keyword) {
  Json input = Json::object();
  for (const auto& [k, v] : keyword) input[k] = json(v);
  const char* key = nullptr;
  if (name == "read_file" || name == "read_document" || name == "list_directory") key = "path";
  else if (name == "web_fetch") key = "url";
  else if (name == "search_web" || name == "chat_search" || name == "workspace_search") key = "query";
  // A keyword of the same name wins over the positional value, because contains() sees what the
  // loop above stored.
  if (key && !positional.empty() && !input.contains(key)) input[key] = json(positional[0]);
  return input;
}

}  // namespace agent::host
