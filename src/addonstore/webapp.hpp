// The web-app skill lookup the Zaderurud uses before it learns a web application: the
// application's candidate slugs, how well a skill's name and description match them, the
// score of a store item, and the best installed skill. Pure over what the caller passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addonstore/items.hpp"

namespace skills { class SkillManager; }

namespace addonstore {

struct WebappSkillMatch {
  std::string name;
  std::string description;
  std::string version;
  bool official = false;
};

// At most six distinct lower-case slugs of three bytes or more, from the id's words, the
// title's words and the labels of the address's dotted host, in that order; stop words left out.
std::vector<std::string> webapp_skill_slugs(std::string_view id, std::string_view title, std::string_view url);
int64_t slug_match_score(std::string_view name, std::string_view text, const std::vector<std::string>& slugs);
int64_t webapp_match_score(const StoreSkillItem& item, const std::vector<std::string>& slugs);
std::optional<WebappSkillMatch> find_local_webapp_skill(const skills::SkillManager& skills, std::string_view id,
                                                        std::string_view title, std::string_view url);

}  // namespace addonstore
