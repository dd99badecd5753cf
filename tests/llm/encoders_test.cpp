// Message, tool and body encoders of the three wire formats.
#include <gtest/gtest.h>

#include "llm/anthropic.hpp"
#include "llm/efforts.hpp"
#include "llm/generate.hpp"
#include "llm/openai.hpp"

using namespace llm;
using M = ChatRequestMessage;

namespace {

// Absent reasoning and blank reasoning are different inputs to the encoders, so the default is
// nullopt rather than an empty string; a blank "  " still reaches the output as reasoning_content.
M assistant(std::string content, std::optional<std::string> reasoning = std::nullopt) {
  M m = M::simple("assistant", std::move(content));
  m.reasoning = std::move(reasoning);
  return m;
}

// The id given here is what the Anthropic encoder writes as tool_use_id, so it has to match the id
// of the call it answers for the pair to line up.
M tool_result(std::string id, std::string content) {
  M m = M::simple("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

// The default content is a marker: if it turns up in an OpenAI or Anthropic expectation, the
// encoder has stopped dropping text beside tool calls. Passing an empty vector still sets
// tool_calls, which is a different state from leaving it unset.
M with_calls(std::vector<ToolCallRef> calls, std::string content = "ignored text") {
  M m = M::simple("assistant", std::move(content));
  m.tool_calls = std::move(calls);
  return m;
}

// Turns on a process-wide flag for one scope, so a test that leaves early still restores it for
// the tests that follow. The destructor stores false rather than the earlier value, so nested
// instances would switch the flag off when the inner one ends.
struct PassbackOn {
  PassbackOn() { anthropic::THINKING_PASSBACK_BLOCK_STYLE.store(true); }
  ~PassbackOn() { anthropic::THINKING_PASSBACK_BLOCK_STYLE.store(false); }
};

}  // namespace

TEST(OpenAiMessages, Rules) {
  M tool = M::simple("tool", "out");  // no id
  M img = M::simple("user", "  ");
  // The text of this message is blank, so the expected content array holds image parts with no
  // text part. Both the data URI and the plain URL pass through unchanged.
  img.images = {"data:image/png;base64,AAA", "http://x/y.png"};
  std::vector<M> msgs = {M::simple("system", "s"), M::simple("System", "S"), tool,
                         with_calls({ToolCallRef::make("c1", "read_file", R"({"path":"a"})")}),
                         with_calls({}), img, assistant("plain", "why")};
  // The role match is case-sensitive: "system" is left out of the array, while "System" goes
  // through like an ordinary role. A missing tool id becomes an empty string, call arguments stay
  // a JSON string rather than an object, and an empty call list still gives null content with
  // "tool_calls":[].
  EXPECT_EQ(openai::openai_messages(msgs, false).dump(),
            R"([{"role":"System","content":"S"},)"
            R"({"role":"tool","tool_call_id":"","content":"out"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
            R"({"role":"assistant","content":null,"tool_calls":[]},)"
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},{"type":"image_url","image_url":{"url":"http://x/y.png"}}]},)"
            R"({"role":"assistant","content":"plain","reasoning_content":"why"}])");
  // Thinking on: plain assistants echo an empty reasoning, image messages do not.
  M aimg = assistant("look");
  aimg.images = {"http://x"};
  EXPECT_EQ(openai::openai_messages({assistant("a"), aimg}, true).dump(),
            R"([{"role":"assistant","content":"a","reasoning_content":""},)"
            R"({"role":"assistant","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"http://x"}}]}])");
}

