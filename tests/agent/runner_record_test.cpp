// The run record and its helpers: construction, company, model settings, the frozen tool
// list, the step messages, the effort memory and the prompt-cache log.
#include <fstream>

#include "runner_fixture.hpp"
#include "tools/diff_box.hpp"

namespace runner_test {
namespace {

// Reads the file to its end through stream buffer iterators, so line breaks and spaces are kept. A
// file that can't be opened gives an empty string rather than an error, so a test that depends on
// the file being there has to check that itself.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RunnerTest, ConstructionCompanyAndModelSettings) {
  auto run = make_run({agent::TaskStep{"a", {}}, agent::NoteStep{"n"}, agent::SummaryStep{"s"}});
  EXPECT_EQ(run->resumed_steps, 3u);
  EXPECT_EQ(run->memory_copy().size(), 3u);
  EXPECT_EQ(run->run_company(), "default");
  auto c = context();
  // An empty channel id and a working directory that was never created give the run nothing to
  // take a company from, and it still answers "default".
  c.config.channel_id = "";
  c.config.working_dir = dir() / "nowhere";
  EXPECT_EQ(make_run(c)->run_company(), "default");

  // No provider id: no effort format whatever the store holds.
  auto cfg = run->llm_config();
  EXPECT_EQ(cfg.provider, "openai");
  EXPECT_EQ(cfg.model, "test-model");
  EXPECT_FALSE(cfg.prompt_cache);
  EXPECT_EQ(cfg.effort_format, std::nullopt);
  auto c2 = context();
  // add_provider writes the new provider id into c2, so it has to run before make_run copies the
  // context. It takes the provider store's lock itself and has released it by the time it returns,
  // which lets the block below lock the store again.
  std::string pid = add_provider(c2);
  {
    auto store = app->providers.lock();
    (void)store->set_model_effort_format(pid, "test-model", "reasoning.effort");
    (void)store->set_model_tools(pid, "test-model", {"TTS", "ocr"});
  }
  auto with_store = make_run(c2);
  EXPECT_EQ(with_store->llm_config().effort_format, "reasoning.effort");
  // Speech tools of the model join the frozen list, which does not change afterwards.
  auto tools = with_store->frozen_tools(false);
  auto names = [](const std::vector<llm::ToolDef>& t) {
    std::vector<std::string> n;
    for (auto& d : t) n.push_back(d.name);
    return n;
  };
  auto n = names(tools);
  EXPECT_NE(std::find(n.begin(), n.end(), "text_to_speech"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "ocr_image"), n.end());
  // The flag differs from the first call, yet the names must match in content and order, because
  // the first call on a run fixes its list.
  EXPECT_EQ(names(with_store->frozen_tools(true)), n);
}

TEST_F(RunnerTest, PluginToolsNamedMobileNeedAConnectedDevice) {
  auto c = context();
  // The hook captures this by reference, so flipping it later also reaches the copies of the
  // context held by runs. It must outlive every run that may call the hook.
  bool mobile = false;
  c.services.hooks.plugin_tool_defs = [] {
    return std::vector<std::pair<std::string, llm::ToolDef>>{
        {"phone", llm::ToolDef{"mobile_add_contact", "add", Json::object()}},
        {"phone", llm::ToolDef{"mobile", "short", Json::object()}}};
  };
  c.services.hooks.mobile_connected = [&] { return mobile; };
  auto count = [](const std::vector<llm::ToolDef>& t, const std::string& name) {
    return std::count_if(t.begin(), t.end(), [&](auto& d) { return d.name == name; });
  };
  auto without = make_run(c)->frozen_tools(false);
  EXPECT_EQ(count(without, "mobile_add_contact"), 0);
  // The bare name "mobile" is kept with no device connected, so the filter can't simply drop names
  // that begin with "mobile"; "mobile_add_contact" is the kind it holds back.
  EXPECT_EQ(count(without, "mobile"), 1);
  mobile = true;
  // A new run is needed here, since a run keeps the tool list it first built and would go on
  // leaving the tool out after the device connects.
  EXPECT_EQ(count(make_run(c)->frozen_tools(false), "mobile_add_contact"), 1);
}

TEST_F(RunnerTest, StepMessagesReplayEveryKind) {
  auto run = make_run();
  std::vector<llm::ToolCallRef> calls{llm::ToolCallRef::make("c1", "read_file", "{}"),
                                      llm::ToolCallRef::make("c2", "list_dir", "{}"),
                                      llm::ToolCallRef::make("c3", "grep", "{}")};
  // The first ActionStep has no text at all and the ProviderBlocksStep has no blocks, so neither
  // adds a message. The ToolCallsStep has three calls but two results, and a screenshot that needs
  // a message of its own.
  std::vector<agent::MemoryStep> steps{
      agent::TaskStep{"t", {"img1"}},
      agent::ActionStep{"", "", "", "", {}, 1, false},                 // nothing
      agent::ActionStep{"", "", "", " weighing it ", {}, 1, false},    // reasoning only: the model's own turn
      agent::ActionStep{"", "x=1", "1", "", {}, 2, false},             // observation only
      agent::ActionStep{"answer", "final_answer('a')", "a", "  ", {}, 3, true},  // final: assistant only
      agent::ToolCallsStep{"", calls, {"r1", "r2"}, " why ", {"shot"}, 4},
      agent::ProviderBlocksStep{{}, 5},
      agent::NoteStep{"note"},
      agent::SummaryStep{"sum"},
  };
  auto msgs = run->build_messages_parts(steps, {});
  std::vector<std::string> roles;
  for (auto& m : msgs) roles.push_back(m.role);
  // By index: 0 system, 1 task, 2 reasoning-only turn, 3 observation, 4 final answer, 5 tool
  // calls, 6 and 7 the results r1 and r2, 8 screenshot, 9 note, 10 summary, 11 the context
  // message. The checks below rely on these positions, so a step added above shifts them.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user", "assistant", "assistant", "tool",
                                             "tool", "user", "user", "user", "user"}));
  EXPECT_EQ(msgs[1].images, std::vector<std::string>{"img1"});
  EXPECT_EQ(msgs[2].content, "");
  // Reasoning is replayed with its outer spaces intact; blankness decides whether it is sent, but
  // what is sent isn't trimmed.
  EXPECT_EQ(msgs[2].reasoning, " weighing it ");
  EXPECT_EQ(msgs[3].content, "Observation:\n1");
  EXPECT_EQ(msgs[4].reasoning, std::nullopt);  // blank reasoning is not sent
  EXPECT_EQ(msgs[5].content, "");
  EXPECT_EQ(msgs[5].reasoning, " why ");
  EXPECT_EQ(msgs[5].tool_calls->size(), 3u);
  // Results are matched to calls by position, so the second tool message carries the id of the
  // second call.
  EXPECT_EQ(msgs[7].tool_call_id, "c2");
  EXPECT_TRUE(msgs[8].content.starts_with("[Screenshot(s) returned by the tool calls above are attached"));
  EXPECT_EQ(msgs[10].content, "[Previous conversation summary — keep this context]:\nsum");
  EXPECT_TRUE(msgs.back().content.starts_with("\nCURRENT DATE AND TIME"));
  // An empty replay: the system message and the context message.
  EXPECT_EQ(run->build_messages_parts({}, {}).size(), 2u);
}

