/*
 * Checks both directions between the steps of a run and the message parts stored for them. A step
 * becomes parts whose ids end in its step number, such as "tool-4", and the rebuild reads that
 * number back to group parts into steps again. The rebuilt memory is what a later run starts from,
 * so the tests fix which stored parts turn into a step, which are dropped, and how a compaction
 * summary replaces older ones. The tagging of parts with agent and tool and the text that asks for
 * a summary are covered as well.
 */
#include <gtest/gtest.h>

#include "agent/memory_rebuild.hpp"
#include "agent/parts.hpp"

using core::json::Json;

namespace {
// Comparing the serialized text instead of the values makes the checks cover the order of keys and
// of parts.
std::string dump(const std::vector<Json>& v) { return core::json::dump_compact(Json(v)); }
}  // namespace

TEST(Parts, StepToParts) {
  // A final step: reasoning then the trimmed answer, nothing else.
  auto final_parts = agent::parts::step_to_parts("final_answer('x')", "out", true, 3, std::string("think"),
                                                 std::nullopt, std::string("  the answer "), nullptr, "build");
  EXPECT_EQ(dump(final_parts),
            R"J([{"type":"reasoning","id":"reasoning-3","text":"think","agent":"build"},{"type":"text","id":"text-3","text":"the answer","agent":"build"}])J");
  // Reasoning that is only a final-answer marker gives no reasoning part.
  EXPECT_TRUE(agent::parts::step_to_parts("", "", true, 1, std::string("final_answer(\"x\")"), std::nullopt,
                                          std::nullopt, nullptr, "build")
                  .empty());
  // A code step: narration, diffs (step id, untagged), then the code result.
  std::vector<Json> diffs{Json::parse(R"J({"type":"file_diff","id":"d1","file":"a"})J"),
                          Json::parse(R"J({"type":"file_diff","id":"d2","file":"b"})J")};
  // The step number 4 replaces the diffs' own ids, so both become "diff-4", and they get no agent.
  // Code and narration are trimmed. The run_bash call in the code selects the "Bash Output" title
  // and the tool name; the plain assignment below gets "Tool Result".
  auto code_parts = agent::parts::step_to_parts(" run_bash('ls') ", "files", false, 4, std::nullopt,
                                                std::string(" I list. "), std::nullopt, &diffs, "plan");
  EXPECT_EQ(dump(code_parts),
            R"J([{"type":"text","id":"text-4","text":"I list.","agent":"plan"},{"type":"file_diff","id":"diff-4","file":"a"},{"type":"file_diff","id":"diff-4","file":"b"},{"type":"tool_result","id":"tool-4","title":"Bash Output","code":"run_bash('ls')","output":"files","agent":"plan","tool":"run_bash"}])J");
  auto other = agent::parts::step_to_parts("x = 1", "", false, 2, std::nullopt, std::nullopt, std::nullopt, nullptr, "a");
  EXPECT_EQ(other[0]["title"], "Tool Result");
  // Blank code yields no part even though there is output.
  EXPECT_TRUE(agent::parts::step_to_parts("  ", "output", false, 2, std::nullopt, std::nullopt, std::nullopt,
                                          nullptr, "a")
                  .empty());
}

