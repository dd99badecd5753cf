// The variables of one workflow run and the "${name}" substitution of templates. The walk
// seeds a bag from the trigger's payload, nodes read their settings through it and write
// their results into it, a parked run carries it in its waiting record; room templates
// render through the same substitution.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace workflows::engine {

using core::json::Json;

class ContextBag {
 public:
  using Map = std::map<std::string, Json, std::less<>>;

  // A bag holding the entries of `vars` when it is an object; empty for any other value.
  static ContextBag seed(Json vars);

  // Every placeholder "${name}" (one or more characters other than "}" between the braces)
  // replaced by the variable of the trimmed name, looked up whole (dots included): a JSON
  // text by its content, any other value by its compact JSON form, an unknown name by
  // nothing. Inserted texts are not scanned again; "${}" and an unclosed "${" stay as they are.
  std::string substitute(std::string_view tmpl) const;

  // The variable `name`; nullptr when it is not set.
  const Json* get(std::string_view name) const;
  // Sets `name`, replacing an earlier value.
  void set(std::string name, Json value) { vars_.insert_or_assign(std::move(name), std::move(value)); }

  const Map& vars() const { return vars_; }
  // The variables as one JSON object.
  Json to_json() const;

 private:
  Map vars_;
};

// `value` with every string inside it (array elements and object members at any depth)
// substituted against the bag; member names, numbers, booleans and null stay as they are.
Json substitute_value(const ContextBag& bag, const Json& value);

}  // namespace workflows::engine
