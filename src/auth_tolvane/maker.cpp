/*
 * Resolves the service addresses from the environment on each call, without caching, so a changed
 * variable takes effect at the next call.
 */
#include "auth_tolvane/maker.hpp"

#include <cstdlib>

#include "core/unicode.hpp"

namespace auth_tolvane {

namespace {

std::string configured(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // getenv returns null for an unset variable; the empty view sends that case, a blank value and a
  // lone "/" to the same fallback.
  std::string_view text = value ? core::text::trim(value) : std::string_view();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return fallback;
  // Scheme and host only, which compare without regard to case.
  return core::text::ascii_lower(text);
}

}  // namespace

std::string maker_api_base() { return configured("TOLVANE_MAKER_API_URL", kDefaultMakerApiUrl); }
std::string maker_web_address() { return configured("TOLVANE_MAKER_WEB_URL", kDefaultMakerWebUrl); }
std::string maker_model_base() { return maker_api_base() + "/v1"; }

}  // namespace auth_tolvane
