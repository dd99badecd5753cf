/*
 * Picks one branch of an AlternateContent element by testing the choices in document order and
 * falling back when none qualifies.
 */
#include "dozavu/shared/mc.hpp"

#include <algorithm>

namespace dozavu::shared::mc {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

const package::xml::Element* alternate_branch(const package::xml::Element& ac,
                                              const std::vector<std::string_view>& supported) {
  for (const auto* choice : ac.find_all(kMcNs, "Choice")) {
    // A missing attribute reads as empty, so the loop finds no token and the choice is taken.
    std::string_view req = choice->attr(kMcNs, "Requires").value_or("");
    bool taken = true;
    size_t k = 0;
    while (k < req.size() && taken) {
      while (k < req.size() && is_space(req[k])) ++k;
      size_t st = k;
      while (k < req.size() && !is_space(req[k])) ++k;
      // Only trailing white space was left, which must not be looked up as a token.
      if (k == st) break;
      std::string_view token = req.substr(st, k - st);
      taken = std::find(supported.begin(), supported.end(), token) != supported.end();
    }
    if (taken) return choice;
  }
  return ac.find(kMcNs, "Fallback");
}

}  // namespace dozavu::shared::mc
