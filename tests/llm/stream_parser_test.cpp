// The stream parser line by line, the live previews, the byte decoder and the cost table.
#include <gtest/gtest.h>

#include "llm/generate.hpp"
#include "llm/modelinfo.hpp"
#include "llm/stream.hpp"

using namespace llm;
using stream::StreamParser;

namespace {

// Gathers the events of several feed calls, while usage is the slot the parser writes token counts
// to. Keep one Fed per parser, or counts from different streams would mix.
struct Fed {
  std::vector<StreamEvent> events;
  UsageSlot usage;
};

// Each item stands for one complete line without its newline; events are appended in the order the
// parser returns them.
void feed_all(StreamParser& p, Fed& f, std::initializer_list<std::string_view> lines) {
  for (auto l : lines)
    for (auto& e : p.feed(l, f.usage)) f.events.push_back(std::move(e));
}

// Turns each event into one prefixed string, so a test can compare a whole list and catch missing,
// extra or reordered events. Calls made by the provider's own tools get "server:" instead of
// "call:".
std::vector<std::string> describe(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto t = e.as<StreamEvent::Text>()) out.push_back("text:" + t->text);
    if (auto t = e.as<StreamEvent::Reasoning>()) out.push_back("reasoning:" + t->text);
    if (auto t = e.as<StreamEvent::AnswerDelta>()) out.push_back("answer:" + t->text);
    if (auto t = e.as<StreamEvent::ToolDelta>()) out.push_back("write:" + t->id + "|" + t->path + "|" + t->text);
    if (auto t = e.as<StreamEvent::ToolCall>())
      out.push_back(std::string(t->call.server_tool ? "server:" : "call:") + t->call.id + "|" + t->call.name + "|" +
                    t->call.arguments);
    if (auto t = e.as<StreamEvent::ServerToolResult>()) out.push_back("result:" + t->tool_use_id + "|" + t->content.dump());
    if (auto t = e.as<StreamEvent::Error>()) out.push_back("error:" + t->message);
  }
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(StreamParser, OpenAiChunks) {
  StreamParser p("OpenAI");
  Fed f;
  // Markers, comments and event lines give nothing, but an empty content still yields a text
  // event. An empty reasoning_content hides the "r" beside it, so only "r2" comes out. The
  // fragments of index 1 join to {"path":1} even though index 0 arrives between them. A chunk with
  // an error yields just the error, not its content "no".
  feed_all(p, f,
           {"data: [DONE]", "data:[DONE]", "[DONE]", ": comment", "event: x",
            R"(data: {"error":null,"choices":[{"delta":{"content":""}}]})",
            R"(data: {"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})",
            R"(data: {"choices":[{"delta":{"reasoning":"r2"}}],"usage":null})",
            R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_a","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})",
            R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_b","function":{"name":"grep","arguments":"{}"}}]}}]})",
            R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\":1}"}}]}}]})",
            R"(data: {"choices":[],"usage":{"prompt_tokens":1000,"completion_tokens":50,"completion_tokens_details":{"reasoning_tokens":20},"prompt_tokens_details":{"cached_tokens":800}}})",
            R"(data: {"error":{"message":"boom","code":"server_error"},"choices":[{"delta":{"content":"no"}}]})"});
  EXPECT_EQ(describe(f.events), (V{"text:", "reasoning:r2", "error:boom (server_error)"}));
  EXPECT_TRUE(p.complete());
  // The model's order (stream index), not the order of ids; a call without a name is dropped.
  EXPECT_EQ(describe(p.finish()), (V{"call:call_b|grep|{}", R"(call:call_a|read_file|{"path":1})"}));
  // The fields are input, output, reasoning, cache read and cache write. The 800 cached tokens
  // remain part of the 1000 input tokens.
  EXPECT_EQ(*f.usage.get(), (LlmUsage{1000, 50, 20, 800, 0}));
}

TEST(StreamParser, OpenAiUsageFallbacksAndNoUsage) {
  StreamParser p("custom");
  Fed f;
  // Fragments without an index are separate calls, in arrival order.
  feed_all(p, f, {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"z","function":{"name":"a","arguments":"{}"}}]}}]})",
                  R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"y","function":{"name":"b","arguments":"{}"}}]}}]})"});
  EXPECT_EQ(describe(p.finish()), (V{"call:z|a|{}", "call:y|b|{}"}));
  feed_all(p, f, {R"(data: {"choices":[{"delta":{"content":"x"}}]})"});
  // The slot stays empty until a usage object arrives, so "not reported" differs from zero.
  EXPECT_FALSE(f.usage.get().has_value());
  // Calling finish does not make a reply complete; that depends on what the stream itself said.
  EXPECT_FALSE(p.complete());
  // The cache hit count is taken from prompt_cache_hit_tokens when the detailed form is absent,
  // and the negative output count becomes 0.
  feed_all(p, f, {R"(data: {"usage":{"prompt_tokens":10,"prompt_cache_hit_tokens":4,"completion_tokens":-3}})"});
  EXPECT_EQ(*f.usage.get(), (LlmUsage{10, 0, 0, 4, 0}));
}