TEST_F(RunnerTest, RecallAndPersonaGoIntoTheContextMessageOnly) {
  auto c = context();
  c.config.memory = true;
  std::string searched;
  size_t limit = 0;
  // The hook records the query and limit by reference, so the test can tell both what was searched
  // and whether a search took place.
  c.services.hooks.memory_search = [&](const std::optional<std::string>&, const std::optional<std::string>&,
                                       const std::string& q, size_t l) {
    searched = q;
    limit = l;
    return std::vector<agent::runner::RecallHit>{{"fact", "likes tea", 0.9f}, {"fact", "too weak", 0.01f},
                                                  {"pref", "short answers", 0.5f}};
  };
  c.services.hooks.persona_hint = [](const std::string&) { return std::string("\n=== USER PROFILE ===\nX"); };
  c.services.hooks.wisdom_rules_hint = [](const std::string& agent) { return "\n=== RULES for " + agent + " ==="; };
  c.services.hooks.mcp_tool_defs = [] {
    return std::vector<llm::ToolDef>{llm::ToolDef{"srv__lookup", "Look things up", Json::object()}};
  };
  app->settings.lock()->settings().memory.recall_top_k = 0;  // searches 2, keeps 1
  auto run = make_run(c);
  *run->ctx.active_persona = agent::AutoPersona{"Critic", "review", "  Be harsh.  "};
  auto msgs = run->build_messages_parts(run->memory_copy(), run->memory_copy());
  // The query is the text of the task step in the fixture's default memory.
  EXPECT_EQ(searched, "do it");
  EXPECT_EQ(limit, 2u);
  const auto& ctxmsg = msgs.back().content;
  EXPECT_NE(ctxmsg.find("=== RELEVANT MEMORIES (from your past conversations — use when relevant) ===- [fact] likes "
                        "tea\n==="),
            std::string::npos);
  // This hit scores 0.5, well above the weak one, and is still left out because a recall setting
  // of 0 keeps a single memory and "likes tea" takes that place.
  EXPECT_EQ(ctxmsg.find("short answers"), std::string::npos);
  EXPECT_NE(ctxmsg.find("=== ACTIVE PERSONA (you switched to 'Critic' — mode: review"), std::string::npos);
  EXPECT_NE(ctxmsg.find("\nBe harsh.\n==="), std::string::npos);
  EXPECT_NE(msgs[0].content.find("=== USER PROFILE ==="), std::string::npos);
  EXPECT_NE(msgs[0].content.find("=== RULES for build ==="), std::string::npos);
  EXPECT_NE(msgs[0].content.find("srv__lookup"), std::string::npos);
  EXPECT_LT(msgs[0].content.find("srv__lookup"), msgs[0].content.find("=== RULES for build"));
  // The persona can change during a run. In the system message it would alter the text that the
  // prompt's head hash covers, so it travels in the last message instead.
  EXPECT_EQ(msgs[0].content.find("ACTIVE PERSONA"), std::string::npos);

  // Memory off: neither the profile nor the recall.
  c.config.memory = false;
  // A marker that no search would produce: the replay below is empty, so a search with an empty
  // query would go unnoticed if this started out empty.
  searched = "-";
  auto off = make_run(c)->build_messages_parts({}, {});
  EXPECT_EQ(searched, "-");
  EXPECT_EQ(off[0].content.find("USER PROFILE"), std::string::npos);
}

