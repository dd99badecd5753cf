/*
 * Matches a web application to skills by name. The application's id, title and host are reduced to
 * at most six lowercase slugs, whose order sets their weight, and a skill's name and description
 * are scored against them. The local search keeps the best-scoring installed skill; store items
 * get the same score plus a bonus for official status, downloads and rating.
 */
#include "addonstore/webapp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "skills/manager.hpp"

namespace addonstore {

namespace {

constexpr std::array<std::string_view, 14> kStopWords = {"www",  "web",   "app",    "com",    "org",    "net",  "dev",
                                                         "gov",  "edu",   "mail",   "chat",   "login",  "mobile",
                                                         "desktop"};

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The maximal runs of ASCII letters and digits.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_byte(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && is_word_byte(text[i])) ++i;
    // The test drops the empty run left when the text ends in separators.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Keeps the first occurrence of a slug, and so its higher weight. Candidates under three bytes or
// on the stop list are dropped.
void offer(std::vector<std::string>& slugs, std::string_view candidate) {
  std::string c = core::text::ascii_lower(core::text::trim(candidate));
  if (c.size() < 3) return;
  if (std::find(kStopWords.begin(), kStopWords.end(), c) != kStopWords.end()) return;
  if (std::find(slugs.begin(), slugs.end(), c) != slugs.end()) return;
  slugs.push_back(std::move(c));
}

std::string_view host_of(std::string_view url) {
  if (size_t p = url.find("://"); p != std::string_view::npos) {
    url = url.substr(p + 3);
    if (size_t q = url.find("://"); q != std::string_view::npos) url = url.substr(0, q);
  }
  // The path is cut off before the '@' is looked for, so one inside a path or query is not taken
  // for the end of the user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
  return url.substr(0, url.find(':'));
}

// Converting a double outside the int64_t range is undefined, so such values are clamped, and NaN,
// which would slip past both comparisons, counts as 0. An average of 4.5 gives 45.
int64_t rating_term(double average) {
  double v = std::round(average * 10.0);  // halves away from zero
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

std::vector<std::string> webapp_skill_slugs(std::string_view id, std::string_view title, std::string_view url) {
  std::vector<std::string> slugs;
  for (auto w : words_of(id)) offer(slugs, w);
  for (auto w : words_of(title)) offer(slugs, w);
  std::string_view host = host_of(url);
  // A host without a dot, such as localhost, adds no slugs. Otherwise each label is offered whole,
  // so a hyphenated one stays a single slug, while words_of would split it.
  if (host.find('.') != std::string_view::npos) {
    size_t start = 0;
    for (;;) {
      size_t dot = host.find('.', start);
      offer(slugs, host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Id and title words were offered first, so host labels are the first to fall away.
  if (slugs.size() > 6) slugs.resize(6);
  return slugs;
}

int64_t slug_match_score(std::string_view name_in, std::string_view text_in, const std::vector<std::string>& slugs) {
  const std::string name = core::text::ascii_lower(name_in);
  const std::string text = core::text::ascii_lower(text_in);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = name.find('-', start);
    parts.push_back(std::string_view(name).substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  const auto words = words_of(text);
  int64_t score = 0;
  for (size_t j = 0; j < slugs.size(); ++j) {
    const std::string& slug = slugs[j];
    // Weights run from 10 down to 1; the cap at 9 keeps them positive in a longer list.
    const int64_t w = 10 - static_cast<int64_t>(std::min<size_t>(j, 9));
    // Only the strongest kind of match counts per slug, but slugs add up. For slugs acme and
    // notes, the name "webapp-notes" scores 1000 * 9 = 9000 from the second alone.
    if (name == "webapp-" + slug || name == slug) score += 1000 * w;
    else if (std::find(parts.begin(), parts.end(), slug) != parts.end()) score += 100 * w;
    else if (name.find(slug) != std::string::npos) score += 40 * w;
    else if (std::find(words.begin(), words.end(), slug) != words.end()) score += 5 * w;
  }
  return score;
}

int64_t webapp_match_score(const StoreSkillItem& item, const std::vector<std::string>& slugs) {
  int64_t m = slug_match_score(item.name, item.description, slugs);
  // Without a slug match, popularity and rating must not make an unrelated item look relevant.
  if (m <= 0) return m;
  int64_t score = m + (item.is_official ? 300 : 0);
  // Downloads add at most 100 points: 2500 give 25, and anything from 10000 up gives 100.
  score += static_cast<int64_t>(std::min<uint64_t>(item.downloads, 10000) / 100);
  return saturating_add(score, rating_term(item.rating.average));
}

std::optional<WebappSkillMatch> find_local_webapp_skill(const skills::SkillManager& skills, std::string_view id,
                                                        std::string_view title, std::string_view url) {
  const auto slugs = webapp_skill_slugs(id, title, url);
  if (slugs.empty()) return std::nullopt;
  std::optional<WebappSkillMatch> best;
  int64_t best_score = 0;
  for (const auto& skill : skills.snapshot()) {
    int64_t s = slug_match_score(skill.name, skill.description, slugs);
    if (s == 0) continue;
    // The strict comparison leaves a tie with the skill that comes first in the snapshot.
    if (!best || s > best_score) {
      best = WebappSkillMatch{skill.name, skill.description, skill.version, false};
      best_score = s;
    }
  }
  return best;
}

}  // namespace addonstore
