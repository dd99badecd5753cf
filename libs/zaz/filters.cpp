/*
 * Extracts command patterns from TOML filter files and tells whether a command matches one of
 * them. match_patterns_in validates a file's text and returns its patterns or nothing.
 * collect_patterns applies it to the gated files that pass the trust check, then to the built-in
 * text. The patterns go into one RE2 set, built on first use and kept for the life of the process,
 * so later edits to the files have no effect until a restart.
 */
#include "zaz/filters.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <sys/stat.h>

#include <re2/re2.h>
#include <re2/set.h>
#include <toml++/toml.h>

#include "zaz/trust.hpp"

namespace embedded {
// Without extern, a const at namespace scope would have internal linkage and not refer to the
// shared definition.
extern const std::string_view zaz_builtin_filters_toml;
}

namespace zaz::filters {

namespace {

// Carries no message because every fault ends the same way, in an empty pattern list.
struct Fault {};

void require(bool ok) {
  if (!ok) throw Fault{};
}

// Every key of `t` is one of `allowed`, and every one of `needed` is present.
void check_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                std::initializer_list<std::string_view> needed) {
  for (const auto& [k, v] : t) {
    (void)v;
    // An unknown key, for instance a misspelt one, rejects the whole file and not just its filter.
    require(std::find(allowed.begin(), allowed.end(), k.str()) != allowed.end());
  }
  for (auto k : needed) require(t.contains(k));
}

// These checks accept null, so an optional key may be absent; presence is enforced separately by
// check_keys.
void check_string(const toml::node* n) { require(!n || n->is_string()); }
void check_bool(const toml::node* n) { require(!n || n->is_boolean()); }
void check_u64(const toml::node* n) { require(!n || (n->is_integer() && n->as_integer()->get() >= 0)); }
void check_strings(const toml::node* n) {
  if (!n) return;
  require(n->is_array());
  for (const auto& e : *n->as_array()) require(e.is_string());
}
// An array of tables, each with exactly the given keys (all strings), some of them needed.
void check_records(const toml::node* n, std::initializer_list<std::string_view> allowed,
                   std::initializer_list<std::string_view> needed) {
  if (!n) return;
  require(n->is_array());
  for (const auto& e : *n->as_array()) {
    require(e.is_table());
    check_keys(*e.as_table(), allowed, needed);
    for (const auto& [k, v] : *e.as_table()) {
      (void)k;
      require(v.is_string());
    }
  }
}

}  // namespace

// All or nothing: the text is checked in full before a pattern is returned, so one bad filter
// discards the good ones beside it. Syntax errors and Faults both end in an empty list.
std::vector<std::string> match_patterns_in(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    const toml::node* version = root.get("schema_version");
    require(version && version->is_integer());
    int64_t v = version->as_integer()->get();
    require(v >= 0 && v <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()));
    // The map fixes the order of the result by filter name, independent of the order in the file.
    std::map<std::string, std::string> patterns;  // ordered by name, byte order
    if (const toml::node* f = root.get("filters")) {
      require(f->is_table());
      for (const auto& [name, def] : *f->as_table()) {
        require(def.is_table());
        const toml::table& t = *def.as_table();
        check_keys(t,
                   {"description", "match_command", "strip_ansi", "replace", "match_output", "strip_lines_matching",
                    "keep_lines_matching", "truncate_lines_at", "head_lines", "tail_lines", "max_lines", "on_empty",
                    "filter_stderr"},
                   {"match_command"});
        check_string(t.get("description"));
        // Together with the needed key above, this makes the as_string() dereference at the end of
        // the loop valid; keep the checks ahead of it.
        check_string(t.get("match_command"));
        check_bool(t.get("strip_ansi"));
        check_records(t.get("replace"), {"pattern", "replacement"}, {"pattern", "replacement"});
        check_records(t.get("match_output"), {"pattern", "message", "unless"}, {"pattern", "message"});
        check_strings(t.get("strip_lines_matching"));
        check_strings(t.get("keep_lines_matching"));
        for (auto k : {"truncate_lines_at", "head_lines", "tail_lines", "max_lines"}) check_u64(t.get(k));
        check_string(t.get("on_empty"));
        check_bool(t.get("filter_stderr"));
        patterns.emplace(std::string(name.str()), t.get("match_command")->as_string()->get());
      }
    }
    // The test cases add nothing to the result, but a malformed one still rejects the file.
    if (const toml::node* tests = root.get("tests")) {
      require(tests->is_table());
      for (const auto& [name, cases] : *tests->as_table()) {
        (void)name;
        check_records(&cases, {"name", "input", "expected"}, {"name", "input", "expected"});
      }
    }
    // A well-formed file with another schema version, such as 2, contributes no patterns.
    if (v != 1) return {};
    std::vector<std::string> out;
    for (auto& [name, pattern] : patterns) out.push_back(std::move(pattern));
    return out;
  } catch (const toml::parse_error&) {
    return {};
  } catch (const Fault&) {
    return {};
  }
}