TEST_F(RunnerTest, EffortMemoryReadsAndWritesTheProviderStore) {
  auto c = context();
  // This run copied the context before add_provider filled in the provider id, so its write of
  // "high" must leave no trace for the later run to find.
  auto none = make_run(c);  // no provider id: nothing read, nothing written
  EXPECT_EQ(none->stored_reasoning_effort(), std::nullopt);
  none->persist_reasoning_effort("high");
  std::string pid = add_provider(c);
  auto run = make_run(c);
  EXPECT_EQ(run->stored_supported_efforts(), std::nullopt);
  run->persist_reasoning_effort("high");
  EXPECT_EQ(run->stored_reasoning_effort(), "high");
  EXPECT_EQ(run->stored_supported_efforts(), std::vector<std::string>{"high"});
  EXPECT_EQ(stored_model(pid, "test-model")->supports_thinking, true);
  run->persist_no_supported_efforts();
  EXPECT_EQ(run->stored_reasoning_effort(), std::nullopt);
  // An empty list is not the same as nullopt: nullopt means nothing has been recorded for the
  // model, while the empty list records that it takes no effort at all.
  EXPECT_EQ(run->stored_supported_efforts(), std::vector<std::string>{});
  EXPECT_EQ(stored_model(pid, "test-model")->supports_thinking, false);
}

TEST_F(RunnerTest, CacheLogLineFormat) {
  auto run = make_run();
  // With an input of 0 there is no share to compute, so no line is written and the file isn't even
  // created.
  run->log_cache_telemetry(3, {.input = 0}, 1, 1, 1, 1);
  EXPECT_FALSE(std::filesystem::exists(dir() / "ai" / "cache.log"));
  run->log_cache_telemetry(3, {.input = 1000, .cache_read = 800}, 10, 7, 3, 255);
  run->log_cache_telemetry(4, {.input = 3, .cache_read = 1, .cache_write = 2}, 400, 0, 0, 0xabcdef0123456789ull);
  std::string log = read_file(dir() / "ai" / "cache.log");
  auto first = log.substr(0, log.find('\n'));
  // The first 19 characters are the timestamp, which varies, so they are skipped here and only
  // their shape is checked below. Token estimates are characters divided by 4, rounded down: 10
  // gives 2, 7 gives 1 and 3 gives 0. The head 255 is printed as 16 hex digits.
  EXPECT_EQ(first.substr(19), " session=" + sid +
                                  " step=3 provider=openai model=test-model input=1000 cached=800 (80.0%) write=0 "
                                  "head=00000000000000ff sys=~2 tools=~1 hist=~0 tok");
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_NE(log.find("cached=1 (33.3%) write=2 head=abcdef0123456789 sys=~100"), std::string::npos);
}

TEST(PromptStats, HashAndCountsOfThePrefix) {
  std::vector<llm::ChatRequestMessage> msgs{llm::ChatRequestMessage::simple("system", "sé"),
                                            llm::ChatRequestMessage::simple("user", "abc")};
  auto s = agent::runner::compute_prompt_stats(msgs, {});
  // Characters are counted, not bytes: "sé" takes three bytes in UTF-8 but counts as 2.
  EXPECT_EQ(s.sys, 2u);
  EXPECT_EQ(s.hist, 3u);
  // FNV-1a 64 of the UTF-8 bytes of "sé".
  uint64_t h = 14695981039346656037ull;
  // The bytes must be unsigned: a signed char would extend the sign of the two bytes of "é" into
  // the upper bits and give another hash. The user message "abc" is not part of the head.
  for (unsigned char ch : std::string("sé")) h = (h ^ ch) * 1099511628211ull;
  EXPECT_EQ(s.head, h);
  auto t = agent::runner::compute_prompt_stats(msgs, {llm::ToolDef{"ab", "c", Json::object()}});
  EXPECT_EQ(t.tools, 2u + 1u + 2u);  // "ab", "c", "{}"
  EXPECT_NE(t.head, s.head);
}

