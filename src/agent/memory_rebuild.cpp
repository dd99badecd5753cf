/*
 * Turns stored messages back into the step entries that a run works from. The newest usable
 * compaction is looked up first, since it decides the opening summary, the first message to replay
 * and the step numbers to leave out. User messages then become tasks, and assistant messages are
 * regrouped into steps by the number in their part ids. Rebuilt steps are numbered afresh by their
 * place in the memory, so stored step numbers serve for grouping and filtering only.
 */
#include "agent/memory_rebuild.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "agent/parts.hpp"
#include "core/unicode.hpp"

namespace agent::memory_rebuild {
namespace {

using core::json::Json;

// Collects the parts of one step number within one assistant message. tool_calls and tool_outputs
// grow in pairs; the other texts keep the last value written.
struct StepAcc {
  std::string text;
  std::string reasoning;
  std::vector<llm::ToolCallRef> tool_calls;
  std::vector<std::string> tool_outputs;
  std::string code;
  std::string output;
  bool has_code_result = false;
  bool seen = false;
};

std::string str_or_empty(const Json& o, const char* key) { return core::json::get_string(o, key).value_or(""); }

struct Compaction {
  std::string summary;
  size_t start = 0;
  std::set<uint64_t> summarized;
};

std::optional<Compaction> find_compaction(const std::vector<models::Message>& messages) {
  // Both loops run backwards, so the newest compaction with a non-blank summary wins and older
  // ones are ignored.
  for (size_t m = messages.size(); m-- > 0;) {
    const auto& parts = messages[m].parts;
    for (size_t p = parts.size(); p-- > 0;) {
      if (core::json::get_string(parts[p], "type") != std::optional<std::string>("compaction")) continue;
      std::string summary(core::text::trim(str_or_empty(parts[p], "summary")));
      if (summary.empty()) break;  // a blank summary hides this message's older parts too
      // By default replay begins after the message holding the compaction. A tail id that matches
      // a message moves the start there: with the compaction in message 5 and the tail at message
      // 3, replay starts at 3 instead of 6. An unknown id leaves the default.
      Compaction c{summary, m + 1, {}};
      if (auto tail = core::json::get_string(parts[p], "tail_start_id"); tail && !tail->empty()) {
        for (size_t i = 0; i < messages.size(); ++i)
          if (messages[i].id == *tail) { c.start = i; break; }
      }
      if (const Json* steps = core::json::get(parts[p], "summarized_steps"); steps && steps->is_array())
        for (const auto& s : *steps)
          if (s.is_number_unsigned()) c.summarized.insert(s.get<uint64_t>());
      return c;
    }
  }
  return std::nullopt;
}

void append(std::vector<MemoryStep>& out, MemoryStep step) {
  // The number is the entry's position in the whole memory, counting summaries and tasks too:
  // after one summary and one task, the next step is number 3.
  size_t n = out.size() + 1;
  std::visit([n](auto& s) {
    if constexpr (requires { s.step_number; }) s.step_number = n;
  }, step);
  out.push_back(std::move(step));
}

void add_assistant(std::vector<MemoryStep>& out, const models::Message& msg, const std::set<uint64_t>& summarized) {
  std::vector<const Json*> parts;
  for (const auto& p : msg.parts) {
    auto step = part_step_number(str_or_empty(p, "id"));
    // Parts whose id carries no step number are kept, since they cannot be matched against the
    // summarized steps.
    if (!summarized.empty() && step && summarized.count(*step)) continue;
    parts.push_back(&p);
  }
  // An ordered map, so steps come out by ascending number whatever the order of the parts.
  std::map<size_t, StepAcc> acc;
  for (const Json* pp : parts) {
    const Json& p = *pp;
    auto step = part_step_number(str_or_empty(p, "id"));
    if (!step) continue;
    StepAcc& a = acc[*step];
    a.seen = true;
    std::string type = str_or_empty(p, "type");
    if (type == "tool_result") {
      a.has_code_result = true;
      if (auto s = core::json::get_string(p, "code")) a.code = *s;
      if (auto s = core::json::get_string(p, "output")) a.output = *s;
    } else if (type == "reasoning") {
      if (auto s = core::json::get_string(p, "text")) a.reasoning = *s;
    } else if (type == "text") {
      if (auto s = core::json::get_string(p, "text")) a.text = *s;
    } else if (type == "tool") {
      const Json* input = core::json::get(p, "input");
      std::string args = input ? core::json::dump_compact(*input) : "{}";
      a.tool_calls.push_back(llm::ToolCallRef::make(str_or_empty(p, "id"), str_or_empty(p, "name"), args));
      // Pushed even when the output is missing, as an empty text, because results[i] must answer
      // tool_calls[i].
      a.tool_outputs.push_back(str_or_empty(p, "output"));
    }
  }
  size_t before = out.size();
  for (auto& [n, a] : acc) {
    if (!a.seen) continue;
    // Tool calls take precedence over a code result in the same step. A step with text alone
    // counts as a final answer, and one with just reasoning adds nothing.
    if (!a.tool_calls.empty()) {
      ToolCallsStep t;
      t.model_output = a.text;
      t.tool_calls = std::move(a.tool_calls);
      t.results = std::move(a.tool_outputs);
      t.reasoning = a.reasoning;
      append(out, std::move(t));
    } else if (a.has_code_result) {
      ActionStep s;
      s.model_output = a.text;
      s.code = a.code;
      s.observation = a.output;
      s.reasoning = a.reasoning;
      append(out, std::move(s));
    } else if (!core::text::is_blank(a.text)) {
      ActionStep s;
      s.model_output = a.text;
      s.reasoning = a.reasoning;
      s.is_final_answer = true;
      append(out, std::move(s));
    }
  }
  // Fallback for a message whose parts gave no step: its plain content becomes a final answer,
  // with the non-blank reasoning parts joined by blank lines.
  if (out.size() == before && !msg.content.empty()) {
    ActionStep s;
    s.model_output = msg.content;
    std::string reasoning;
    for (const Json* pp : parts) {
      if (str_or_empty(*pp, "type") != "reasoning") continue;
      const std::string text = str_or_empty(*pp, "text");  // the trimmed view points into it
      std::string_view t = core::text::trim(text);
      if (t.empty()) continue;
      if (!reasoning.empty()) reasoning += "\n\n";
      reasoning += t;
    }
    s.reasoning = reasoning;
    s.is_final_answer = true;
    append(out, std::move(s));
  }
}

}  // namespace

std::vector<MemoryStep> restore_memory_from_messages(const std::vector<models::Message>& messages,
                                                     std::optional<size_t> skip) {
  std::vector<MemoryStep> out;
  auto compaction = find_compaction(messages);
  size_t start = 0;
  std::set<uint64_t> summarized;
  if (compaction) {
    out.push_back(SummaryStep{compaction->summary});
    start = compaction->start;
    summarized = compaction->summarized;
  }
  for (size_t i = start; i < messages.size(); ++i) {
    // The index refers to the full message list, so it stays correct when replay starts later than
    // the first message.
    if (skip && *skip == i) continue;
    const auto& msg = messages[i];
    if (msg.role == "user") {
      TaskStep t{msg.content, {}};
      for (const auto& p : msg.parts)
        if (str_or_empty(p, "type") == "image")
          if (auto url = core::json::get_string(p, "dataUrl")) t.images.push_back(*url);
      out.push_back(std::move(t));
    } else if (msg.role == "assistant") {
      add_assistant(out, msg, summarized);
    }
  }
  return out;
}

}  // namespace agent::memory_rebuild
