/*
 * Groups the raw results of the probes into counted issues. Each oracle function describes its
 * items as findings through the cluster template, and cluster_findings merges those whose
 * signatures match, then sorts the issues by count. Signatures come from normalize_signature,
 * which lower-cases the message with lower_full, rewrites spaces and digits and hashes the result,
 * so a failure seen again in a later run can be matched with the earlier one. Nothing is kept
 * between calls.
 */
#include "debug/cluster.hpp"

#include <openssl/evp.h>

#include <utf8proc.h>

#include "core/unicode.hpp"

namespace debug {

namespace {

struct Range {
  char32_t lo, hi;
};

// Both ends of a range belong to it, and the scan is linear, so the tables need no particular
// order.
bool in(const Range* ranges, size_t n, char32_t c) {
  for (size_t i = 0; i < n; ++i)
    if (c >= ranges[i].lo && c <= ranges[i].hi) return true;
  return false;
}

// Other_Lowercase and Other_Uppercase: cased characters outside Ll, Lu and Lt.
constexpr Range kOtherCased[] = {
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};

// Word_Break MidLetter, MidNumLet and Single_Quote, which are case-ignorable.
constexpr Range kMidWord[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00B7, 0x00B7}, {0x0387, 0x0387},
    {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027},
    {0xFE13, 0xFE13}, {0xFE52, 0xFE52}, {0xFE55, 0xFE55}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E},
    {0xFF1A, 0xFF1A},
};

bool is_cased(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT: return true;
    // The category test misses characters such as U+2160, a Roman numeral of category Nl, which
    // count as cased only through the table.
    default: return in(kOtherCased, std::size(kOtherCased), c);
  }
}

bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    // A full stop is punctuation by category, so only the table makes it ignorable. That lets the
    // sigma rule look past the dot in "ΑΣ.Β", find the cased Β and keep the sigma non-final.
    default: return in(kMidWord, std::size(kMidWord), c);
  }
}

