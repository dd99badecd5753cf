// Proposals built from corrections (with the text that applying them writes), the slug of
// rule and skill names, and the durable-rules block that every system prompt carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wisdom/records.hpp"

namespace wisdom {

// The pending proposal of a correction; its kind follows the category ("memory", "skill",
// anything else "rule") and its artifact is that kind's template.
Proposal build_proposal(const Correction& correction);

// A proposal for a lesson that arrives already formed (the retrospective, the lesson tool),
// with one evidence entry carrying `excerpt`.
Proposal build_direct_proposal(const std::string& category, const std::string& intent,
                               const std::optional<std::string>& trigger, const std::string& excerpt,
                               const std::string& source, const std::optional<std::string>& staff);

// A file or folder name made of the text's letters and digits (ASCII capitals lowered) with
// one "-" for every run of other characters; "wisdom-rule" when nothing is left; at most 80
// characters and 200 bytes.
std::string slugify(std::string_view text);

// data_dir/ai/rules: one Markdown file per durable rule, for every company.
std::filesystem::path rules_dir(const std::filesystem::path& data_dir);

// The durable-rules block for the agent `agent` ("main" for the main assistant), built from
// the rule files afresh on every call; empty when no rule applies. It starts with two line
// feeds so that it can be appended to a prompt.
std::string rules_system_hint(const std::filesystem::path& data_dir, std::string_view agent);

inline constexpr std::string_view kRulesHeader = "=== DURABLE RULES (from your corrections \u2014 always follow) ===";

}  // namespace wisdom