TEST(OpenAiMessages, PassbackBlocks) {
  PassbackOn on;
  EXPECT_EQ(openai::openai_messages({assistant("text", "why")}, true).dump(),
            R"([{"role":"assistant","content":[{"type":"thinking","thinking":"why"},{"type":"text","text":"text"}],"reasoning_content":"why"}])");
  // Blank reasoning is emptied inside the thinking block but kept as given in reasoning_content.
  // The empty text adds no text block.
  EXPECT_EQ(openai::openai_messages({assistant("", "  ")}, true).dump(),
            R"([{"role":"assistant","content":[{"type":"thinking","thinking":""}],"reasoning_content":"  "}])");
  // Without reasoning and with thinking off, the flag alone adds no block here; the Anthropic
  // encoder behaves differently in the same situation.
  EXPECT_EQ(openai::openai_messages({assistant("text")}, false).dump(), R"([{"role":"assistant","content":"text"}])");
  // Content that would be null beside tool calls becomes an array holding one empty thinking
  // block.
  EXPECT_EQ(openai::openai_messages({with_calls({ToolCallRef::make("c", "x", "{}")})}, true)[0]["content"].dump(),
            R"([{"type":"thinking","thinking":""}])");
}

// Images and tool calls are dropped, but text beside a call list is kept, unlike in the other two
// formats. The system message also stays in the array.
TEST(OllamaMessages, RoleAndContentOnly) {
  M img = M::simple("user", "u");
  img.images = {"http://x"};
  EXPECT_EQ(ollama_messages({M::simple("system", "s"), img, with_calls({}, "t")}).dump(),
            R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"t"}])");
}

TEST(AnthropicMessages, ToolResultsGatherIntoUserTurns) {
  // A server-side call becomes server_tool_use instead of tool_use. Its empty arguments, like the
  // truncated JSON of c2, do not parse and so are sent as a null input.
  ToolCallRef server = ToolCallRef::make("s1", "web_search", "");
  server.server_tool = true;
  std::vector<M> msgs = {M::simple("system", "sys"),
                         M::simple("user", "go"),
                         with_calls({ToolCallRef::make("c1", "a", R"({"x":1})"), ToolCallRef::make("c2", "b", "{\"cut"),
                                     server}),
                         tool_result("c1", ""),
                         M::simple("system", "between"),
                         tool_result("c2", "  "),
                         M::simple("user", "next"),
                         tool_result("c3", "last")};
  // Results are collected until another turn interrupts them: c1 and c2 share one user turn
  // because the system message between them is skipped, "next" closes that turn, and c3 is flushed
  // at the end of the list. An empty result is replaced by "done", while a blank "  " is kept.
  EXPECT_EQ(anthropic::anthropic_messages(msgs, false).dump(),
            R"([{"role":"user","content":"go"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"a","input":{"x":1}},)"
            R"({"type":"tool_use","id":"c2","name":"b","input":null},{"type":"server_tool_use","id":"s1","name":"web_search","input":null}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"done"},{"type":"tool_result","tool_use_id":"c2","content":"  "}]},)"
            R"({"role":"user","content":"next"},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c3","content":"last"}]}])");
}

TEST(AnthropicMessages, ThinkingImagesAndProviderBlocks) {
  // Thinking being on is not enough for a block; with no reasoning, the content stays a plain
  // string.
  EXPECT_EQ(anthropic::anthropic_messages({assistant("hi")}, true).dump(), R"([{"role":"assistant","content":"hi"}])");
  EXPECT_EQ(anthropic::anthropic_messages({assistant("hi", "why")}, true).dump(),
            R"([{"role":"assistant","content":[{"type":"thinking","thinking":"why"},{"type":"text","text":"hi"}]}])");
  {
    // The inner braces end the flag's lifetime here, so the cases below run with it off.
    PassbackOn on;
    // With the flag set, an empty thinking block is added even though thinking is off and there is
    // no reasoning.
    EXPECT_EQ(anthropic::anthropic_messages({assistant("hi")}, false).dump(),
              R"([{"role":"assistant","content":[{"type":"thinking","thinking":""},{"type":"text","text":"hi"}]}])");
  }
  M img = M::simple("user", " ");
  // One of the four images survives. The others are a plain URL, a data URI without a media type
  // and one without data.
  img.images = {"data:image/png;base64,QUJD", "http://x/y.png", "data:;base64,QQ", "data:image/png;base64,"};
  EXPECT_EQ(anthropic::anthropic_messages({img}, false).dump(),
            R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}]}])");
  M blocks = with_calls({ToolCallRef::make("c", "n", "{}")});
  // Stored provider blocks replace the whole content: neither the text nor call "c" appears beside
  // them.
  blocks.provider_blocks = std::vector<Json>{Json{{"type", "server_tool_use"}, {"id", "x"}}};
  EXPECT_EQ(anthropic::anthropic_messages({blocks}, false).dump(),
            R"([{"role":"assistant","content":[{"type":"server_tool_use","id":"x"}]}])");
}