TEST(StreamParser, AnthropicEvents) {
  StreamParser p("anthropic");
  Fed f;
  // The pieces for block 2 join to {"q":"x"} and the call comes out at its stop event. Block 3 has
  // no pieces, so the input given at its start is used, with its key order kept. The search result
  // is passed on as soon as its block starts. An empty thinking start gives no event, while an
  // empty text delta does. Blocks 5 and 6 are left open on purpose to show what finish does with
  // them.
  feed_all(p, f,
           {"event: message_start",
            R"(data: {"type":"message_start","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":5000,"cache_creation_input_tokens":7}}})",
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})",
            R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"grep","input":{}}})",
            R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
            R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})",
            R"(data: {"type":"content_block_stop","index":2})",
            R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"ls","input":{"b":1,"a":[2]}}})",
            R"(data: {"type":"content_block_stop","index":3})",
            R"(data: {"type":"content_block_start","index":4,"content_block":{"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"u"}]}})",
            R"(data: {"type":"content_block_start","index":5,"content_block":{"type":"server_tool_use","id":"s2","name":"web_search","input":{}}})",
            R"(data: {"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"q\"}"}})",
            R"(data: {"type":"content_block_start","index":6,"content_block":{"type":"tool_use","id":"t3","name":"open","input":{}}})",
            R"(data: {"type":"message_delta","usage":{"output_tokens":42}})",
            R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
            R"(data: {"type":"message_stop"})"});
  EXPECT_EQ(describe(f.events), (V{"reasoning:hmm", "text:", R"(call:t1|grep|{"q":"x"})", R"(call:t2|ls|{"b":1,"a":[2]})",
                                   R"(result:s1|[{"url":"u"}])", "error:Overloaded (overloaded_error)"}));
  // The message_stop after the error still marks the reply as complete.
  EXPECT_TRUE(p.complete());
  // The open server tool use comes out at the end; the open tool_use is lost.
  EXPECT_EQ(describe(p.finish()), (V{R"(server:s2|web_search|{"query":"q"})"}));
  // Input is the sum of the three prompt counts, 100 + 5000 + 7 = 5107, so cache tokens are parts
  // of the input as with the other providers.
  EXPECT_EQ(*f.usage.get(), (LlmUsage{5107, 42, 0, 5000, 7}));
}

TEST(StreamParser, OllamaLines) {
  StreamParser p("ollama");
  Fed f;
  // Lines are bare JSON here, so the one starting with "data:" is passed over. The calls carry no
  // ids; the parser numbers them, and the count runs on across lines, giving call_3 on the second.
  // Arguments that are not an object become {}, and a missing name is kept as empty.
  feed_all(p, f,
           {R"({"message":{"content":"a","tool_calls":[{"function":{"name":"x","arguments":{"k":1}}},{"function":{"name":"y","arguments":"str"}}]},"done":false})",
            R"({"message":{"tool_calls":[{"function":{"arguments":{}}}]},"error":"ignored"})", "data: {\"x\":1}",
            R"({"message":{"content":""},"done":true,"prompt_eval_count":12,"eval_count":34})"});
  EXPECT_EQ(describe(f.events), (V{"text:a", R"(call:call_1|x|{"k":1})", "call:call_2|y|{}", "call:call_3||{}", "text:"}));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(*f.usage.get(), (LlmUsage{12, 34, 0, 0, 0}));
}

