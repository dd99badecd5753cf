// Wraps the 8-bit PCRE2 interface in owners of compiled code and match buffers. A Matcher refers
// to its Pattern and views the last subject, so the Pattern must outlive it and the text must stay
// alive while groups are read. The width macro must precede pcre2.h, as it selects the functions
// behind the unsuffixed names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "debug/oracles/pattern.hpp"

#include <pcre2.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace debug::oracles {

Pattern::Pattern(const char* expr) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr), PCRE2_ZERO_TERMINATED,
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "internal error: pattern %s does not compile at %zu: %s\n", expr, size_t(offset),
                 reinterpret_cast<const char*>(msg));
    std::abort();
  }
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing
}

Pattern::~Pattern() { pcre2_code_free(code_); }

Matcher::Matcher(const Pattern& p) : pattern_(p), data_(pcre2_match_data_create_from_pattern(p.code(), nullptr)) {}

Matcher::~Matcher() { pcre2_match_data_free(data_); }

bool Matcher::search(std::string_view subject) {
  subject_ = subject;
  count_ = pcre2_match(pattern_.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data_,
                       nullptr);
  return count_ > 0;
}

std::string_view Matcher::group(int i) const {
  // The match count is one above the highest group set; after a failed search it is negative, so
  // every index ends here.
  if (i < 0 || i >= count_) return {};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
  if (ov[2 * i] == PCRE2_UNSET) return {};
  return subject_.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
}

std::optional<uint64_t> read_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digit check came first, so what can still fail here is a value above 64 bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace debug::oracles