TEST(MessageCost, ReasoningIsPricedOnceAsPartOfOutput) {
  modelinfo::ModelInfo m;
  m.input_price = 3;
  m.output_price = 15;
  m.cache_read_price = 0.3;
  m.cache_write_price = 3.75;
  // Cached tokens are taken out of the input first: 1,000,000 - 400,000 - 100,000 leaves 500,000
  // at 3 per million, or 1.5. Cache reads add 0.12 and cache writes 0.375, which makes 1.995.
  EXPECT_NEAR(modelinfo::usage_cost({.input = 1000000, .cache_read = 400000, .cache_write = 100000}, m), 1.995, 1e-12);
  EXPECT_NEAR(modelinfo::usage_cost({.output = 1000, .reasoning = 1000}, m), 0.015, 1e-12);  // reasoning is part of output
  // Cache reads and writes total 20 against an input of 5, so the uncached part is held at 0 and
  // only the cache prices count.
  EXPECT_NEAR(modelinfo::usage_cost({.input = 5, .cache_read = 10, .cache_write = 10}, m), 10 * 0.3 / 1e6 + 10 * 3.75 / 1e6, 1e-15);
}

}  // namespace
}  // namespace runner_test

namespace runner_test {
namespace {

TEST_F(RunnerTest, EffortChoiceOfAStep) {
  // One row of settings and stored knowledge with the outcome expected: ladder is the list of
  // candidate efforts in order, and sent is the effort placed in the request itself.
  struct Case {
    std::string provider;
    bool thinking;
    std::optional<std::string> asked;
    std::optional<std::vector<std::string>> supported;
    std::optional<std::string> remembered;
    std::vector<std::string> ladder;
    std::optional<std::string> sent;
  };
  // With thinking on, an asked effort moves to the front of the openai ladder: "medium" gives
  // medium, high, xhigh, low. A supported list narrows it to its own entries. With thinking off
  // the ladder is empty, and "none" is still sent while "low" is dropped. For anthropic the asked
  // effort is sent with no ladder behind it.
  const Case cases[] = {
      {"openai", true, std::nullopt, std::nullopt, std::nullopt, {"high", "xhigh", "medium", "low"}, "high"},
      {"openai", true, "low", std::vector<std::string>{"high", "low"}, std::nullopt, {"low", "high"}, "low"},
      {"openai", true, "medium", std::nullopt, std::nullopt, {"medium", "high", "xhigh", "low"}, "medium"},
      {"openai", true, std::nullopt, std::vector<std::string>{"max"}, std::nullopt, {"max"}, "max"},
      // Remembering an effort also lists it as supported, so the ladder is that effort alone.
      {"openai", true, std::nullopt, std::nullopt, "xhigh", {"xhigh"}, "xhigh"},
      {"openai", false, "none", std::nullopt, std::nullopt, {}, "none"},
      {"openai", false, "low", std::nullopt, std::nullopt, {}, std::nullopt},
      {"anthropic", true, "low", std::nullopt, std::nullopt, {}, "low"},
  };
  int index = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.provider + " " + k.asked.value_or("-"));
    auto c = context();
    // Stored efforts belong to a provider and model, so each case gets its own name. It must be
    // set before add_provider, which registers whatever model the context names.
    c.config.model = "model-" + std::to_string(index++);
    c.config.provider = k.provider;
    c.config.reasoning = k.thinking;
    c.config.reasoning_effort = k.asked;
    std::string pid = add_provider(c);
    {
      auto store = app->providers.lock();
      if (k.supported) (void)store->set_model_supported_efforts(pid, c.config.model, *k.supported);
      if (k.remembered) (void)store->set_model_reasoning_effort(pid, c.config.model, *k.remembered);
    }
    auto run = make_run(c);
    auto req = run->prepare_step(1, false, false);
    EXPECT_EQ(req.candidates, k.ladder);
    EXPECT_EQ(req.config.reasoning_effort, k.sent);
    EXPECT_FALSE(req.config.prompt_cache);
    // Prompt caching is off in the request for step 1 and on for step 2 of the same run.
    EXPECT_TRUE(run->prepare_step(2, false, false).config.prompt_cache);
  }
}

}  // namespace
}  // namespace runner_test