TEST(AnthropicCache, WhenToMark) {
  LlmConfig c;
  // The padding and mixed case check that provider and model are normalised before they are
  // compared.
  c.provider = " Anthropic ";
  c.model = "claude-OPUS-4";
  c.prompt_cache = true;
  auto chars = [](size_t n) { return std::string(n, 'a'); };
  // The accepted length range depends on the model: 20000 characters pass for opus but lie far
  // above the sonnet range tested below.
  EXPECT_TRUE(anthropic::should_apply_anthropic_cache_control(c, chars(20000)));
  EXPECT_FALSE(anthropic::should_apply_anthropic_cache_control(c, chars(40000)));
  c.model = "claude-sonnet-4";
  // For sonnet the lower bound is inclusive and the upper one exclusive: 4096 to 8191 pass, 4095
  // and 8192 do not.
  EXPECT_TRUE(anthropic::should_apply_anthropic_cache_control(c, chars(4096)));
  EXPECT_TRUE(anthropic::should_apply_anthropic_cache_control(c, chars(8191)));
  EXPECT_FALSE(anthropic::should_apply_anthropic_cache_control(c, chars(8192)));
  EXPECT_FALSE(anthropic::should_apply_anthropic_cache_control(c, chars(4095)));
  std::string two_byte;
  // Length is counted in characters, not bytes. These 4096 characters take 8192 bytes in UTF-8,
  // which would be refused if bytes were counted.
  for (int i = 0; i < 4096; ++i) two_byte += "é";
  EXPECT_TRUE(anthropic::should_apply_anthropic_cache_control(c, two_byte));
  c.prompt_cache = false;
  // A length of 5000 is inside the sonnet range, so the refusal here and the one below come from
  // the switch and the provider, not from the size.
  EXPECT_FALSE(anthropic::should_apply_anthropic_cache_control(c, chars(5000)));
  c.prompt_cache = true;
  c.provider = "deepseek";
  EXPECT_FALSE(anthropic::should_apply_anthropic_cache_control(c, chars(5000)));
}

TEST(AnthropicCache, MarkLastBlock) {
  Json m = Json::array({Json{{"role", "user"}, {"content", "hi"}, {"extra", 1}}});
  // The array is edited in place. String content has to become a block before it can carry a mark,
  // and the message is rebuilt with role and content, which drops "extra".
  anthropic::mark_last_block_cacheable(m);
  EXPECT_EQ(m.dump(), R"([{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}])");
  Json blank = Json::array({Json{{"role", "user"}, {"content", "  "}}});
  // Blank text is left as a string with no mark.
  anthropic::mark_last_block_cacheable(blank);
  EXPECT_EQ(blank.dump(), R"([{"role":"user","content":"  "}])");
  Json arr = Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}}})}}});
  // Content that is already an array keeps its blocks, and the mark goes on the last one whatever
  // its type.
  anthropic::mark_last_block_cacheable(arr);
  EXPECT_EQ(arr[0]["content"][0].dump(), R"({"type":"tool_result","cache_control":{"type":"ephemeral"}})");
}

