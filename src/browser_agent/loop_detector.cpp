/*
 * Reduces browser actions and page texts to short hashes and counts how often they repeat.
 * record_action normalises and hashes an action, adds it to a bounded window and recounts the
 * largest group of equal hashes. record_page_state compares a fingerprint with the one before and
 * counts unchanged observations in a row. get_nudge_message changes nothing: it reads these two
 * counters and words the advice, so an action or page must be recorded before its effect shows.
 */
#include "browser_agent/loop_detector.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/unicode.hpp"

namespace browser_agent::loop_detector {

namespace {

// SHA-256 through one digest fetched once and a context reused per thread: the implicit
// fetch and the context allocation would otherwise cost more than the hashing itself.
std::string sha256_hex(std::string_view bytes) {
  // Initialised once, even when several threads arrive together, and kept for the life of the
  // process. A failed fetch leaves it null, and each call then takes the one-shot path below.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If any step fails, the whole input is hashed again in one call with the same algorithm, so the
  // result does not depend on the path taken.
  if (!md || !ctx.p || EVP_DigestInit_ex2(ctx.p, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.p, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.p, digest, &len) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  }
  static const char* hex = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte gives two digits, high half first: 0xAF gives 10 and 15, thus "af". The 32 bytes
    // of a SHA-256 become 64 characters.
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

int category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

bool is_cased(char32_t cp) {
  int c = category(cp);
  return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// Characters that the sigma rule in full_lower looks past when it searches for the nearest letter,
// such as an apostrophe or a combining mark.
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case U'\'': case U'.': case U':': case U'^': case U'`': case 0xB7: case 0x387: case 0x5F4: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
    case 0xFF1A:
      return true;
    default: break;
  }
  int c = category(cp);
  return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
         c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Full lower-casing: the simple mapping of each character, plus the two mappings that are
// not one-to-one: "İ" becomes "i" with a combining dot, and a capital sigma that ends a
// word becomes the final form "ς".
std::string full_lower(std::string_view s) {
  // The text is decoded in full first, because a sigma needs the characters on both sides of it.
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) cps.push_back(core::text::next_code_point(s, i));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    if (cp == 0x3A3) {
      bool after_cased = false;
      // The nearest character that is not ignorable decides, in each direction. In "ΟΔΟΣ" the
      // sigma follows a letter and nothing comes after it, so it becomes "ς". A lone "Σ" has no
      // letter before it and becomes "σ". The test j-- > 0 lets the unsigned index stop after
      // position 0.
      for (size_t j = i; j-- > 0;) {
        if (is_case_ignorable(cps[j])) continue;
        after_cased = is_cased(cps[j]);
        break;
      }
      bool before_cased = false;
      for (size_t j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        before_cased = is_cased(cps[j]);
        break;
      }
      core::text::append_utf8(out, after_cased && !before_cased ? char32_t{0x3C2} : char32_t{0x3C3});
      continue;
    }
    core::text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// A parameter's text, or `fallback` when it is absent or not a JSON string.
std::string param(const Json& params, const char* key, const char* fallback = "") {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The top-level members that are not null, sorted by key bytes, as one compact object;
// nested values keep their own member order. Empty when a value cannot be written.
std::string canonical_json(const Json& params) {
  // Holds pointers into `params` to avoid copying the values, so `params` must stay unchanged
  // until the text is built.
  std::vector<std::pair<const std::string*, const Json*>> members;
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (!it.value().is_null()) members.emplace_back(&it.key(), &it.value());
    }
  }
  // Makes the order of arguments irrelevant: {"b":1,"a":2} and {"a":2,"b":1} both give
  // {"a":2,"b":1}, and so the same hash.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  try {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      // The key is written as a JSON string, so a quote or colon inside it cannot be taken for the
      // object's own punctuation.
      out += Json(*members[i].first).dump();
      out += ':';
      out += members[i].second->dump();
    }
    out += '}';
    return out;
  } catch (const Json::exception&) {
    // dump throws on text that is not valid UTF-8. The action is then hashed by its name alone, so
    // such calls of one action count as equal.
    return {};
  }
}

// Puts the values into the "{}" marks from left to right. The inserted digits never form a new
// mark, values without a mark are dropped, and marks without a value stay in the text.
std::string fill(std::string text, std::initializer_list<size_t> values) {
  for (size_t v : values) {
    size_t at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, std::to_string(v));
  }
  return text;
}

}  // namespace