std::string_view builtin_filters_text() { return embedded::zaz_builtin_filters_toml; }

std::vector<std::string> collect_patterns() {
  std::vector<std::string> patterns;
  for (const auto& [label, path] : hooks::gated_filter_paths_labeled()) {
    (void)label;
    struct stat st;
    // A gated path without a file is normal and is skipped before the trust check.
    if (::stat(path.c_str(), &st) != 0) continue;
    auto checked = hooks::check_trust_with_content(path);
    if (!checked.ok()) continue;
    auto kind = checked->status.kind;
    // Two status kinds admit a file, and content must have come back with them. The patterns are
    // read from that content, without opening the file again here.
    if ((kind == hooks::TrustStatus::Kind::Trusted || kind == hooks::TrustStatus::Kind::EnvOverride) && checked->content) {
      auto more = match_patterns_in(*checked->content);
      patterns.insert(patterns.end(), more.begin(), more.end());
    }
  }
  auto builtin = match_patterns_in(builtin_filters_text());
  patterns.insert(patterns.end(), builtin.begin(), builtin.end());
  return patterns;
}

namespace {

// `set` is null exactly when `size` is 0, so callers may test either.
struct MatchSet {
  std::unique_ptr<re2::RE2::Set> set;
  size_t size = 0;
};

MatchSet build_match_set() {
  MatchSet m;
  re2::RE2::Options opts;
  // Keeps RE2 from logging patterns that do not compile.
  opts.set_log_errors(false);
  auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
  // A pattern that does not compile is left out on its own; the others stay.
  for (const std::string& p : collect_patterns())
    if (set->Add(p, nullptr) >= 0) ++m.size;
  // RE2 requires Compile after the last Add and before the first Match. If it fails, the set
  // counts as empty and no command matches.
  if (m.size > 0 && set->Compile()) {
    m.set = std::move(set);
  } else {
    m.size = 0;
  }
  return m;
}

const MatchSet& match_set() {
  // Initialisation of a local static runs once even when several threads arrive together.
  static const MatchSet m = build_match_set();
  return m;
}

}  // namespace

bool command_matches_filter(std::string_view command) {
  const MatchSet& m = match_set();
  if (!m.set) return false;
  // The null vector asks only whether something matches, not which patterns did.
  return m.set->Match(re2::StringPiece(command.data(), command.size()), nullptr);
}

size_t match_set_size() { return match_set().size; }

bool toml_disabled() {
  const char* v = std::getenv("ZAZ_NO_TOML");
  return v && std::string_view(v) == "1";
}

bool is_zaz_reserved_command(std::string_view word) {
  // Keep the size in step with the list: a larger size would pad the array with empty views and
  // make the empty word reserved.
  static constexpr std::array<std::string_view, 58> kReserved = {
      "ls", "tree", "read", "smart", "git", "gh", "aws", "psql", "pnpm", "err",
      "test", "json", "deps", "env", "find", "diff", "log", "docker", "kubectl", "summary",
      "grep", "init", "wget", "wc", "gain", "config", "vitest", "prisma", "tsc", "next",
      "lint", "prettier", "format", "playwright", "cargo", "npm", "npx", "curl", "discover", "ruff",
      "pytest", "mypy", "pip", "go", "golangci-lint", "rewrite", "proxy", "verify", "learn", "run",
      "hook", "pipe", "trust", "untrust", "session", "telemetry", "hook-audit", "cc-economics"};
  return std::find(kReserved.begin(), kReserved.end(), word) != kReserved.end();
}

}  // namespace zaz::filters
