#include "workflows/engine/context_bag.hpp"

#include "core/unicode.hpp"

namespace workflows::engine {

ContextBag ContextBag::seed(core::json::Json vars) {
  ContextBag bag;
  if (vars.is_object())
    for (auto it = vars.begin(); it != vars.end(); ++it) bag.vars_[it.key()] = std::move(it.value());
  return bag;
}

const core::json::Json* ContextBag::find(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

std::string ContextBag::substitute(std::string_view tmpl) const {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find("${", i);
    if (open == std::string_view::npos) break;
    const size_t close = tmpl.find('}', open + 2);
    if (close == std::string_view::npos) break;
    if (close == open + 2) {  // "${}" is no placeholder: keep the "$" and look on from the brace
      out.append(tmpl, i, open + 1 - i);
      i = open + 1;
      continue;
    }
    out.append(tmpl, i, open - i);
    if (const auto* v = find(core::text::trim(tmpl.substr(open + 2, close - open - 2))))
      out += v->is_string() ? v->get<std::string>() : core::json::dump_compact(*v);
    i = close + 1;
  }
  out.append(tmpl.substr(i));
  return out;
}

}  // namespace workflows::engine