// A capital sigma at `i` ends a word: a cased letter before it and none after it, skipping
// case-ignorable characters on both sides.
bool is_final_sigma(const std::u32string& cps, size_t i) {
  size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return false;
  size_t k = i + 1;
  while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
  // In "ΣΑΣ" the first sigma fails the test above because j is 0. The last one has Α before it and
  // reaches the end of the text here, so it is final and the word becomes "σας".
  return k == cps.size() || !is_cased(cps[k]);
}

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string lower_full(std::string_view s) {
  // The text is decoded as a whole first, because the sigma rule has to look in both directions
  // from a position.
  std::u32string cps;
  // The loop has no increment of its own: next_code_point moves i past the character it reads.
  for (size_t i = 0; i < s.size();) cps.push_back(core::text::next_code_point(s, i));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // utf8proc_tolower maps one code point to one code point, so the mapping that yields two is
    // written out by hand.
    if (c == 0x0130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else if (c == 0x03A3) {
      core::text::append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      core::text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string normalize_signature(std::string_view kind, std::string_view text, std::string_view extra) {
  std::string lowered = lower_full(core::text::trim(text));
  std::string input;
  input.reserve(kind.size() + lowered.size() + extra.size() + 2);
  input.append(kind).append("|");
  bool in_space = false;
  for (size_t i = 0; i < lowered.size();) {
    size_t start = i;
    char32_t c = core::text::next_code_point(lowered, i);
    if (core::text::is_white_space(c)) {
      if (!in_space) input += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    if (c >= '0' && c <= '9')
      input += '#';
    else
      input.append(lowered, start, i - start);
  }
  input.append("|").append(extra);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(digest, 12);
}

namespace detail {

IssueReport cluster_findings(const std::string& kind, std::vector<Finding> findings) {
  IssueReport report;
  report.version = 1;
  std::unordered_map<std::string, size_t> by_signature;
  for (auto& f : findings) {
    // The title takes the place of the unchanged part, so findings merge only under identical
    // titles, even where their messages differ just in digits or case.
    std::string signature = normalize_signature(kind, f.message, f.title);
    // The map stores the index the new issue is about to get. This holds because every successful
    // insertion is followed by exactly one push_back below.
    auto [it, inserted] = by_signature.try_emplace(signature, report.clusters.size());
    if (!inserted) {
      Issue& issue = report.clusters[it->second];
      ++issue.count;
      // Title, file, line and message stay those of the first finding. A later one adds to the
      // count and supplies an exemplar only if there is none yet.
      if (issue.exemplar.is_null()) issue.exemplar = std::move(f.exemplar);
      continue;
    }
    Issue issue;
    // The id is a prefix of the signature and must be taken before the signature is moved away
    // below.
    issue.id = signature.substr(0, 12);
    issue.kind = kind;
    issue.title = std::move(f.title);
    issue.file = std::move(f.file);
    issue.line = f.line;
    issue.message = std::move(f.message);
    issue.exemplar = std::move(f.exemplar);
    issue.signature = std::move(signature);
    issue.count = 1;
    report.clusters.push_back(std::move(issue));
  }
  std::stable_sort(report.clusters.begin(), report.clusters.end(), [](const Issue& a, const Issue& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.kind < b.kind;
  });
  return report;
}

}  // namespace detail

namespace oracles {

namespace {

template <class T>
std::vector<T> failed_cases(const std::vector<T>& cases) {
  std::vector<T> out;
  for (const auto& c : cases)
    if (c.status == TestStatus::Failed) out.push_back(c);
  return out;
}

}  // namespace

IssueReport cluster_diagnostics(const std::vector<Diagnostic>& diagnostics) {
  return cluster<Diagnostic>("diagnostic", diagnostics, [](const Diagnostic& d) {
    Finding f;
    f.title = d.severity + " " + d.message;
    f.message = d.message + " at " + d.file + ":" + std::to_string(d.line);
    f.file = d.file;
    f.line = d.line;
    f.exemplar = Json::object();
    f.exemplar["severity"] = d.severity;
    f.exemplar["col"] = d.col;
    return f;
  });
}

IssueReport cluster_test_run(const TestRunResult& run) {
  return cluster<TestCase>("test-failure", failed_cases(run.cases), [](const TestCase& c) {
    Finding f;
    f.title = c.name;
    if (!c.message.empty()) {
      f.message = c.message;
    } else {
      // Without a message the whole stack stands in for it, joined as "a | b", so that such
      // failures still differ by where they happened.
      for (size_t i = 0; i < c.stack.size(); ++i) f.message += (i ? " | " : "") + c.stack[i];
    }
    f.file = c.file;
    f.line = c.line;
    Json stack = Json::array();
    // The exemplar is only a sample for the reader, so it keeps at most 12 stack lines.
    for (size_t i = 0; i < c.stack.size() && i < 12; ++i) stack.push_back(c.stack[i]);
    f.exemplar = Json::object();
    f.exemplar["test"] = c.name;
    f.exemplar["message"] = c.message;
    f.exemplar["stack"] = std::move(stack);
    return f;
  });
}

IssueReport cluster_fault_env(const TestRunResult& run, const std::string& variable, const std::string& value) {
  return cluster<TestCase>("fault-robustness", failed_cases(run.cases), [&](const TestCase& c) {
    Finding f;
    // The setting is named in the title and the message, and the kind differs from that of a plain
    // test run, so a test failing in both runs yields two issues.
    f.title = c.name + " under " + variable + "=" + value;
    f.message = c.name + " fails when " + variable + "=" + value + ": " + c.message;
    f.file = c.file;
    f.line = c.line;
    Json env = Json::object();
    env[variable] = value;
    f.exemplar = Json::object();
    f.exemplar["env"] = std::move(env);
    f.exemplar["test"] = c.name;
    return f;
  });
}

IssueReport cluster_coverage(const std::vector<CoverageEntry>& entries) {
  std::vector<CoverageEntry> gaps;
  // An exact comparison is right here: the coverage parsers use -1 for a figure they could not
  // read, and such a file must not be reported as never executed.
  for (const auto& e : entries)
    if (e.pct == 0.0) gaps.push_back(e);
  return cluster<CoverageEntry>("coverage-gap", std::move(gaps), [](const CoverageEntry& e) {
    Finding f;
    f.title = "never executed: " + e.file;
    f.message = e.file + " has 0% coverage";
    f.file = e.file;
    f.exemplar = Json::object();
    f.exemplar["pct"] = 0.0;
    return f;
  });
}

}  // namespace oracles

}  // namespace debug
