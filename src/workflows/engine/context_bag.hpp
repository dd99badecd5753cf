// The variables of a workflow run and the "${name}" substitution of templates. Room
// templates render through it too.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace workflows::engine {

class ContextBag {
 public:
  // A bag holding the entries of `vars` when it is an object; empty for any other value.
  static ContextBag seed(core::json::Json vars);

  // Every "${name}" replaced by the variable of the trimmed name (looked up whole, dots
  // included): a JSON text by its content, any other value by its compact JSON form, an
  // unknown name by nothing. "${}" and an unclosed "${" stay as they are.
  std::string substitute(std::string_view tmpl) const;

  const core::json::Json* find(std::string_view name) const;
  void set(std::string name, core::json::Json value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, core::json::Json, std::less<>> vars_;
};

}  // namespace workflows::engine
