#include "workflows/engine/context_bag.hpp"

#include <re2/re2.h>

#include "core/unicode.hpp"

namespace workflows::engine {

namespace {

// A placeholder: "${", one or more characters other than "}", "}". Byte-wise (Latin-1) so
// that a template holding invalid UTF-8 still substitutes; the delimiters are ASCII, so valid
// UTF-8 reads the same either way.
const RE2& placeholder() {
  static const RE2 re(R"(\$\{[^}]+\})", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

}  // namespace

ContextBag ContextBag::seed(Json vars) {
  ContextBag bag;
  if (vars.is_object())
    for (auto it = vars.begin(); it != vars.end(); ++it) bag.vars_.insert_or_assign(it.key(), std::move(it.value()));
  return bag;
}

const Json* ContextBag::get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

std::string ContextBag::substitute(std::string_view tmpl) const {
  if (tmpl.find("${") == std::string_view::npos) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size());
  re2::StringPiece match;
  const RE2& re = placeholder();
  const re2::StringPiece text(tmpl.data(), tmpl.size());
  size_t pos = 0;
  // Matches do not overlap and are taken left to right. A match can only start at a "${" and
  // end at the first "}" after it, so each candidate span is found with a plain search and the
  // pattern is matched on that span alone: linear in the template, one short match each.
  for (;;) {
    const size_t open = tmpl.find("${", pos);
    if (open == std::string_view::npos) break;
    const size_t close = tmpl.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no placeholder can close any more
    if (!re.Match(text, open, close + 1, RE2::ANCHOR_BOTH, &match, 1)) {  // "${}": the "$" stays
      out.append(tmpl, pos, open + 1 - pos);
      pos = open + 1;
      continue;
    }
    out.append(tmpl, pos, open - pos);
    const std::string_view name(match.data() + 2, match.size() - 3);  // between "${" and "}"
    if (const Json* v = get(core::text::trim(name)))
      out += v->is_string() ? v->get_ref<const std::string&>() : core::json::dump_compact(*v);
    pos = close + 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

Json ContextBag::to_json() const {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(vars_.size());
  for (const auto& [k, v] : vars_) members.emplace_back(k, v);  // names are distinct
  return out;
}

Json substitute_value(const ContextBag& bag, const Json& value) {
  if (value.is_string()) return bag.substitute(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(substitute_value(bag, e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), substitute_value(bag, it.value()));
    return out;
  }
  return value;
}

}  // namespace workflows::engine
