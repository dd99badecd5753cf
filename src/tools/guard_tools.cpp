// The gate in front of every workspace tool, the user confirmation it asks for, and the
// guard_check and guard_mask tools.
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "guard/places.hpp"
#include "tools/tools.hpp"

namespace tools {

std::string guard_refusal(const guard::Act& act, const std::string& why) {
  std::string out(guard::kRefused);
  out += ' ';
  out += act.describe();
  out += " — ";
  out += why;
  return out;
}

namespace {
std::string refusal(const guard::Act& act, const std::string& why) { return guard_refusal(act, why); }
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

std::optional<std::filesystem::path> Tools::data_dir() const {
  if (state) return state->data_dir();
  return std::nullopt;
}

std::optional<std::string> Tools::guard_gate(const guard::Act& act) const {
  if (!guard) return std::nullopt;
  if (act.kind != guard::ActKind::Run) return gate_path(act.kind, act.target).refusal;
  if (policy == guard::Policy::Allow) return gate_with(act, true, false, {});
  // Every place a command names is judged where it really lies; the data folder's settings
  // and the policy file count as outside even in a workspace that holds them.
  auto outside = places_outside(act.target, true);
  return gate_with(act, true, false, outside.empty() ? std::string() : outside.front().first);
}

std::vector<std::pair<std::string, std::filesystem::path>> Tools::places_outside(const std::string& command,
                                                                                bool first_only) const {
  std::vector<std::pair<std::string, std::filesystem::path>> out;
  if (!ctx.workdir || ctx.workdir->empty()) return out;
  const auto& wd = *ctx.workdir;
  auto reserved = guard::reserved_places(data_dir());
  auto home = guard::home_dir();
  auto words = guard::command_paths(command);
  for (auto& dots : guard::bare_dot_paths(command)) words.push_back(std::move(dots));
  for (auto& word : words) {
    auto resolved = guard::resolve_cmd_token(word, home, wd);
    if (guard::path_within(resolved, wd, wd) && guard::really_within(resolved, wd, wd, reserved)) continue;
    out.emplace_back(std::move(word), guard::real_location(resolved, wd));
    if (first_only) break;
  }
  return out;
}

Tools::Gated Tools::gate_path(guard::ActKind kind, const std::filesystem::path& resolved, bool follow_final) const {
  guard::Act act{kind, resolved.string()};
  if (!guard) return {resolved, std::nullopt};
  if (policy == guard::Policy::Allow) return {resolved, gate_with(act, true, false, {})};
  const auto& wd = ctx.workdir;
  std::filesystem::path real = guard::real_location(resolved, wd);
  auto name = resolved.filename();
  if (!follow_final && !name.empty() && name != "." && name != "..")
    real = guard::real_location(resolved.parent_path(), wd) / name;
  // The place judged is the place opened: when links lead elsewhere, the act is described
  // by where it really goes, and a deny rule on the path as written still counts.
  guard::Act real_act{kind, real.string()};
  bool moved = real != guard::normalize_join(wd, resolved);
  if (moved) {
    auto v = guard->judge(act);
    if (v.kind == guard::Verdict::Deny) return {real, refusal(act, v.reason)};
  }
  auto reserved = guard::reserved_places(data_dir());
  bool held = reserved.holds(real);
  bool inside = !held;
  if (inside && wd && !wd->empty())
    inside = guard::path_within(resolved, *wd, *wd) && guard::starts_with_components(real, guard::real_location(*wd));
  return {real, gate_with(moved ? real_act : act, inside, held, {}), true};
}

std::optional<std::string> Tools::gate_with(const guard::Act& act, bool path_inside, bool reserved_place,
                                           const std::string& outside_word) const {
  // Workspace containment: a confirming or denying run stays inside its working folder.
  bool has_wd = ctx.workdir && !ctx.workdir->empty();
  bool contain = policy != guard::Policy::Allow && !guard->has_scope() && has_wd;
  std::optional<std::string> reason;
  if (contain) {
    const auto& wd = *ctx.workdir;
    if (act.kind == guard::ActKind::Run) {
      auto risky = guard->has_no_rules() ? guard::builtin_risky(act.target) : std::nullopt;
      if (risky)
        reason = "it is a risky command — " + *risky;
      else if (!outside_word.empty())
        reason = "it touches " + guard::quoted(outside_word) + " outside this workspace (" + wd.string() + ")";
    } else if (!path_inside) {
      reason = std::string(act.kind == guard::ActKind::Read ? "reading" : "writing") + " " + guard::quoted(act.target) +
               " is outside this workspace (" + wd.string() + ")";
    }
  } else if (policy != guard::Policy::Allow && reserved_place) {
    // A run without a working folder, or a scoped one, still never touches the program's
    // own settings.
    reason = std::string(act.kind == guard::ActKind::Read ? "reading" : "writing") + " " + guard::quoted(act.target) +
             " is outside every workspace (the program's own settings)";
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

  auto v = policy_verdict(act);
  switch (v.kind) {
    case guard::Verdict::Allow: return std::nullopt;
    case guard::Verdict::Confirm: return guard_confirm(act, v.reason);
    case guard::Verdict::Deny: return refusal(act, v.reason);
  }
  return std::nullopt;
}

std::optional<std::string> Tools::guard_confirm(const guard::Act& act, const std::string& reason) const {
  return guard_confirm(act.describe(), reason);
}

std::optional<std::string> Tools::guard_confirm(const std::string& action, const std::string& reason) const {
  auto refused = [&](const char* why) { return std::string(guard::kRefused) + " " + action + " — " + why; };
  if (!questions) return refused("no user to ask");
  auto answer = questions->ask(state, session_id, message_id, action + " — " + reason, {"Allow", "Deny"}, "guard");
  if (answer) {
    for (const auto& a : answer->answers)
      if (a == "Allow") return std::nullopt;
  }
  return refused("not approved");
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
