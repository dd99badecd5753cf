// Persisting a step into the stored assistant message: parts merged without losing any,
// content, usage with cost and the session total, provider-run blocks, interrupted steps.
#include "agent/parts.hpp"
#include "runner_fixture.hpp"

namespace runner_test {
namespace {

using agent::runner::merge_parts;

Json part(std::string type, Json id, std::string text) {
  Json p = Json::object();
  p["type"] = type;
  if (!id.is_null()) p["id"] = id;
  p["text"] = text;
  return p;
}

TEST(MergeParts, EveryPartOfAStepSurvivesAndUpdatesReplaceInPlace) {
  std::vector<Json> stored{part("text", "text-1", "old"), part("reasoning", "reasoning-1", "r")};
  // Two diffs of one step share their id ("diff-2"); a later write updates text-1.
  Json d1{{"type", "file_diff"}, {"id", "diff-2"}, {"path", "a.txt"}};
  Json d2{{"type", "file_diff"}, {"id", "diff-2"}, {"path", "b.txt"}};
  auto merged = merge_parts(stored, {part("text", "text-1", "new"), d1, d2, part("text", nullptr, "loose")});
  ASSERT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged[0]["text"], "new");
  EXPECT_EQ(merged[1]["text"], "r");
  EXPECT_EQ(merged[2]["path"], "a.txt");
  EXPECT_EQ(merged[3]["path"], "b.txt");
  EXPECT_EQ(merged[4]["text"], "loose");
  // Persisting the same step again changes nothing (only parts without an id repeat).
  auto again = merge_parts(merged, {part("text", "text-1", "new"), d1, d2});
  EXPECT_EQ(again, merged);
  // Same id, another type: a different part.
  auto typed = merge_parts(merged, {part("reasoning", "text-1", "x")});
  EXPECT_EQ(typed.size(), 6u);
}

TEST_F(RunnerTest, PersistPartsStoresEveryDiffAndAnnouncesKnownKinds) {
  auto run = make_run();
  std::vector<Json> diffs{Json{{"type", "file_diff"}, {"path", "a.txt"}, {"diff", "+a"}},
                          Json{{"type", "file_diff"}, {"path", "b.txt"}, {"diff", "+b"}}};
  auto parts = agent::parts::step_to_parts("write_file('a.txt','a')\nwrite_file('b.txt','b')", "ok", false, 2,
                                           std::string("think"), std::string("Writing two files."), std::nullopt,
                                           &diffs, "build");
  parts.push_back(Json{{"type", "custom_marker"}, {"id", "m-2"}});
  run->persist_parts("Writing two files.", parts);
  auto msg = stored();
  EXPECT_EQ(msg.content, "Writing two files.");
  std::vector<std::string> paths;
  for (auto& p : msg.parts)
    if (p["type"] == "file_diff") paths.push_back(p["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  for (auto& p : msg.parts) EXPECT_EQ(p["agent"], "build");
  auto evs = all_events();
  EXPECT_EQ(parts_of(evs, "file_diff").size(), 2u);
  EXPECT_TRUE(parts_of(evs, "custom_marker").empty());  // stored, not announced
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().type, "message.updated");
  EXPECT_EQ(evs.back().properties["content"], "Writing two files.");

  // An empty content clears the text and sends no update.
  seen.clear();
  run->persist_parts("", {});
  EXPECT_EQ(stored().content, "");
  for (auto& e : all_events()) EXPECT_NE(e.type, "message.updated");
}

TEST_F(RunnerTest, UsageIsPricedAndTheSessionCostIsTheSumOfItsMessages) {
  auto run = make_run();
  app->sessions.lock()->update_message(sid, user_id, {{"cost", 0.25}});
  // The default model entry: prices 2, 8, 0.5, 2 per million; cache larger than the input
  // leaves an uncached input of 0.
  llm::LlmUsage u{.input = 1000, .output = 100000, .reasoning = 50000, .cache_read = 800, .cache_write = 400};
  run->persist_message_usage(u);
  auto msg = stored();
  EXPECT_EQ(msg.tokens.input, 1000u);
  EXPECT_EQ(msg.tokens.cache_write, 400u);
  EXPECT_EQ(msg.model_id, "test-model");
  EXPECT_EQ(msg.provider_id, "openai");
  EXPECT_EQ(msg.context_limit, 1000000u);
  // The 50,000 reasoning tokens are part of the 100,000 output tokens and priced with them.
  double expected = 100000 * 8.0 / 1e6 + 0.0 + 800 * 0.5 / 1e6 + 400 * 2.0 / 1e6;
  EXPECT_NEAR(msg.cost, expected, 1e-12);
  auto evs = all_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].type, "session.updated");
  EXPECT_NEAR(evs[0].properties["cost"].get<double>(), expected + 0.25, 1e-12);
}

TEST_F(RunnerTest, ProviderBlocksBecomeAMemoryEntryAndOneLiveToolPart) {
  auto run = make_run();
  run->persist_provider_blocks(
      {Json{{"type", "server_tool_use"}, {"id", "s1"}, {"input", Json{{"query", "weather"}}}},
       Json{{"type", "web_search_tool_result"},
            {"content", Json::array({Json{{"title", "A"}, {"url", "https://a"}}, Json{{"title", "B"}, {"url", ""}}})}}});
  auto mem = run->memory_copy();
  ASSERT_EQ(mem.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<agent::ProviderBlocksStep>(mem[1]));
  auto tools = parts_of(all_events(), "tool");
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_TRUE(tools[0]["id"].get<std::string>().starts_with("tool-provider-"));
  EXPECT_EQ(tools[0]["input"], Json({{"query", "weather"}}));
  EXPECT_EQ(tools[0]["output"], "- A (https://a)\n- B");
  EXPECT_EQ(tools[0]["tool"], "web_search");
  EXPECT_TRUE(stored().parts.empty());  // shown, not stored

  seen.clear();
  run->persist_provider_blocks({Json{{"type", "server_tool_use"}, {"id", "s2"}}});
  auto none = parts_of(all_events(), "tool");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["output"], "null");
  EXPECT_EQ(none[0]["input"], Json::object());
}

TEST_F(RunnerTest, InterruptedStepKeepsProseBeforeTheMarkerAndCleanNarration) {
  auto run = make_run();
  run->persist_interrupted_step("  <tool_call>{\"name\":\"x\"}</tool_call>  ", "  final_answer(\"done\")", {.input = 5}, 4);
  EXPECT_TRUE(stored().parts.empty());  // nothing worth keeping: no write, no usage
  EXPECT_EQ(stored().tokens.input, 0u);

  run->persist_interrupted_step("Half an answer", "I weighed it. final_answer(\"secret\")", {.input = 7}, 4);
  auto msg = stored();
  ASSERT_EQ(msg.parts.size(), 2u);
  EXPECT_EQ(msg.parts[0], Json::parse(R"({"type":"reasoning","id":"reasoning-4","text":"I weighed it.","agent":"build"})"));
  EXPECT_EQ(msg.parts[1]["id"], "text-4");
  EXPECT_EQ(msg.content, "Half an answer");
  EXPECT_EQ(msg.tokens.input, 7u);
}

}  // namespace
}  // namespace runner_test
