/*
 * Reduces plugin path prefixes to one spelling, so that telling whether two are the same is a
 * plain string comparison.
 */
#include "plugins/alias.hpp"

#include "core/unicode.hpp"

namespace plugins {

std::string normalize_alias(std::string_view alias) {
  std::string_view a = core::text::trim(alias);
  if (a.empty()) return {};
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  // "///" has lost every slash in the loop, and stands for the root.
  if (a.empty()) return "/";
  std::string out(a);
  if (out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

bool aliases_conflict(std::string_view a, std::string_view b) {
  const std::string na = normalize_alias(a);
  return !na.empty() && na == normalize_alias(b);
}

}  // namespace plugins
