// Just enough CSS to know which HTML elements are bold, italic, struck through or hidden:
// simple rules (tag, class, tag.class) from style-sheet texts, and the declarations of one
// `style` attribute. Layout, colours, combinators and pseudo-classes are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dozavu::shared::html {

// Tri-state bytes: 0 off, 1 on, 2 not set. The first four are in TextStyle order.
struct StyleProps {
  static constexpr uint8_t kUnset = 2;
  uint8_t bold = kUnset, italic = kUnset, strike = kUnset, code = kUnset, hidden = kUnset;
  bool all_unset() const {
    return bold == kUnset && italic == kUnset && strike == kUnset && code == kUnset && hidden == kUnset;
  }
  bool operator==(const StyleProps&) const = default;
};

struct Rule {
  std::optional<std::string> tag;    // ASCII lower case; absent = any element
  std::optional<std::string> class_; // case kept; absent = no class condition
  uint32_t specificity = 0;          // 0, 1, 10 or 11, plus 1,000,000 when made from important declarations
  StyleProps props;
};

inline constexpr uint32_t kImportantSpecificity = 1'000'000;

// The normal declarations and those marked important.
std::pair<StyleProps, StyleProps> parse_declarations(std::string_view text);

class Stylesheet {
 public:
  // Appends the rules found in `css`; never fails.
  void add(std::string_view css);
  // (specificity, props) of every rule matching an element, in the order the rules were added.
  std::vector<std::pair<uint32_t, StyleProps>> matching_rules(std::string_view name,
                                                              const std::vector<std::string_view>& classes) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  void append(Rule rule);
  std::vector<Rule> rules_;
  // Rules are found through their tag or class, so matching costs what matches, not every rule.
  std::unordered_map<std::string, std::vector<size_t>> by_tag_;    // tag and no class
  std::unordered_map<std::string, std::vector<size_t>> by_class_;  // a class (tag checked on match)
  std::vector<size_t> untagged_;                                   // neither tag nor class
};

}  // namespace dozavu::shared::html
