/*
 * Judges a shell command, file read or file write against regex rules and answers allow, confirm
 * or deny, with a reason for the last two. The rules come from a JSON policy file and are compiled
 * into a Guard; scoped and with_confirms return changed copies and leave the original alone. judge
 * tests the directory scope first, then the path rules for reads and writes, or passes a command
 * to judge_run. That method collects the command, its segments, their programs and nested shell
 * code as candidates, then applies deny rules, named paths, confirm rules and the allow-list in
 * that order.
 */
#include "guard/guard.hpp"
#include "app_state/data_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include <re2/re2.h>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "guard/shell.hpp"

namespace guard {
namespace fs = std::filesystem;
using core::json::Json;

// ---- patterns -------------------------------------------------------------------------

std::optional<Pattern> Pattern::compile(const std::string& source) {
  RE2::Options opts;
  // A bad pattern is reported through the empty result, so RE2 need not log it as well.
  opts.set_log_errors(false);
  // The compiled regex is shared and const, so copying a Pattern, and with it a Guard, does not
  // compile it again.
  auto re = std::make_shared<const RE2>(source, opts);
  if (!re->ok()) return std::nullopt;
  Pattern p;
  p.source_ = source;
  p.re_ = std::move(re);
  return p;
}

// The match may start anywhere in the text: a rule "rm" also hits "format", so a rule that means a
// whole word or the start must say so with \b or ^.
bool Pattern::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// Returns byte offset and length of each match, left to right and without overlap. For "a*" on
// "ba", the empty match at 0 is stepped over and the result is the single span (1, 1).
std::vector<std::pair<size_t, size_t>> Pattern::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size()) {
    // Passes the whole text with a start position, not a cut-off rest, so ^ does not match again
    // after the first span and \b still sees the character before pos.
    if (!re_->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t len = m.size();
    if (len == 0) {
      // An empty match hides nothing; step past one character and go on.
      size_t next = start;
      core::text::next_code_point(text, next);
      // At the end of the text there may be no character to step over; start + 1 then pushes pos
      // past the size and ends the loop.
      pos = next > start ? next : start + 1;
      continue;
    }
    out.emplace_back(start, len);
    pos = start + len;
  }
  return out;
}

// ---- acts and policies ----------------------------------------------------------------

std::string Act::describe() const {
  switch (kind) {
    case ActKind::Run: return "running " + guard::quoted(core::text::trim(target));
    case ActKind::Read: return "reading " + guard::quoted(target);
    case ActKind::Write: return "writing " + guard::quoted(target);
  }
  return {};
}

Policy parse_policy(std::string_view text) {
  std::string t = core::text::ascii_lower(core::text::trim(text));
  if (t == "ask" || t == "confirm") return Policy::Confirm;
  if (t == "deny" || t == "block") return Policy::Deny;
  return Policy::Allow;
}

// ---- loading --------------------------------------------------------------------------

Guard::Guard() : held_(std::make_shared<HeldTable>()) {}

std::optional<Path> home_dir() {
  // An empty HOME counts as unset, and the account database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h) return Path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return Path(pw->pw_dir);
  return std::nullopt;
}

fs::path Guard::policy_path() {
  if (const char* g = std::getenv("TOLVANE_GUARD")) return fs::path(g);
  return app_state::resolve_data_dir() / "guard.json";
}

namespace {

std::optional<Path> current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return in.bad() ? std::string() : ss.str();
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Entries of an array member that are objects with a non-empty string "pattern".
template <class F>
void each_entry(const Json& root, const char* key, F&& f) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto pat = string_member(e, "pattern");
    if (!pat || pat->empty()) continue;
    f(e, *pat);
  }
}

// A missing rule, or one that is not a string, takes the fallback. Case and outer spaces do not
// matter, so " Deny " reads as "deny".
std::string rule_word(const Json& e, const char* fallback) {
  auto r = string_member(e, "rule");
  return core::text::ascii_lower(core::text::trim(r ? *r : std::string(fallback)));
}

}  // namespace

Guard Guard::load() {
  fs::path path = policy_path();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return compile_from_json(read_text(path), home_dir(), current_dir());
  // Without a policy file the guard has no rules, but it still needs home and cwd because a scope
  // set later is resolved against them.
  Guard g;
  g.home_ = home_dir();
  g.cwd_ = current_dir();
  return g;
}

