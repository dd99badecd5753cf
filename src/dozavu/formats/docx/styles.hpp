// The styles part of a WordprocessingML document: style inheritance through basedOn, and the
// questions the reader asks of it (emphasis toggles, heading levels, numbering bindings).
// Every answer that depends only on the styles part is worked out once per style id and kept,
// so a long basedOn chain asked at every run costs the chain once, not chain × uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "dozavu/error.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::docx {

inline constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Optional plus sign then ASCII digits, fitting `bits`; nothing trimmed.
std::optional<uint64_t> read_unsigned(std::string_view text, unsigned bits);
std::optional<uint64_t> read_unsigned(std::optional<std::string_view> text, unsigned bits);

namespace numbering {
struct Instance;
}

}  // namespace dozavu::formats::docx

namespace dozavu::formats::docx::styles {

namespace xml = dozavu::package::xml;

enum class OnOff : uint8_t { Off = 0, On = 1, Absent = 2 };

OnOff on_off(const xml::Element& parent, std::string_view name);
shared::delta::StyleDelta rpr_delta(const xml::Element& rpr);

struct RunToggles {
  bool bold = false, italic = false, strike = false;
  bool operator==(const RunToggles&) const = default;
};

// No decision; not a heading; a heading of some level.
struct HeadingDecision {
  enum class Kind : uint8_t { Undecided, NotHeading, Heading };
  Kind kind = Kind::Undecided;
  uint8_t level = 0;
  bool operator==(const HeadingDecision&) const = default;
};

class Styles {
 public:
  // Keeps pointers into `styles`: the tree must outlive this index.
  static Styles parse_opt(const xml::Element* styles);

  Result<RunToggles> run_toggles(std::string_view id) const;
  Result<std::optional<uint64_t>> style_num_pr(std::string_view id) const;
  std::optional<uint64_t> direct_num_id(std::string_view id) const;
  Result<HeadingDecision> heading_level(std::string_view id) const;
  Result<std::optional<uint8_t>> style_numbering_level(std::string_view id, const numbering::Instance& instance,
                                                       uint64_t num_id) const;

  const RunToggles& doc_defaults() const { return doc_defaults_; }
  size_t size() const { return by_id_.size(); }

 private:
  struct Entry {
    const xml::Element* element = nullptr;
    std::optional<std::string> parent;
  };
  std::unordered_map<std::string, Entry> by_id_;
  RunToggles doc_defaults_;

  mutable std::unordered_map<std::string, RunToggles> toggles_cache_;
  mutable std::unordered_map<std::string, HeadingDecision> heading_cache_;
  mutable std::unordered_map<std::string, std::optional<uint64_t>> num_pr_cache_;
  mutable std::unordered_map<uint64_t, std::unordered_map<std::string, std::optional<uint8_t>>> level_cache_;

  // Walks basedOn from `id` until `step` decides, a cached answer is met, or the chain ends,
  // then stores the answer for every style on the way. `step` returns a decision or nothing.
  template <class T, class Step, class Combine>
  Result<T> walk(std::string_view id, std::unordered_map<std::string, T>& cache, T nothing, Step step,
                 Combine combine) const;
};

ConvertError cycle_error(std::string_view id);

}  // namespace dozavu::formats::docx::styles
