/*
 * Builds the stored part records of an agent step, labels them with agent and tool, and writes the
 * compaction prompt. step_to_parts puts the step number at the end of each id and part_step_number
 * reads it back, so the two must keep agreeing on the dash-separated form. Records made here pass
 * through tag_part, while diffs handed in by the caller only get their id set.
 */
#include "agent/parts.hpp"

#include "agent/args.hpp"
#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"

namespace agent {

// Fills in labels without overwriting: an existing "agent" or "tool" stays, so tagging a record
// twice changes nothing. A value that is not an object comes back untouched.
Json tag_part(Json record, std::string_view agent_name) {
  if (!record.is_object()) return record;
  if (!record.contains("agent")) record["agent"] = std::string(agent_name);
  if (record.contains("tool")) return record;
  auto type = core::json::get_string(record, "type");
  if (!type) return record;
  if (*type == "tool") {
    if (auto name = core::json::get_string(record, "name")) record["tool"] = *name;
  } else if (*type == "question") {
    // The kind itself serves as the tool name, except "ask", which becomes "ask_user".
    if (auto kind = core::json::get_string(record, "kind")) record["tool"] = *kind == "ask" ? "ask_user" : *kind;
  } else if (*type == "tool_result") {
    if (auto code = core::json::get_string(record, "code"))
      if (auto tool = args::detect_tool(*code)) record["tool"] = *tool;
  }
  return record;
}

// Returns the first dash-separated piece made of digits, with one leading plus allowed: "tool-12"
// gives 12, "reasoning-3-1" gives 3, and "text-a" gives nothing.
std::optional<size_t> part_step_number(std::string_view id) {
  size_t start = 0;
  while (start <= id.size()) {
    size_t dash = id.find('-', start);
    std::string_view comp = id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    std::string_view digits = comp;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      unsigned long long v = 0;
      bool overflow = false;
      for (char c : digits) {
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. A piece that is
        // too large is passed over and the search goes on with the next one.
        if (v > (~0ULL - d) / 10) { overflow = true; break; }
        v = v * 10 + d;
      }
      if (!overflow) return static_cast<size_t>(v);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return std::nullopt;
}

std::string compaction_instruction(const std::optional<std::string>& previous_summary) {
  std::string text =
      "You are an anchored context summarization assistant for coding sessions.\n\n"
      "Summarize only the conversation history above. The newest turns may be kept verbatim outside your summary, "
      "so focus on the older context that still matters for continuing the work. Respond in the same language as "
      "the conversation.\n\n";
  // A blank previous summary counts as none, so the prompt asks for a new summary instead of an
  // update. The view points into the caller's string, which outlives its use here.
  std::string_view prev = previous_summary ? core::text::trim(*previous_summary) : std::string_view();
  if (!prev.empty()) {
    text += "Update the anchored summary below using the conversation history above.\n"
            "Preserve still-true details, remove stale details, and merge in the new facts.\n"
            "<previous-summary>\n" + std::string(prev) + "\n</previous-summary>";
  } else {
    text += "Create a new anchored summary from the conversation history.";
  }
  text +=
      "\n\n"
      "Output exactly the Markdown structure shown inside <template> and keep the section order unchanged. Do not "
      "include the <template> tags in your response.\n"
      "<template>\n"
      "## Objective\n"
      "- [one or two brief sentences describing what the user is trying to accomplish]\n"
      "\n"
      "## Important Details\n"
      "- [constraints/preferences, decisions and why, important facts/assumptions, exact context needed to continue, or \"(none)\"]\n"
      "\n"
      "## Work State\n"
      "### Completed\n"
      "- [finished work, verified facts, or changes made; otherwise \"(none)\"]\n"
      "\n"
      "### Active\n"
      "- [current work, partial changes, or investigation state; otherwise \"(none)\"]\n"
      "\n"
      "### Blocked\n"
      "- [blockers, failing commands, or unknowns; otherwise \"(none)\"]\n"
      "\n"
      "## Next Move\n"
      "1. [immediate concrete action, or \"(none)\"]\n"
      "2. [next action if known, or \"(none)\"]\n"
      "\n"
      "## Relevant Files\n"
      "- [file or directory path: why it matters, or \"(none)\"]\n"
      "</template>\n"
      "\n"
      "Rules:\n"
      "- Keep every section, even when empty.\n"
      "- Use terse bullets, not prose paragraphs.\n"
      "- Preserve exact file paths, symbols, commands, error strings, URLs, and identifiers when known.\n"
      "- Do not mention the summary process or that context was compacted.";
  return text;
}

}  // namespace agent

namespace agent::parts {
namespace {

Json record(const char* type, std::string id) {
  Json r = Json::object();
  r["type"] = type;
  r["id"] = std::move(id);
  return r;
}

}  // namespace

// Parts come out in a fixed order: narration, reasoning, then either the final answer or the diffs
// and the tool result. Step 4 of a code action can give "text-4", "reasoning-4", "diff-4" and
// "tool-4".
std::vector<Json> step_to_parts(std::string_view code, std::string_view output, bool is_final, size_t step,
                                const std::optional<std::string>& reasoning,
                                const std::optional<std::string>& narration,
                                const std::optional<std::string>& final_answer, const std::vector<Json>* diffs,
                                std::string_view agent_name) {
  std::vector<Json> out;
  std::string n = std::to_string(step);
  // Narration is left out of a final step because the final answer takes the same "text-" id.
  if (!is_final && narration) {
    std::string_view t = core::text::trim(*narration);
    if (!t.empty()) {
      Json r = record("text", "text-" + n);
      r["text"] = std::string(t);
      out.push_back(tag_part(std::move(r), agent_name));
    }
  }
  if (reasoning && !core::text::is_blank(*reasoning)) {
    // Keeps the reasoning that precedes a final-answer marker; if nothing but white space precedes
    // it, no reasoning part is made.
    auto split = streaming::split_final_answer_marker(*reasoning);
    std::string_view t = core::text::trim(split.before);
    if (!t.empty()) {
      Json r = record("reasoning", "reasoning-" + n);
      r["text"] = std::string(t);
      out.push_back(tag_part(std::move(r), agent_name));
    }
  }
  if (is_final) {
    if (final_answer) {
      std::string_view t = core::text::trim(*final_answer);
      if (!t.empty()) {
        Json r = record("text", "text-" + n);
        r["text"] = std::string(t);
        out.push_back(tag_part(std::move(r), agent_name));
      }
    }
    // A final step ends here, so any code, output or diffs passed along with it are not recorded.
    return out;
  }
  if (diffs) {
    // Iterates by copy, so setting the id does not change the caller's diffs.
    for (Json d : *diffs) {
      if (d.is_object()) d["id"] = "diff-" + n;
      out.push_back(std::move(d));
    }
  }
  std::string_view c = core::text::trim(code);
  // Without code there is no tool result, and the output is dropped with it. When there is code,
  // the output is stored untrimmed.
  if (!c.empty()) {
    Json r = record("tool_result", "tool-" + n);
    // The title depends on a plain text search, so "run_bash(" inside a comment or string of the
    // code also selects "Bash Output".
    r["title"] = c.find("run_bash(") != std::string_view::npos ? "Bash Output" : "Tool Result";
    r["code"] = std::string(c);
    r["output"] = std::string(output);
    out.push_back(tag_part(std::move(r), agent_name));
  }
  return out;
}

}  // namespace agent::parts