// Whole replies decode in block order; the parts a streamed reply would not carry either
// (nameless calls, empty reasoning) are left out.
TEST(StreamParser, WholeReplies) {
  {
    StreamParser p("anthropic");
    UsageSlot usage;
    auto v = core::json::parse(R"({"type":"message","content":[
      {"type":"thinking","thinking":""},
      {"type":"server_tool_use","id":"srv","name":"web_search","input":{"query":"q"}},
      {"type":"web_search_tool_result","tool_use_id":"srv","content":[{"url":"u"}]},
      {"type":"text","text":"Found it."},
      {"type":"tool_use","id":"t1","name":"read_file","input":{}},
      {"type":"tool_use","id":"t2","input":{"path":"a"}}],
      "usage":{"input_tokens":3,"output_tokens":4}})");
    ASSERT_TRUE(v);
    // The empty thinking block and the nameless t2 leave no trace, while t1 with an empty input
    // remains a call with the arguments {}.
    EXPECT_EQ(describe(p.whole_reply(*v, usage)),
              (V{R"(server:srv|web_search|{"query":"q"})", R"(result:srv|[{"url":"u"}])", "text:Found it.",
                 "call:t1|read_file|{}"}));
    EXPECT_TRUE(p.complete());
    EXPECT_EQ(usage.get(), (LlmUsage{3, 4, 0, 0, 0}));
  }
  {
    // Arguments sent as an object rather than JSON text; a reply without usage leaves none.
    StreamParser p("openai");
    UsageSlot usage;
    auto v = core::json::parse(
        R"({"choices":[{"message":{"content":null,"reasoning":"why","tool_calls":[
          {"id":"c1","function":{"name":"ls","arguments":{"dir":"."}}}]}}]})");
    ASSERT_TRUE(v);
    // A null content gives no text event, and the argument object is written out as JSON text, the
    // form in which streamed calls arrive.
    EXPECT_EQ(describe(p.whole_reply(*v, usage)), (V{"reasoning:why", R"(call:c1|ls|{"dir":"."})"}));
    EXPECT_TRUE(p.complete());
    EXPECT_FALSE(usage.get().has_value());
  }
  {
    // An Ollama object that is not the last of its reply is no whole reply.
    StreamParser p("ollama");
    UsageSlot usage;
    auto v = core::json::parse(R"({"message":{"content":"half"},"done":false})");
    ASSERT_TRUE(v);
    // The text is still handed over; only complete() reveals that the reply was cut short.
    EXPECT_EQ(describe(p.whole_reply(*v, usage)), (V{"text:half"}));
    EXPECT_FALSE(p.complete());
  }
}

TEST(StreamParser, LivePreviews) {
  StreamParser p("openai");
  Fed f;
  // Sends one tool call fragment through the normal feed path. The args are a raw piece of JSON
  // text that may end anywhere, even within an escape; dump escapes it again so the chunk itself
  // stays valid. Pass the name only with the first fragment, as the index ties later ones to it.
  auto frag = [&](int index, const char* name, std::string args) {
    core::json::Json fn = {{"arguments", args}};
    if (name) fn["name"] = name;
    // The extra brace levels make choices and tool_calls arrays with one element each.
    core::json::Json chunk = {{"choices", {{{"delta", {{"tool_calls", {{{"index", index}, {"function", fn}}}}}}}}}};
    feed_all(p, f, {"data: " + chunk.dump()});
  };
  frag(0, "final_answer", "{\"answer\": \"Hel");
  // The escape for é is cut in half here, so the preview stops at "lo caf" and holds the rest
  // until "e9" arrives.
  frag(0, nullptr, "lo caf\\u00");
  frag(0, nullptr, "e9 \\");
  // Completes the held backslash to a newline. The escaped slash stays as two characters in the
  // preview, and the first half of the emoji waits for its partner in the next fragment.
  frag(0, nullptr, "n\\/ \\ud83d");
  frag(0, nullptr, "\\ude00!\"}");
  frag(1, "write_file", "{\"content\":\"he");  // text before path: the id is "pending"
  // The id is built from the path seen so far, hence "a.t" although the name is unfinished. The
  // next fragment only completes the path; the text has not grown, so no event follows.
  frag(1, nullptr, "llo\",\"path\":\"a.t");
  frag(1, nullptr, "xt\"}");
  frag(2, "edit_file", "{\"path\":\"a.t");
  // The preview shows new_string and never the old text. The earlier fragment already gave an
  // event with a path and empty text; this one changes the id to the full path.
  frag(2, nullptr, "xt\",\"old_string\":\"x\",\"new_string\":\"he");
  frag(2, nullptr, "llo\"}");
  // Only previews appear: finish is not called, so no finished tool call is in the list.
  EXPECT_EQ(describe(f.events), (V{"answer:Hel", "answer:lo caf", "answer:é ", "answer:\n\\/ ", "answer:😀!",
                                   "write:running-write-file-pending||he", "write:running-write-file-a.t|a.t|llo",
                                   "write:running-edit-file-a.t|a.t|", "write:running-edit-file-a.txt|a.txt|he",
                                   "write:running-edit-file-a.txt|a.txt|llo"}));
}