Guard Guard::compile_from_json(std::string_view text, std::optional<Path> home, std::optional<Path> cwd) {
  Guard g;
  g.home_ = std::move(home);
  g.cwd_ = std::move(cwd);
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return g;
  const Json& file = *parsed;
  const Json* rootp = &file;
  // The rules may sit at the top level or under "guard"; when that key exists, the top level is
  // not searched for rules.
  if (auto it = file.find("guard"); it != file.end()) rootp = &*it;
  if (!rootp->is_object()) return g;
  const Json& root = *rootp;

  each_entry(root, "commands", [&](const Json& e, const std::string& src) {
    std::string rule = rule_word(e, "deny");
    if (rule == "auto") return;
    auto p = Pattern::compile(src);
    if (!p) return;
    // Any word not named here ends in deny, so a misspelt rule such as "dney" blocks instead of
    // being dropped.
    if (rule == "ask" || rule == "confirm") g.confirm_.push_back(std::move(*p));
    else if (rule == "allow") g.allow_.push_back(std::move(*p));
    else g.deny_.push_back(std::move(*p));
  });
  each_entry(root, "paths", [&](const Json& e, const std::string& src) {
    std::string rule = rule_word(e, "deny");
    auto p = Pattern::compile(src);
    if (!p) return;
    // Patterns in this list stop writes only; judge does not consult them for reads.
    if (rule == "read" || rule == "readonly" || rule == "read-only" || rule == "read_only")
      g.paths_readonly_.push_back(std::move(*p));
    else if (rule == "allow") g.paths_allow_.push_back(std::move(*p));
    else g.paths_deny_.push_back(std::move(*p));
  });
  each_entry(root, "secrets", [&](const Json& e, const std::string& src) {
    SecretRule r;
    auto name = string_member(e, "name");
    r.name = tidy_name(name ? *name : std::string("secret"));
    auto scope = string_member(e, "scope");
    std::string sw = core::text::ascii_lower(core::text::trim(scope ? *scope : std::string("ai")));
    // A missing or blank scope means Ai, while an unknown word falls through to Both, the widest
    // choice.
    if (sw == "ai" || sw.empty()) r.scope = SecretScope::Ai;
    else if (sw == "terminal" || sw == "term") r.scope = SecretScope::Terminal;
    else r.scope = SecretScope::Both;
    auto lit = e.find("literal");
    // A literal is kept as plain text and not compiled, so characters such as "(" or "." need no
    // escaping and cannot make the entry fail. Only the boolean true selects this.
    if (lit != e.end() && lit->is_boolean() && lit->get<bool>()) {
      r.literal = src;
    } else {
      r.pattern = Pattern::compile(src);
      if (!r.pattern) return;
    }
    g.secrets_.push_back(std::move(r));
  });
  return g;
}