TEST(Bodies, StreamBodiesKeyOrderAndMarks) {
  LlmConfig c;
  c.provider = "openai";
  c.model = "m";
  std::vector<M> msgs = {M::simple("system", "s1"), M::simple("system", "s2"), M::simple("user", "u")};
  // The first system message wins and s2 is dropped. Empty tool and stop lists leave no key
  // behind.
  Json b = generate::build_stream_body(false, "openai", msgs, c, Json::array(), false, {});
  EXPECT_EQ(b.dump(),
            R"({"model":"m","messages":[{"role":"system","content":"s1"},{"role":"user","content":"u"}],"stream":true,"stream_options":{"include_usage":true}})");
  c.max_tokens = 1000;
  c.reasoning_effort = "high";
  b = generate::build_stream_body(false, "openai", msgs, c, Json::array(), false, {"x"});
  std::vector<std::string> keys;
  // Iteration follows insertion order, so this pins the order in which the builder adds keys, not
  // just their presence.
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "max_tokens", "stream_options", "stop",
                                            "reasoning_effort"}));

  // Anthropic with cache marks on system, last tool and last block.
  c.provider = "anthropic";
  c.model = "claude-sonnet-4";
  c.prompt_cache = true;
  c.max_tokens.reset();
  // 5000 characters fall inside the sonnet cache range.
  std::vector<M> long_sys = {M::simple("system", std::string(5000, 's')), M::simple("user", "u")};
  std::vector<ToolDef> tools = {{"read_file", "r", Json::object()}, {"media", "m", Json::object()}};
  Json arr = generate::stream_tools(c, tools);
  // The builder marks the last tool in its own output, so one tools array can serve several
  // bodies.
  b = generate::build_stream_body(true, "anthropic", long_sys, c, arr, true, {});
  EXPECT_EQ(b["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_FALSE(b["tools"][0].contains("cache_control"));
  EXPECT_EQ(b["tools"][1].dump(),
            R"({"name":"media","description":"m","input_schema":{},"defer_loading":true,"cache_control":{"type":"ephemeral"}})");
  EXPECT_EQ(b["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_FALSE(arr[1].contains("cache_control"));  // the shared array stays unmarked

  // DeepSeek gets the web-search tool last, in the Anthropic form.
  LlmConfig ds;
  ds.provider = "DeepSeek";
  Json dst = generate::stream_tools(ds, tools);
  // ASSERT stops the test here, because the lines below index the third element. The two given
  // tools come first and keep their order.
  ASSERT_EQ(dst.size(), 3u);
  EXPECT_EQ(dst[2]["name"], "web_search");
  EXPECT_EQ(dst[2]["input_schema"]["required"][0], "query");
  EXPECT_FALSE(dst[1].contains("defer_loading"));
}

TEST(Bodies, ThinkingBudgetStaysBelowMaxTokens) {
  LlmConfig c;
  c.provider = "anthropic";
  c.model = "claude-sonnet-4";
  c.thinking = true;
  std::vector<M> msgs = {M::simple("user", "u")};
  // The lambda changes the shared config on each call and turns a missing "thinking" key into
  // null, so absence can be checked like a value.
  auto budget = [&](std::optional<uint32_t> max) -> Json {
    c.max_tokens = max;
    Json b = generate::build_stream_body(true, "anthropic", msgs, c, Json::array(), false, {});
    return b.contains("thinking") ? b["thinking"] : Json(nullptr);
  };
  EXPECT_EQ(budget(std::nullopt).dump(), R"({"type":"enabled","budget_tokens":2048})");
  EXPECT_EQ(budget(8000)["budget_tokens"], 2048);
  // The budget is the smaller of 2048 and max_tokens minus one: 2049 leaves room for the full
  // 2048, 2048 gives 2047 and 1500 gives 1499.
  EXPECT_EQ(budget(2049)["budget_tokens"], 2048);
  EXPECT_EQ(budget(2048)["budget_tokens"], 2047);
  EXPECT_EQ(budget(1500)["budget_tokens"], 1499);
  EXPECT_TRUE(budget(1024).is_null());  // no budget fits below it: thinking is not asked for
  c.thinking = false;
  EXPECT_TRUE(budget(8000).is_null());
}

TEST(Bodies, WholeBodies) {
  LlmConfig c;
  c.model = "m";
  std::vector<M> msgs = {M::simple("system", ""), M::simple("user", "u")};
  // An empty system message is kept for OpenAI and Ollama but produces no "system" key for
  // Anthropic.
  EXPECT_EQ(generate::build_body(false, "openai", msgs, c, {}).dump(),
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"u"}]})");
  // Anthropic requires max_tokens, so an unset value is filled with 4096; the other two formats
  // leave it out.
  EXPECT_EQ(generate::build_body(true, "anthropic", msgs, c, {}).dump(),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"u"}]})");
  // Ollama streams unless told otherwise, so "stream":false is written out, while the OpenAI body
  // omits it.
  EXPECT_EQ(generate::build_body(false, "ollama", msgs, c, {}).dump(),
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"user","content":"u"}],"stream":false})");
}

