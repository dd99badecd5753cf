// The gate in front of every workspace tool, the user confirmation it asks for, and the
// guard_check and guard_mask tools.
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "tools/tools.hpp"

namespace tools {
namespace {

std::string refusal(const guard::Act& act, const std::string& why) {
  std::string out(guard::kRefused);
  out += ' ';
  out += act.describe();
  out += " — ";
  out += why;
  return out;
}

}  // namespace

guard::Verdict Tools::policy_verdict(const guard::Act& act) const {
  if (auto d = guard->scope_deny(act)) return *d;
  switch (policy) {
    case guard::Policy::Allow: return guard::Verdict::allow();
    case guard::Policy::Confirm: return guard->judge(act);
    case guard::Policy::Deny: {
      auto v = guard->judge(act);
      if (v.kind == guard::Verdict::Confirm) v.kind = guard::Verdict::Deny;
      return v;
    }
  }
  return guard::Verdict::allow();
}

std::optional<std::string> Tools::guard_gate(const guard::Act& act) const {
  if (!guard) return std::nullopt;

  // Workspace containment: a confirming or denying run stays inside its working folder.
  bool contain = policy != guard::Policy::Allow && !guard->has_scope() && ctx.workdir && !ctx.workdir->empty();
  if (contain) {
    const auto& wd = *ctx.workdir;
    std::optional<std::string> reason;
    if (act.kind == guard::ActKind::Run) {
      auto risky = guard->has_no_rules() ? guard::builtin_risky(act.target) : std::nullopt;
      if (risky) {
        reason = "it is a risky command — " + *risky;
      } else {
        auto home = guard::home_dir();
        for (const auto& word : guard::command_paths(act.target)) {
          auto resolved = guard::resolve_cmd_token(word, home, wd);
          if (!guard::path_within(resolved, wd, wd)) {
            reason = "it touches " + guard::quoted(word) + " outside this workspace (" + wd.string() + ")";
            break;
          }
        }
      }
    } else if (!guard::path_within(act.target, wd, wd)) {
      reason = std::string(act.kind == guard::ActKind::Read ? "reading" : "writing") + " " + guard::quoted(act.target) +
               " is outside this workspace (" + wd.string() + ")";
    }
    if (reason) {
      if (policy == guard::Policy::Deny) return refusal(act, *reason);
      if (auto refused = guard_confirm(act, *reason)) return refused;
      // The user approved the act's place, not the act: a deny rule still refuses it.
      // A confirm rule counts as answered by the approval just given.
      auto v = guard->judge(act);
      if (v.kind == guard::Verdict::Deny) return refusal(act, v.reason);
      return std::nullopt;
    }
  }

  auto v = policy_verdict(act);
  switch (v.kind) {
    case guard::Verdict::Allow: return std::nullopt;
    case guard::Verdict::Confirm: return guard_confirm(act, v.reason);
    case guard::Verdict::Deny: return refusal(act, v.reason);
  }
  return std::nullopt;
}

std::optional<std::string> Tools::guard_confirm(const guard::Act& act, const std::string& reason) const {
  std::string question = act.describe() + " — " + reason;
  if (!questions) return refusal(act, "no user to ask");
  auto answer = questions->ask(state, session_id, message_id, question, {"Allow", "Deny"}, "guard");
  if (answer) {
    for (const auto& a : answer->answers)
      if (a == "Allow") return std::nullopt;
  }
  return refusal(act, "not approved");
}

std::string Tools::guard_check(const std::string& act_word, const std::string& target) const {
  if (!guard) return "verdict: allow\nreason: (no guard configured — everything is allowed)";
  std::string word = core::text::ascii_lower(core::text::trim(act_word));
  guard::Act act = guard::Act::run(target);
  if (word == "read" || word == "write") {
    std::filesystem::path p(target);
    if (p.is_relative() && ctx.workdir) p = *ctx.workdir / p;
    act = word == "read" ? guard::Act::read(p.string()) : guard::Act::write(p.string());
  }
  auto v = policy_verdict(act);
  switch (v.kind) {
    case guard::Verdict::Allow: return "verdict: allow";
    case guard::Verdict::Confirm: return "verdict: confirm\nreason: " + v.reason;
    case guard::Verdict::Deny: return "verdict: deny\nreason: " + v.reason;
  }
  return "verdict: allow";
}

std::string Tools::guard_mask(const std::string& text) const {
  return guard ? guard->mask(text) : guard::redact_process_secrets(text);
}

}  // namespace tools