TEST(PartialJson, Readers) {
  using stream::partial_answer_value;
  using stream::partial_kv_string;
  EXPECT_EQ(partial_answer_value(R"({"answer":)"), std::nullopt);
  // An opened answer without a character yet counts as no answer, so no empty preview is shown.
  EXPECT_EQ(partial_answer_value(R"({"answer": ")"), std::nullopt);
  // A lone backslash at the end may be the start of an escape, so it is held back.
  EXPECT_EQ(partial_answer_value(R"({"answer": "a\)"), "a");
  EXPECT_EQ(partial_answer_value(R"({"x": 5)"), std::nullopt);
  // The first "path" is a value, not a key, and must not be matched; blanks before the colon are
  // accepted.
  EXPECT_EQ(partial_kv_string(R"({"note":"path","path" : "p/q)", "path"), "p/q");
  EXPECT_EQ(partial_kv_string(R"({"path":7,"x":"path"})", "path"), std::nullopt);
  // A present but empty string is returned as empty, which callers can tell from a missing key.
  EXPECT_EQ(partial_kv_string(R"({"path":"")", "path"), "");
  // A low surrogate without its high half ends the reading, so the "b" after it is not returned.
  EXPECT_EQ(partial_kv_string(R"({"path":"a\udc00b")", "path"), "a");
  // An unknown escape is kept as written, backslash included.
  EXPECT_EQ(partial_kv_string(R"({"path":"a\é")", "path"), "a\\é");
}

TEST(Utf8Chunks, SplitsAnywhereAndRepairs) {
  // The literal is split because a hex escape takes in all hex digits that follow, so "d" and "e"
  // would otherwise join the bytes before them. The body holds characters of two and four bytes,
  // one invalid byte, and a three-byte character missing its last byte.
  const std::string body = "añb😀c\xFF" "d\xE2\x82" "e";
  std::string whole_pending, whole;
  generate::decode_utf8_chunk(whole_pending, body, whole);
  // The stray byte becomes one replacement character, and the two bytes of the unfinished
  // character become one together.
  EXPECT_EQ(whole, "añb😀c\uFFFDd\uFFFDe");
  // Includes both ends, where one of the two chunks is empty. Cuts inside the emoji or the broken
  // sequence must give the same text as a single chunk.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    std::string pending, out;
    generate::decode_utf8_chunk(pending, body.substr(0, cut), out);
    generate::decode_utf8_chunk(pending, body.substr(cut), out);
    EXPECT_EQ(out, whole) << cut;
    // The body ends with a plain "e", so nothing may be left waiting.
    EXPECT_TRUE(pending.empty());
  }
  std::string pending, out;
  // The first two bytes of a four-byte character are kept in pending, not replaced, because the
  // next chunk may complete them.
  generate::decode_utf8_chunk(pending, "x\xF0\x9F", out);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(pending, "\xF0\x9F");
}

// Prices are per million tokens. In the first gpt-4o cost below, 800 cached and 200 written tokens
// use up all 1000 input tokens, so nothing is charged as fresh input. The sum is 0.001 for output,
// 0.001 for cache reads and 0.0005 for cache writes, 0.0025 in total; the 50 reasoning tokens add
// nothing.
TEST(ModelInfo, TableAndCost) {
  EXPECT_EQ(modelinfo::lookup("gpt-4o").context_limit, 128000u);
  // Lookup is exact: another case, a trailing blank or a dated suffix all miss the gpt-4o entry
  // and get the default limit and prices.
  for (const char* other : {"GPT-4O", "gpt-4o ", "gpt-4o-2024-08-06"}) {
    auto m = modelinfo::lookup(other);
    EXPECT_EQ(m.context_limit, 1000000u);
    EXPECT_EQ(m.input_price, 2.0);
    EXPECT_EQ(m.cache_write_price, 2.0);
  }
  EXPECT_EQ(modelinfo::lookup("gpt-4.1").context_limit, 1047576u);
  EXPECT_EQ(modelinfo::lookup("gemini-2.5-pro").context_limit, 1048576u);
  EXPECT_EQ(modelinfo::lookup("claude-sonnet-4-20250514").context_limit, 1000000u);
  // This dated name differs from the default limit, so it has an entry of its own.
  EXPECT_EQ(modelinfo::lookup("claude-opus-4-20250514").context_limit, 200000u);
  // An unknown model is still charged, at the default price: one million input tokens at 2.0 per
  // million cost 2.0.
  EXPECT_DOUBLE_EQ(modelinfo::usage_cost({1000000, 0, 0, 0, 0}, modelinfo::lookup("x")), 2.0);
  EXPECT_EQ(modelinfo::usage_cost({}, modelinfo::lookup("o1")), 0.0);
  // Reasoning is part of output and is priced once; cache tokens are parts of input.
  EXPECT_NEAR(modelinfo::usage_cost({1000, 100, 50, 800, 200}, modelinfo::lookup("gpt-4o")),
              100 / 1e6 * 10 + 800 / 1e6 * 1.25 + 200 / 1e6 * 2.5, 1e-15);
  // An Anthropic call of 100 fresh and 5000 cached prompt tokens (input holds all 5100).
  EXPECT_NEAR(modelinfo::usage_cost({5100, 0, 0, 5000, 0}, modelinfo::lookup("claude-sonnet-4")),
              100 / 1e6 * 3.0 + 5000 / 1e6 * 0.3, 1e-15);
}