TEST(Efforts, MappingSortingAndParams) {
  using efforts::map_reasoning_effort;
  // An effort that is not offered moves up to the nearest higher one, so medium becomes high.
  // Above the top of the list it falls back down, so xhigh also becomes high.
  EXPECT_EQ(map_reasoning_effort("medium", {"low", "high"}), "high");
  EXPECT_EQ(map_reasoning_effort("xhigh", {"low", "high"}), "high");
  EXPECT_EQ(map_reasoning_effort("low", {"low", "high"}), "low");
  EXPECT_EQ(map_reasoning_effort("high", {"medium", "xhigh"}), "xhigh");
  EXPECT_EQ(map_reasoning_effort("low", {"high", "xhigh"}), "high");
  // The requested effort must be lower case to be recognised. Offered names are matched without
  // regard to case and returned in their own spelling, as the next case shows.
  EXPECT_EQ(map_reasoning_effort("High", {"High"}), std::nullopt);
  EXPECT_EQ(map_reasoning_effort("low", {"Low", "turbo"}), "Low");
  EXPECT_EQ(map_reasoning_effort("low", {}), std::nullopt);

  std::vector<std::string> v = {"xhigh", "fast", "low", "auto", "medium"};
  // Known efforts are sorted by rank; unknown ones follow in their original order, so "fast" stays
  // ahead of "auto".
  efforts::sort_efforts(v);
  EXPECT_EQ(v, (std::vector<std::string>{"low", "medium", "xhigh", "fast", "auto"}));

  // The mixed case in the message shows that the search for the parameter name ignores case.
  errors::LlmError e = errors::LlmError::http(400, std::nullopt, R"({"error":{"message":"Unknown Reasoning_Effort"}})");
  EXPECT_TRUE(efforts::is_reasoning_effort_rejection(e));

  LlmConfig c;
  c.effort_format = "chat_template_kwargs";
  c.reasoning_effort = "high";
  Json b = Json::object();
  // In this format the effort name itself is not sent; with thinking off, the body carries a false
  // switch.
  apply_thinking_params(b, c);
  EXPECT_EQ(b.dump(), R"({"chat_template_kwargs":{"enable_thinking":false}})");
  c.thinking = true;
  c.reasoning_effort.reset();
  b = Json::object();
  // With no effort set, nothing is written, even though thinking is on.
  apply_thinking_params(b, c);
  EXPECT_EQ(b.dump(), "{}");
  c.effort_format.reset();
  c.thinking = false;
  c.reasoning_effort = "low";
  // The body is still empty from the previous step, so it can be reused. With no format set, the
  // effort goes in as a top-level key, even with thinking off.
  apply_thinking_params(b, c);
  EXPECT_EQ(b.dump(), R"({"reasoning_effort":"low"})");
}
