// The command guard: compiled once from the policy file guard.json, it judges every command
// an agent runs and every path it reads or writes as allow, confirm (ask the user) or deny,
// with an English reason. It also keeps declared secrets away from the model behind
// placeholders (hide / restore / mask). The HTTP layer loads one guard per process; runs share
// it or get a copy narrowed to a scope. Judging never touches the file system.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "guard/text.hpp"

namespace re2 { class RE2; }

namespace guard {

// A compiled regular expression (RE2: linear time, unanchored search) with its source text.
class Pattern {
 public:
  // Nothing when the engine rejects the pattern.
  static std::optional<Pattern> compile(const std::string& source);
  const std::string& source() const { return source_; }
  bool search(std::string_view text) const;
  // Non-overlapping matches, left to right, as (offset, length).
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

 private:
  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

enum class SecretScope { Ai = 0, Terminal = 1, Both = 2 };

struct SecretRule {
  std::string name;                    // tidied
  std::optional<std::string> literal;  // literal text, or
  std::optional<Pattern> pattern;      // a compiled pattern
  SecretScope scope = SecretScope::Ai;
};

// One secret handed out as a placeholder.
struct Held {
  std::string value;
  std::string name;
  std::string placeholder;
};

// The placeholder table shared by a guard and every copy made from it.
struct HeldTable {
  std::mutex mu;
  std::vector<Held> entries;
};

enum class ActKind { Run, Read, Write };

struct Act {
  ActKind kind = ActKind::Run;
  std::string target;  // the command text, or the path as displayed

  static Act run(std::string command) { return {ActKind::Run, std::move(command)}; }
  static Act read(std::string path) { return {ActKind::Read, std::move(path)}; }
  static Act write(std::string path) { return {ActKind::Write, std::move(path)}; }
  // "running \"...\"", "reading \"...\"", "writing \"...\"".
  std::string describe() const;
};

struct Verdict {
  enum Kind { Allow, Confirm, Deny };
  Kind kind = Allow;
  std::string reason;  // empty for Allow

  static Verdict allow() { return {}; }
  static Verdict confirm(std::string r) { return {Confirm, std::move(r)}; }
  static Verdict deny(std::string r) { return {Deny, std::move(r)}; }
  bool operator==(const Verdict&) const = default;
};

enum class Policy : unsigned char { Allow = 0, Confirm = 1, Deny = 2 };
// "ask"/"confirm" -> Confirm, "deny"/"block" -> Deny, anything else -> Allow (trimmed, ASCII case).
Policy parse_policy(std::string_view text);

// Marks the refusals that the tools return instead of acting.
inline constexpr std::string_view kRefused = "⛔ the guard refused";
inline constexpr std::string_view kRedacted = "«redacted»";

// Texts of the process itself that must never leave it in the clear, whatever the policy
// (the server password): every guard's hide and mask replace them with kRedacted, and so
// does redact_process_secrets where no guard is loaded.
void add_process_secret(std::string value);
std::string redact_process_secrets(std::string text);

class Guard {
 public:
  // No rules, no home, cwd or scope, a new empty placeholder table.
  Guard();

  // The policy file: TOLVANE_GUARD when set, else guard.json in the data directory.
  static std::filesystem::path policy_path();
  static Guard load();
  static Guard compile_from_json(std::string_view text, std::optional<Path> home, std::optional<Path> cwd);

  // A copy with the scope replaced (nullopt removes it). Shares the placeholder table.
  Guard scoped(std::optional<std::vector<Path>> scope) const;
  // A copy with extra confirm rules appended (patterns that do not compile are skipped).
  Guard with_confirms(const std::vector<std::string>& patterns) const;

  Verdict judge(const Act& act) const;
  std::optional<Verdict> scope_deny(const Act& act) const;

  // True when no deny, confirm, allow, denied or read-only path rule and no secret exists.
  bool has_no_rules() const;
  bool has_scope() const { return scope_ && !scope_->empty(); }
  const std::optional<std::vector<Path>>& scope() const { return scope_; }
  const std::optional<Path>& home() const { return home_; }
  const std::optional<Path>& cwd() const { return cwd_; }

  // Secrets (see secrets.cpp).
  std::string hide(std::string_view text) const;
  std::string mask(std::string_view text) const;
  // The text with held placeholders put back; an error names an unknown placeholder.
  core::Result<std::string> restore(std::string_view text) const;
  // The command to run with its secrets restored, or the refusal text as the error.
  core::Result<std::string> ready_command(std::string_view command) const;
  // A copy of the placeholder table (for inspection).
  std::vector<Held> held() const;

  // Read access for tests and the tool gate.
  const std::vector<Pattern>& deny_rules() const { return deny_; }
  const std::vector<Pattern>& confirm_rules() const { return confirm_; }
  const std::vector<Pattern>& allow_rules() const { return allow_; }
  const std::vector<Pattern>& paths_deny() const { return paths_deny_; }
  const std::vector<Pattern>& paths_readonly() const { return paths_readonly_; }
  const std::vector<Pattern>& paths_allow() const { return paths_allow_; }
  const std::vector<SecretRule>& secrets() const { return secrets_; }

 private:
  std::string placeholder_for(const std::string& name, std::string_view value) const;
  Verdict judge_run(std::string_view command) const;

  std::vector<Pattern> deny_, confirm_, allow_;
  std::vector<Pattern> paths_deny_, paths_readonly_, paths_allow_;
  std::vector<SecretRule> secrets_;
  std::optional<Path> home_, cwd_;
  std::optional<std::vector<Path>> scope_;
  std::shared_ptr<HeldTable> held_;
};

// Whether the policy file's root holds "allow_agent_to_agent": true. Read on every call.
bool allow_agent_to_agent();


// The user's home directory (HOME, else the password database), looked up now.
std::optional<Path> home_dir();

}  // namespace guard