// Reads the policy file afresh on each call, so an edit takes effect without loading a new Guard.
// The key is looked up at the top level, not under "guard", and anything but the boolean true
// gives false.
bool allow_agent_to_agent() {
  fs::path path = Guard::policy_path();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  auto parsed = core::json::parse(ss.str());
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("allow_agent_to_agent");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

// ---- copies ---------------------------------------------------------------------------

Guard Guard::scoped(std::optional<std::vector<Path>> scope) const {
  // The given scope replaces the one this guard had; the two are not combined.
  Guard g = *this;
  g.scope_ = std::move(scope);
  return g;
}

// The added patterns only cause questions: judge_run tests the deny rules first, so they cannot
// soften a denial. A pattern that does not compile is skipped.
Guard Guard::with_confirms(const std::vector<std::string>& patterns) const {
  Guard g = *this;
  for (const auto& src : patterns)
    if (auto p = Pattern::compile(src)) g.confirm_.push_back(std::move(*p));
  return g;
}

bool Guard::has_no_rules() const {
  return deny_.empty() && confirm_.empty() && allow_.empty() && paths_deny_.empty() && paths_readonly_.empty() &&
         secrets_.empty();
}

// ---- judging --------------------------------------------------------------------------

namespace {

struct Match {
  std::string candidate;
  // Points into the guard's own rule list, so a Match is good only while that list is unchanged;
  // judge_run turns it into a reason at once.
  const Pattern* rule;
};

std::optional<Match> first_match(const std::vector<Pattern>& rules, const std::vector<std::string>& candidates) {
  // Candidates form the outer loop, so the reason quotes the earliest matching candidate, which is
  // the whole command when that matches, whatever the order of the rules.
  for (const auto& c : candidates)
    for (const auto& r : rules)
      if (r.search(c)) return Match{c, &r};
  return std::nullopt;
}

std::string matches_reason(const Match& m, std::string_view label) {
  return guard::quoted(m.candidate) + " matches " + std::string(label) + "  /" + m.rule->source() + "/";
}

}  // namespace

std::optional<Verdict> Guard::scope_deny(const Act& act) const {
  // A command is not itself a path; judge_run finds the paths it names and sends each one through
  // here as a read.
  if (act.kind == ActKind::Run || !has_scope()) return std::nullopt;
  Path p = normalize_join(cwd_, Path(act.target));
  // Target and scope folders go through the same join with cwd_, so a relative and an absolute
  // spelling can be compared. One containing folder is enough.
  for (const auto& dir : *scope_)
    if (starts_with_components(p, normalize_join(cwd_, dir))) return std::nullopt;
  return Verdict::deny("path " + guard::quoted(act.target) + " is outside this run's allowed scope");
}

Verdict Guard::judge(const Act& act) const {
  if (auto d = scope_deny(act)) return *d;
  switch (act.kind) {
    case ActKind::Read:
      for (const auto& p : paths_deny_)
        if (p.search(act.target)) return Verdict::deny("reading " + act.target + " matches a denied path rule /" + p.source() + "/");
      return Verdict::allow();
    case ActKind::Write:
      // Denied paths come before read-only ones, so a target under both is refused with the
      // stronger rule as the reason.
      for (const auto& p : paths_deny_)
        if (p.search(act.target)) return Verdict::deny("writing " + act.target + " matches a denied path rule /" + p.source() + "/");
      for (const auto& p : paths_readonly_)
        if (p.search(act.target)) return Verdict::deny("writing " + act.target + " matches a read-only path rule /" + p.source() + "/");
      return Verdict::allow();
    case ActKind::Run:
      return judge_run(act.target);
  }
  return Verdict::allow();
}

Verdict Guard::judge_run(std::string_view command) const {
  auto segs = segments_of(command);
  if (segs.empty()) return Verdict::allow();

  std::vector<std::string> cands;
  auto add = [&](std::string c) {
    // Keeps the first place of a repeated candidate, because order decides which one a reason
    // quotes.
    if (std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(std::move(c));
  };
  auto add_segments = [&](const std::vector<std::string>& ss) {
    for (const auto& s : ss) {
      cands.push_back(s);
      if (auto prog = program_of(s)) add(std::move(*prog));
    }
  };
  // The whole command comes first so that a rule spanning several segments, such as one for a
  // pipe, can still match.
  cands.emplace_back(core::text::trim(command));
  add_segments(segs);

  // The code the command hands on to a shell is judged as if it were typed directly, and
  // output that is run as code reads as "PRODUCER | sh", so a rule written for a pipe into a
  // shell holds for eval "$(…)", bash <(…) and the like. Outer candidates come first.
  shell::Reading reading;
  // For a plain command the reading stays empty, and the loop over nested code below does nothing.
  if (!shell::plain(command)) reading = shell::read(command);
  std::vector<std::string> all_segs = segs;
  for (const auto& inner : reading.inner) {
    add(std::string(core::text::trim(inner)));
    auto inner_segs = segments_of(inner);
    for (const auto& s : inner_segs) {
      add(s);
      if (auto prog = program_of(s)) add(std::move(*prog));
      // Nested segments join the outer ones, so the path check and the allow-list below cover them
      // as well.
      all_segs.push_back(s);
    }
  }

  // Deny rules run before the confirm rules, so a command matching both is refused and not put up
  // for confirmation.
  if (auto m = first_match(deny_, cands)) return Verdict::deny(matches_reason(*m, "a denied command"));

  // The words are gathered only when a scope or a denied path rule could make use of them.
  if (has_scope() || !paths_deny_.empty()) {
    for (const auto& word : named_paths(all_segs)) {
      Path resolved = resolve(word, home_, cwd_);
      // Wrapped as a read because scope_deny passes over Run acts. The resolved path is tested,
      // while the reason quotes the word as typed.
      if (auto d = scope_deny(Act::read(resolved.string())))
        return Verdict::deny("it names " + guard::quoted(word) + ", which " + d->reason);
      for (const auto& p : paths_deny_)
        if (p.search(resolved.string()))
          return Verdict::deny("it names " + guard::quoted(word) + ", which a denied path rule /" + p.source() + "/");
    }
  }

  // Code nested past the reader's limit was not seen by the rules: a guard with rules asks.
  if (reading.too_deep && !has_no_rules()) return Verdict::confirm("it nests shell code too deeply to check");

  if (auto m = first_match(confirm_, cands)) return Verdict::confirm(matches_reason(*m, "a confirm-first command"));

  // An empty list means no allow-list at all. Otherwise each segment needs a match of its own:
  // with only "^git", the segments "git pull" and "rm x" end in a denial that quotes "rm x". A
  // confirm match has already returned by now.
  if (!allow_.empty()) {
    for (const auto& s : all_segs) {
      bool ok = false;
      for (const auto& p : allow_) ok = ok || p.search(s);
      if (!ok) return Verdict::deny(guard::quoted(s) + " is not in the allow-list");
    }
  }
  return Verdict::allow();
}

}  // namespace guard
