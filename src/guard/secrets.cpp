// Secret handling of the guard: values that the policy's secret rules find leave tool output
// as placeholders and come back when the model uses the placeholders in a command or a file.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"

namespace guard {
namespace {

constexpr size_t kMaxHeldValue = 8192;
constexpr size_t kMaxHeld = 512;
// Each of the two marks takes more than one byte in UTF-8, so the scans below step by size() and
// never by one.
constexpr std::string_view kOpen = "«";
constexpr std::string_view kClose = "»";

// Rewrites every match of a rule through `replacement(matched text)`.
template <class F>
std::string apply_rule(const SecretRule& rule, std::string text, F&& replacement) {
  // The search comes before the call to replacement, so a literal that does not occur in the text
  // gets no placeholder and uses up no entry of the table. Every occurrence is the same text, so
  // one call serves them all.
  if (rule.literal) {
    if (rule.literal->empty() || text.find(*rule.literal) == std::string::npos) return text;
    core::text::replace_all(text, *rule.literal, replacement(*rule.literal));
    return text;
  }
  if (!rule.pattern) return text;
  auto matches = rule.pattern->find_all(text);
  if (matches.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  // The offsets refer to the unchanged text, which is why the result is built in a second string.
  // Replacements are not searched again by the same rule, but the next rule does see them.
  for (auto [off, len] : matches) {
    out.append(text, last, off - last);
    out += replacement(std::string_view(text).substr(off, len));
    last = off + len;
  }
  out.append(text, last, std::string::npos);
  return out;
}

// Twelve random decimal digits, the first not zero. Placeholders carry them instead of a
// running count so that one run (or one company) cannot guess another's placeholders and
// have the guard put a foreign secret into its command.
std::string random_token() {
  // The remainder lies between 0 and 899999999999, so the sum lies between 100000000000 and
  // 999999999999 and has twelve digits without padding.
  std::string digits = std::to_string(100000000000ULL + core::random_u64() % 900000000000ULL);
  return digits;
}

std::mutex g_process_secrets_mu;
// Built on first use, so a registration that runs during static initialization finds the list
// ready. Callers hold g_process_secrets_mu for as long as they use the reference.
std::vector<std::string>& process_secrets() {
  static std::vector<std::string> values;
  return values;
}

}  // namespace

void add_process_secret(std::string value) {
  if (value.empty()) return;
  std::lock_guard g(g_process_secrets_mu);
  auto& all = process_secrets();
  if (std::find(all.begin(), all.end(), value) == all.end()) all.push_back(std::move(value));
}

std::string redact_process_secrets(std::string text) {
  std::lock_guard g(g_process_secrets_mu);
  for (const auto& v : process_secrets()) core::text::replace_all(text, v, kRedacted);
  return text;
}

// One lock covers the lookup and the insertion, so two threads that meet the same value get the
// same placeholder. A value found by a second rule keeps the placeholder, and thus the name, that
// it got first. Values that are too long, and new ones once the table is full, become kRedacted,
// which restore cannot turn back.
std::string Guard::placeholder_for(const std::string& name, std::string_view value) const {
  if (value.size() > kMaxHeldValue) return std::string(kRedacted);
  std::lock_guard lock(held_->mu);
  for (const auto& h : held_->entries)
    if (h.value == value) return h.placeholder;
  if (held_->entries.size() >= kMaxHeld) return std::string(kRedacted);
  std::string ph;
  bool taken = true;
  while (taken) {
    ph = std::string(kOpen) + name + "-" + random_token() + std::string(kClose);
    taken = false;
    for (const auto& h : held_->entries) taken = taken || h.placeholder == ph;
  }
  held_->entries.push_back(Held{std::string(value), name, ph});
  return ph;
}

std::string Guard::hide(std::string_view text) const {
  std::string out = redact_process_secrets(std::string(text));
  for (const auto& rule : secrets_) {
    if (rule.scope == SecretScope::Terminal) continue;
    out = apply_rule(rule, std::move(out), [&](std::string_view v) { return placeholder_for(rule.name, v); });
  }
  return out;
}

std::string Guard::mask(std::string_view text) const {
  std::string out = redact_process_secrets(std::string(text));
  for (const auto& rule : secrets_) {
    if (rule.scope == SecretScope::Ai) continue;
    out = apply_rule(rule, std::move(out), [](std::string_view) { return std::string(kRedacted); });
  }
  return out;
}

std::vector<Held> Guard::held() const {
  std::lock_guard lock(held_->mu);
  return held_->entries;
}

core::Result<std::string> Guard::restore(std::string_view text) const {
  std::string out(text);
  if (out.find(kOpen) == std::string::npos) return out;
  {
    std::lock_guard lock(held_->mu);
    // A held value can itself contain a placeholder, because a later rule may match text that an
    // earlier one has rewritten. If B's value contains A's placeholder, the first pass may put B
    // back and the second A. The limit of eight ends the loop even if values refer to each other.
    for (int pass = 0; pass < 8; ++pass) {
      bool replaced = false;
      for (const auto& h : held_->entries) {
        if (out.find(h.placeholder) == std::string::npos) continue;
        core::text::replace_all(out, h.placeholder, h.value);
        replaced = true;
      }
      if (!replaced) break;
    }
  }
  size_t pos = 0;
  // Whatever still looks like a placeholder is examined here. The last dash splits it, so a rule
  // name may contain dashes: «db-main-123» gives the name db-main and the digits 123. Only digits
  // after the name of one of this guard's rules cause an error; other text in these quotation
  // marks passes unchanged.
  while ((pos = out.find(kOpen, pos)) != std::string::npos) {
    size_t inner = pos + kOpen.size();
    size_t close = out.find(kClose, inner);
    if (close == std::string::npos) break;
    std::string_view body = std::string_view(out).substr(inner, close - inner);
    size_t dash = body.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < body.size()) {
      bool digits = true;
      for (char c : body.substr(dash + 1)) digits = digits && c >= '0' && c <= '9';
      std::string_view name = body.substr(0, dash);
      bool known = false;
      for (const auto& r : secrets_) known = known || r.name == name;
      if (digits && known)
        return core::fail(out.substr(pos, close + kClose.size() - pos) +
                          " is a secret placeholder from another run — nothing here knows what it stood for, "
                          "so re-run the step that read it");
    }
    pos = close + kClose.size();
  }
  return out;
}

core::Result<std::string> Guard::ready_command(std::string_view command) const {
  auto restored = restore(command);
  if (!restored) return std::move(restored).error();
  if (*restored == command) return std::move(*restored);
  // Confirm counts as a refusal here just like Deny, since only Allow lets the restored command
  // through. A command in which nothing was put back has already returned above and is not judged
  // here.
  if (judge(Act::run(*restored)).kind != Verdict::Allow) {
    // The verdict's reason is left out: it could quote the secret.
    std::string msg(kRefused);
    msg += ' ';
    msg += Act::run(std::string(command)).describe();
    msg += " — with its secrets put back it is a different command, and that one is not allowed";
    return core::fail(std::move(msg));
  }
  return std::move(*restored);
}

}  // namespace guard