std::string normalize_action_for_hash(std::string_view action, const Json& params) {
  if (action == "click" || action == "browser_click") return "click|" + param(params, "target");
  if (action == "input" || action == "browser_fill") {
    // Case and outer spaces of the typed text do not make a new action: " Hello " and "hello" in
    // the same target hash alike. The target itself is compared exactly.
    return "input|" + param(params, "target") + "|" + full_lower(core::text::trim(param(params, "text")));
  }
  if (action == "scroll" || action == "browser_scroll") {
    // A missing direction counts as "down", so leaving it out equals naming it. The amount is not
    // part of the form: scrolling by 200 and by 400 is the same action.
    return "scroll|" + param(params, "direction", "down") + "|" + param(params, "target");
  }
  if (action == "search") return "search|" + full_lower(param(params, "query"));
  if (action == "navigate" || action == "browser_open") return "navigate|" + param(params, "url");
  return std::string(action) + "|" + canonical_json(params);
}

std::string compute_action_hash(std::string_view action, const Json& params) {
  // record_action packs this hash into a 64-bit integer at 4 bits a digit: 12 digits take 48 bits,
  // and more than 16 would lose the leading ones.
  return sha256_hex(normalize_action_for_hash(action, params)).substr(0, 12);
}

PageFingerprint PageFingerprint::from_browser_state(const std::string& url, std::string_view page_text,
                                                    uint64_t length) {
  return {url, sha256_hex(page_text).substr(0, 16), length};
}

void ActionLoopDetector::record_action(std::string_view action, const Json& params) {
  recent_action_hashes_.push_back(compute_action_hash(action, params));
  while (recent_action_hashes_.size() > window_size_) recent_action_hashes_.pop_front();
  // Count equal hashes by sorting the window's hashes (12 hex digits fit one integer).
  std::array<uint64_t, kWindowSize> keys{};
  size_t n = 0;
  for (const auto& h : recent_action_hashes_) {
    if (n == keys.size()) break;
    uint64_t k = 0;
    // Each digit shifts the number by 4 bits: "1f" gives 1, then 1 × 16 + 15 = 31.
    for (char c : h) k = (k << 4) | static_cast<uint64_t>(core::text::hex_digit_value(c) & 15);
    keys[n++] = k;
  }
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
  size_t best = 0;
  // After sorting, equal hashes lie side by side and the longest run is the answer: 3 3 3 7 9 9
  // has runs of 3, 1 and 2, so 3. Equal actions thus count even with others between them.
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && keys[j] == keys[i]) ++j;
    best = std::max(best, j - i);
    i = j;
  }
  // Counted afresh each time, so the value falls again as old actions leave the window.
  max_repetition_ = best;
}

void ActionLoopDetector::record_page_state(const std::string& url, std::string_view page_text, uint64_t length) {
  PageFingerprint fp = PageFingerprint::from_browser_state(url, page_text, length);
  // Must run before the new fingerprint is added, or it would be compared with itself. URL, text
  // hash and length must all match.
  if (!page_history_.empty() && page_history_.back() == fp) {
    // The first sight of a page counts 0 and the second equal one 1. The counter is not limited by
    // the five fingerprints kept, since only the last one is compared.
    ++consecutive_unchanged_;
  } else {
    consecutive_unchanged_ = 0;
  }
  page_history_.push_back(std::move(fp));
  while (page_history_.size() > kPageHistory) page_history_.pop_front();
}

std::optional<std::string> ActionLoopDetector::get_nudge_message() const {
  std::vector<std::string> paragraphs;
  const char* repeated = nullptr;
  // The highest threshold is tested first, since 12 repetitions also meet the lower ones. With 9
  // the second text is chosen and reads "9 times in the last 20 actions".
  if (max_repetition_ >= 12) {
    repeated = "Heads up: you have repeated a similar action {} times in the last {} actions. If you are making "
               "progress with each repetition, keep going. If not, a different approach might get you there faster.";
  } else if (max_repetition_ >= 8) {
    repeated = "Heads up: you have repeated a similar action {} times in the last {} actions. Are you still making "
               "progress with each attempt? If so, carry on. Otherwise, it might be worth trying a different approach.";
  } else if (max_repetition_ >= 5) {
    repeated = "Heads up: you have repeated a similar action {} times in the last {} actions. If this is intentional "
               "and making progress, carry on. If not, it might be worth reconsidering your approach.";
  }
  if (repeated) paragraphs.push_back(fill(repeated, {max_repetition_, window_size_}));
  // Reached at the sixth equal observation in a row, when the counter is 5. This paragraph is
  // independent of the one above, and both can appear together.
  if (consecutive_unchanged_ > 4) {
    paragraphs.push_back(fill("The page content has not changed across {} consecutive actions. Your actions might not "
                              "be having the intended effect. It could be worth trying a different element or approach.",
                              {consecutive_unchanged_}));
  }
  if (paragraphs.empty()) return std::nullopt;
  std::string out = paragraphs[0];
  for (size_t i = 1; i < paragraphs.size(); ++i) out += "\n\n" + paragraphs[i];
  return out;
}

std::string_view page_text_prefix(std::string_view text, size_t max_bytes) {
  return core::text::cut_bytes(text, max_bytes);
}

}  // namespace browser_agent::loop_detector
