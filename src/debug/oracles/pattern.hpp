// A compiled regular expression for the oracles' line readers: PCRE2 with UTF and Unicode
// classes (\s \w \d of every script), built once and shared by all threads. Each reader
// keeps its own `Matcher` (the per-call match buffer), so concurrent parses share nothing
// mutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include "core/unicode.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace debug::oracles {

class Pattern {
 public:
  // Ends the process when `expr` does not compile: the expressions are constants.
  explicit Pattern(const char* expr);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  pcre2_real_code_8* code() const { return code_; }

 private:
  pcre2_real_code_8* code_ = nullptr;
};

class Matcher {
 public:
  explicit Matcher(const Pattern& p);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Searches `subject` (anywhere, unless the expression anchors itself). Invalid UTF-8 in
  // the subject never matches across the bad bytes and is no error.
  bool search(std::string_view subject);
  // Group `i` of the last successful search; empty when the group took no part.
  std::string_view group(int i) const;

 private:
  const Pattern& pattern_;
  pcre2_real_match_data_8* data_ = nullptr;
  std::string_view subject_;
  int count_ = 0;
};

using core::text::for_each_line;

// A run of ASCII digits as an unsigned number; absent for anything else or on overflow.
std::optional<uint64_t> read_u64(std::string_view digits);

}  // namespace debug::oracles