// Tagging only fills gaps: an agent or tool already present is kept. A question part takes its
// tool from its kind, where "ask" maps to ask_user, and a value that is not an object comes back
// unchanged.
TEST(Parts, TagPartAndStepNumbers) {
  EXPECT_EQ(agent::tag_part(Json::parse(R"J({"type":"tool","name":"git","agent":"x","tool":"t"})J"), "build"),
            Json::parse(R"J({"type":"tool","name":"git","agent":"x","tool":"t"})J"));
  EXPECT_EQ(agent::tag_part(Json::parse(R"J({"type":"question","kind":"ask"})J"), "b")["tool"], "ask_user");
  EXPECT_EQ(agent::tag_part(Json::parse(R"J({"type":"question","kind":"confirm"})J"), "b")["tool"], "confirm");
  EXPECT_EQ(agent::tag_part(Json::parse("[1]"), "b"), Json::parse("[1]"));
  struct Case {
    const char* id;
    std::optional<size_t> n;
  };
  // The id is read piece by piece between dashes, and the first piece that parses as a number
  // wins, so "tool-12-3" gives 12. A leading plus is accepted and empty pieces are skipped. The
  // 21-digit piece does not fit in size_t, so it is passed over and the 4 after it is used.
  const Case cases[] = {{"tool-12-3", 12}, {"x-+7", 7}, {"a-b", std::nullopt}, {"a--5", 5},
                        {"n-123456789012345678901-4", 4}, {"retry", std::nullopt}, {"+", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(agent::part_step_number(c.id), c.n) << c.id;
}

TEST(Parts, CompactionInstruction) {
  std::string fresh = agent::compaction_instruction(std::nullopt);
  // A blank previous summary counts as none, so the model is not asked to update an empty text.
  EXPECT_EQ(fresh, agent::compaction_instruction(std::string("  \n ")));
  EXPECT_NE(fresh.find("\n\nCreate a new anchored summary from the conversation history.\n\nOutput exactly"),
            std::string::npos);
  EXPECT_TRUE(fresh.ends_with("that context was compacted."));
  std::string upd = agent::compaction_instruction(std::string(" old facts "));
  EXPECT_NE(upd.find("<previous-summary>\nold facts\n</previous-summary>\n\nOutput exactly"), std::string::npos);
}

namespace {
models::Message msg(const char* id, const char* role, const char* content, std::vector<Json> parts = {}) {
  models::Message m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.parts = std::move(parts);
  return m;
}

std::string kinds(const std::vector<agent::MemoryStep>& mem) {
  std::string out;
  for (const auto& s : mem) {
    // Indexed by the variant's alternative number, so these names must stay in the order in which
    // MemoryStep declares its alternatives, and a new alternative needs an entry here.
    static const char* names[] = {"Task", "Action", "ToolCalls", "ProviderBlocks", "Note", "Summary"};
    out += std::string(out.empty() ? "" : ",") + names[s.index()];
  }
  return out;
}
}  // namespace

// Traces one stored reply: part numbers 1, 2 and 4 become an action, a tool-call step and the
// final answer, while number 3 holds only reasoning and gives no step. The native tool part of
// step 2 takes precedence over the tool_result with the same number. The current user message and
// the system message add nothing.
TEST(MemoryRebuild, StepsFromStoredParts) {
  std::vector<models::Message> msgs{
      msg("u1", "user", "first", {Json::parse(R"J({"type":"image","dataUrl":"data:image/png;base64,AA"})J")}),
      msg("a1", "assistant", "whole reply",
          {Json::parse(R"J({"type":"text","id":"text-1","text":"narr"})J"),
           Json::parse(R"J({"type":"tool_result","id":"tool-1","code":"print(1)","output":"1"})J"),
           Json::parse(R"J({"type":"tool","id":"tool-2-0","name":"read_file","output":"body"})J"),
           Json::parse(R"J({"type":"tool_result","id":"tool-2","code":"ignored","output":"x"})J"),
           Json::parse(R"J({"type":"reasoning","id":"reasoning-3","text":"only reasoning"})J"),
           Json::parse(R"J({"type":"text","id":"text-4","text":"final words"})J")}),
      msg("u2", "user", "current"),
      msg("s1", "system", "skipped role"),
  };
  auto mem = agent::memory_rebuild::restore_memory_from_messages(msgs, 2);
  EXPECT_EQ(kinds(mem), "Task,Action,ToolCalls,Action");
  EXPECT_EQ(std::get<agent::TaskStep>(mem[0]).images, std::vector<std::string>{"data:image/png;base64,AA"});
  auto& a = std::get<agent::ActionStep>(mem[1]);
  EXPECT_EQ(a.code, "print(1)");
  // Steps are numbered by their place in the rebuilt memory, not by the stored id: the task comes
  // first, so the part "tool-1" becomes step 2.
  EXPECT_EQ(a.step_number, 2u);
  auto& t = std::get<agent::ToolCallsStep>(mem[2]);
  // The stored tool part has no input, and an empty object stands in so that the arguments are
  // still valid JSON.
  EXPECT_EQ(t.tool_calls[0].arguments, "{}");
  EXPECT_EQ(t.results, std::vector<std::string>{"body"});
  EXPECT_TRUE(std::get<agent::ActionStep>(mem[3]).is_final_answer);
  EXPECT_EQ(std::get<agent::ActionStep>(mem[3]).step_number, 4u);
}

// The summary replaces what comes before a0, the message named by tail_start_id, so u0 disappears.
// Of summarized_steps only the 1 is usable; it removes step 1 of a0 and leaves step 2. A reply
// with no step parts falls back to its content, as a2 does, and the message with a blank
// compaction adds neither a summary nor a step.
TEST(MemoryRebuild, CompactionAndFallbacks) {
  std::vector<models::Message> msgs{
      msg("u0", "user", "old"),
      msg("a0", "assistant", "", {Json::parse(R"J({"type":"text","id":"text-1","text":"old step"})J"),
                                  Json::parse(R"J({"type":"text","id":"text-2","text":"kept step"})J")}),
      msg("a1", "assistant", "", {Json::parse(R"J({"type":"compaction","summary":"  sum  ","tail_start_id":"a0","summarized_steps":[1,"x",-2]})J")}),
      msg("a2", "assistant", "plain content", {Json::parse(R"J({"type":"reasoning","text":"why"})J")}),
      msg("a3", "assistant", "", {Json::parse(R"J({"type":"compaction","summary":"   "})J"),
                                  Json::parse(R"J({"type":"text","id":"text-1","text":"summarized elsewhere"})J")}),
  };
  auto mem = agent::memory_rebuild::restore_memory_from_messages(msgs, std::nullopt);
  // Must stop the test on a mismatch, since the std::get calls below index into mem and throw on
  // the wrong alternative.
  ASSERT_EQ(kinds(mem), "Summary,Action,Action");
  EXPECT_EQ(std::get<agent::SummaryStep>(mem[0]).text, "sum");
  EXPECT_EQ(std::get<agent::ActionStep>(mem[1]).model_output, "kept step");  // step 1 was summarized
  auto& fallback = std::get<agent::ActionStep>(mem[2]);
  EXPECT_EQ(fallback.model_output, "plain content");
  EXPECT_EQ(fallback.reasoning, "why");
  EXPECT_EQ(fallback.step_number, 3u);
  EXPECT_TRUE(agent::memory_rebuild::restore_memory_from_messages({}, std::nullopt).empty());
}
