// Whole and streamed calls against the loopback fake provider in all three wire formats.
#include <gtest/gtest.h>

#include <thread>

#include "llm/anthropic.hpp"
#include "llm/efforts.hpp"
#include "llm/modelinfo.hpp"
#include "llm_test_util.hpp"

using namespace llm;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::FakeToolCall;
using testing_support::FakeUsage;
using testing_support::WireFormat;
using llm_test::config_for;
using llm_test::drain;
using llm_test::hello;

namespace {

// GoogleTest builds a new fixture for each test and parameter, so queued replies and recorded
// requests never carry over between formats.
class Formats : public ::testing::TestWithParam<WireFormat> {
 protected:
  FakeProvider fake;
};

// The returned name becomes part of the test's name, so it must be unique for each format and hold
// only characters GoogleTest accepts there.
std::string fmt_name(const ::testing::TestParamInfo<WireFormat>& i) { return llm_test::provider_name(i.param); }

// In the raw string \n is a two-character JSON escape. The streamed preview must show it as a real
// line feed, while the finished call hands on the arguments as JSON.
const std::string kArgs1 = R"({"path":"notes/todo.txt","content":"line one\nline two — ünïcode"})";
const std::string kArgs2 = R"({"answer":"All done: \"quoted\" and \u00e9"})";

}  // namespace

// Follows one rich reply through the whole path: fragments in, events and usage out, and then the
// request that was sent. The three formats differ in ids, reasoning and token accounting, so
// expectations branch on the format where the wire does.
TEST_P(Formats, StreamedReplyWithReasoningToolCallsAndUsage) {
  const WireFormat f = GetParam();
  FakeUsage usage{.input = 1000, .output = 300, .reasoning = 120, .cache_read = 800, .cache_write = 50};
  fake.push(FakeReply::text("Hello, wörld! This reply is cut into many small fragments.")
                .with_reasoning("Thinking it over carefully.")
                .with_tool_call({"call_z", "write_file", kArgs1})
                .with_tool_call({"call_a", "final_answer", kArgs2})
                .with_usage(usage)
                .split(3));
  auto cfg = config_for(fake, f);
  // Only write_file is offered as a tool, yet the reply also calls final_answer; both calls must
  // come through.
  auto s = generate::generate_stream(cfg, hello(), {{"write_file", "Write", {{"type", "object"}}}}, {});
  ASSERT_TRUE(s.ok()) << s.error();
  auto d = drain(*s);
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_EQ(d.text, "Hello, wörld! This reply is cut into many small fragments.");
  if (f != WireFormat::Ollama) {
    EXPECT_EQ(d.reasoning, "Thinking it over carefully.");
  }
  // Tool calls keep the model's order (call_z first), not the order of their ids.
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].name, "write_file");
  EXPECT_EQ(d.calls[1].name, "final_answer");
  // Compares parsed values, because the text may differ in spacing or escapes without changing the
  // arguments.
  EXPECT_EQ(core::json::parse(d.calls[0].arguments).value(), core::json::parse(kArgs1).value());
  EXPECT_EQ(core::json::parse(d.calls[1].arguments).value(), core::json::parse(kArgs2).value());
  if (f == WireFormat::Ollama) {
    // The id given to the fake does not appear here; calls in this format are numbered from
    // call_1.
    EXPECT_EQ(d.calls[0].id, "call_1");
  } else {
    EXPECT_EQ(d.calls[0].id, "call_z");
    // Live previews while the arguments streamed.
    EXPECT_EQ(d.answer, "All done: \"quoted\" and é");
    // The content argument of write_file is passed on as it streams, already decoded. The joined
    // pieces must equal the full content, so a fragment boundary inside an escape may neither lose
    // nor repeat anything.
    ASSERT_FALSE(d.tool_deltas.empty());
    std::string written;
    for (auto& t : d.tool_deltas) written += t.text;
    EXPECT_EQ(written, "line one\nline two — ünïcode");
    // A preview is labelled by tool and path, not by the provider's call id, so its label differs
    // from the id of the finished call.
    EXPECT_EQ(d.tool_deltas.back().id, "running-write-file-notes/todo.txt");
  }

  // Read after the stream has been drained, since the token counts belong to the finished reply.
  auto u = s->usage->get();
  ASSERT_TRUE(u.has_value());
  LlmUsage expect;
  // Input is brought to one meaning, the total including cached tokens. The OpenAI count of 1000
  // already contains the 800 read from cache, while Anthropic reports them apart, giving 1000 +
  // 800 + 50 = 1850. The Ollama format carries no cache or reasoning counts.
  switch (f) {
    case WireFormat::OpenAi: expect = {1000, 300, 120, 800, 0}; break;
    case WireFormat::Anthropic: expect = {1000 + 800 + 50, 300, 0, 800, 50}; break;
    case WireFormat::Ollama: expect = {1000, 300, 0, 0, 0}; break;
  }
  EXPECT_EQ(*u, expect);
  // Each token priced once: gpt-4o input 2.5, output 10, cache read 1.25, cache write 2.5.
  double cost = modelinfo::usage_cost(*u, modelinfo::lookup("gpt-4o"));
  double want = 0;
  // Cached tokens are taken out of the input before it is priced. For OpenAI 1000 - 800 = 200
  // plain tokens give 500 + 3000 + 1000 = 4500, or 0.0045; for Anthropic 1850 - 800 - 50 = 1000
  // give 0.006625 in total. Reasoning tokens are part of the output and add nothing.
  switch (f) {
    case WireFormat::OpenAi: want = (200 * 2.5 + 300 * 10 + 800 * 1.25) / 1e6; break;
    case WireFormat::Anthropic: want = (1000 * 2.5 + 300 * 10 + 800 * 1.25 + 50 * 2.5) / 1e6; break;
    case WireFormat::Ollama: want = (1000 * 2.5 + 300 * 10) / 1e6; break;
  }
  EXPECT_NEAR(cost, want, 1e-12);
  EXPECT_GT(s->last_activity_ms->load(), 0u);

  // The request itself.
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0].json;
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["stream"], true);
  // The system text travels differently: as the first message for OpenAI and Ollama, but as a
  // top-level field for Anthropic, whose API also requires max_tokens. The key goes in a bearer
  // header, in x-api-key, or is not sent to Ollama.
  switch (f) {
    case WireFormat::OpenAi:
      EXPECT_EQ(reqs[0].path, "/chat/completions");
      EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
      EXPECT_EQ(body["messages"][0]["role"], "system");
      EXPECT_EQ(body["stream_options"]["include_usage"], true);
      EXPECT_EQ(body["tools"][0]["function"]["name"], "write_file");
      break;
    case WireFormat::Anthropic:
      EXPECT_EQ(reqs[0].path, "/v1/messages");
      EXPECT_EQ(reqs[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(body["system"], "Be brief.");
      EXPECT_EQ(body["max_tokens"], 4096);
      EXPECT_EQ(body["tools"][0]["input_schema"]["type"], "object");
      break;
    case WireFormat::Ollama:
      EXPECT_EQ(reqs[0].path, "/api/chat");
      EXPECT_FALSE(reqs[0].header("authorization").has_value());
      EXPECT_EQ(body["messages"].size(), 2u);
      break;
  }
}

TEST_P(Formats, WholeReply) {
  const WireFormat f = GetParam();
  fake.push(FakeReply::text("\n  Whole answer.  ").with_reasoning("hidden").with_usage({.input = 12, .output = 34}));
  auto r = generate::generate(config_for(fake, f), hello(), {"STOP"});
  ASSERT_TRUE(r.ok()) << r.error();
  // Only leading white space is removed; the two trailing blanks stay. The reasoning must not leak
  // into the text.
  EXPECT_EQ(r->text, "Whole answer.  ");
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 34u);
  auto body = fake.requests().at(0).json;
  // Accepts a missing key as well as an explicit false, since either asks for a whole reply.
  EXPECT_FALSE(body.contains("stream") && body["stream"] == true);
  // The one stop list given to generate lands under a different key in each format, and for Ollama
  // inside options.
  switch (f) {
    case WireFormat::OpenAi: EXPECT_EQ(body["stop"][0], "STOP"); break;
    case WireFormat::Anthropic: EXPECT_EQ(body["stop_sequences"][0], "STOP"); break;
    case WireFormat::Ollama: EXPECT_EQ(body["options"]["stop"][0], "STOP"); break;
  }
}

// A provider that ignores "stream": true and sends its whole reply as one JSON document:
// the reply comes out at once as the events of a stream, not after a stall.
TEST_P(Formats, WholeJsonAnswerToAStreamedCall) {
  const WireFormat f = GetParam();
  fake.push(FakeReply::text("Whole reply, wörld.")
                .with_reasoning("Mulling it over.")
                .with_tool_call({"call_z", "write_file", kArgs1})
                .with_tool_call({"call_a", "final_answer", kArgs2})
                .with_usage({.input = 1000, .output = 300, .reasoning = 120, .cache_read = 800, .cache_write = 50})
                .whole_body());
  const auto started = std::chrono::steady_clock::now();
  auto s = generate::generate_stream(config_for(fake, f), hello(), {{"write_file", "Write", {{"type", "object"}}}}, {});
  ASSERT_TRUE(s.ok()) << s.error();
  auto d = drain(*s);
  // A reader that waited for more events after the document would hold the reply until some
  // timeout, so the time bound is part of the check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.errors.empty()) << d.errors.front();
  EXPECT_EQ(d.text, "Whole reply, wörld.");
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].name, "write_file");
  EXPECT_EQ(d.calls[1].name, "final_answer");
  EXPECT_EQ(core::json::parse(d.calls[0].arguments).value(), core::json::parse(kArgs1).value());
  EXPECT_EQ(core::json::parse(d.calls[1].arguments).value(), core::json::parse(kArgs2).value());
  // The same totals as for the streamed reply, so the accounting must not depend on how the body
  // arrived.
  LlmUsage expect;
  switch (f) {
    case WireFormat::OpenAi: expect = {1000, 300, 120, 800, 0}; break;
    case WireFormat::Anthropic: expect = {1000 + 800 + 50, 300, 0, 800, 50}; break;
    case WireFormat::Ollama: expect = {1000, 300, 0, 0, 0}; break;
  }
  ASSERT_TRUE(s->usage->get().has_value());
  EXPECT_EQ(*s->usage->get(), expect);
  if (f == WireFormat::Ollama) {
    EXPECT_EQ(d.calls[0].id, "call_1");
    EXPECT_EQ(d.calls[1].id, "call_2");
  } else {
    // Same as a stream whose arguments came in one fragment: reasoning, ids and previews.
    EXPECT_EQ(d.reasoning, "Mulling it over.");
    EXPECT_EQ(d.calls[0].id, "call_z");
    EXPECT_EQ(d.calls[1].id, "call_a");
    EXPECT_EQ(d.answer, "All done: \"quoted\" and é");
    // With the arguments in one piece there is one preview carrying the full content, where a
    // split stream gives several.
    ASSERT_EQ(d.tool_deltas.size(), 1u);
    EXPECT_EQ(d.tool_deltas[0].text, "line one\nline two — ünïcode");
  }
}

// Whether the body is one document or a stream follows the answer's type, and its first
// bytes when the type says neither.
TEST(Calls, WholeOrStreamedByTypeAndFirstBytes) {
  struct Case {
    WireFormat format;
    bool whole;            // the whole-reply body, else the format's stream
    std::string type;      // "" sends no type of its own
    int indent;
  };
  // The indented rows spread one document over several lines, so a first line alone is not yet
  // valid JSON. The Ollama rows are the subtle ones: its stream is a sequence of JSON lines and
  // begins with a brace just as a whole reply does, so the first byte cannot decide.
  const std::vector<Case> cases = {
      {WireFormat::OpenAi, true, "application/json; charset=utf-8", 2},
      {WireFormat::Anthropic, true, "application/json", 2},
      {WireFormat::Ollama, true, "application/json", 2},
      {WireFormat::OpenAi, true, "", -1},
      {WireFormat::Anthropic, true, "text/plain", -1},
      {WireFormat::Ollama, true, "", -1},
      {WireFormat::Ollama, true, "text/plain", -1},
      // Streams under a type that does not say so still read as streams.
      {WireFormat::OpenAi, false, "application/json", -1},
      {WireFormat::Anthropic, false, "", -1},
      {WireFormat::Ollama, false, "application/json", -1},
      {WireFormat::Ollama, false, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(llm_test::provider_name(c.format)) + (c.whole ? " whole" : " stream") + " type '" +
                 c.type + "' indent " + std::to_string(c.indent));
    FakeProvider fake;
    FakeReply reply = FakeReply::text("Typed reply.").with_usage({.input = 5, .output = 7});
    // A whole row lets the fake wrap the reply itself. A stream row renders the stream's bytes
    // first and sends them raw, which allows a content type that contradicts them.
    if (c.whole)
      fake.push(reply.whole_body(c.type, c.indent));
    else
      fake.push(FakeReply::raw(200, FakeProvider::render(reply, c.format, true), c.type));
    auto s = generate::generate_stream(llm_test::config_for(fake, c.format), hello(), {}, {});
    ASSERT_TRUE(s.ok()) << s.error();
    auto d = drain(*s);
    EXPECT_TRUE(d.errors.empty()) << d.errors.front();
    EXPECT_EQ(d.text, "Typed reply.");
    ASSERT_TRUE(s->usage->get().has_value());
    EXPECT_EQ(s->usage->get()->input, 5u);
    EXPECT_EQ(s->usage->get()->output, 7u);
  }
}

// A whole error object sent with a success status is the call's error, in each format's
// own envelope; a document that is no reply at all is an unfinished one.
TEST(Calls, WholeJsonErrorObjectIsTheCallsError) {
  // The code in parentheses comes from the error's code for OpenAI and from its type for
  // Anthropic. Ollama's error is a bare string, so nothing is appended. The last two rows carry no
  // error at all and end as incomplete streams.
  struct Case {
    WireFormat format;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {WireFormat::OpenAi, "{\n  \"error\": {\"message\": \"quota gone\", \"code\": \"insufficient_quota\"}\n}",
       "quota gone (insufficient_quota)"},
      {WireFormat::Anthropic,
       "{\n  \"type\": \"error\",\n  \"error\": {\"type\": \"overloaded_error\", \"message\": \"Overloaded\"}\n}",
       "Overloaded (overloaded_error)"},
      {WireFormat::Ollama, R"({"error":"model 'm' not found, try pulling it first"})",
       "model 'm' not found, try pulling it first"},
      {WireFormat::OpenAi, R"({"id":"x","object":"something.else"})", generate::kIncompleteStream},
      {WireFormat::Anthropic, "{\n\"type\": \"message\"", generate::kIncompleteStream},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeProvider fake;
    fake.push(FakeReply::raw(200, c.body, "application/json"));
    auto s = generate::generate_stream(llm_test::config_for(fake, c.format), hello(), {}, {});
    // The HTTP status was a success, so the call itself succeeds and the error arrives as an
    // event.
    ASSERT_TRUE(s.ok()) << s.error();
    auto d = drain(*s);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.errors, (std::vector<std::string>{c.error}));
    // The error is the sole event: no empty text and no finish marker may come with it, or a
    // caller could take the reply for a complete one.
    EXPECT_EQ(d.events, 1u);
  }
}

// The connection breaks in mid-body, after some text has been delivered. That text stays
// delivered, the unfinished tool call is dropped, and one error closes the stream.
TEST_P(Formats, StreamCutMidReplyIsAnErrorNotACompleteReply) {
  const WireFormat f = GetParam();
  fake.push(FakeReply::text("partial reply that never finishes")
                .with_tool_call({"c1", "run_bash", R"({"command":"rm -rf build"})"})
                .split(4)
                .cut_after(4));
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {});
  ASSERT_TRUE(s.ok()) << s.error();
  auto d = drain(*s);
  EXPECT_FALSE(d.text.empty());
  EXPECT_TRUE(d.calls.empty());  // a cut tool call is never handed on
  ASSERT_EQ(d.errors.size(), 1u);
  // The part about outstanding read data is libcurl's own wording, so this text depends on the
  // library as well as on the project's sentence. The final parentheses hold the code that
  // error_event_code reads back.
  EXPECT_EQ(d.errors[0],
            "The connection to the AI provider was closed unexpectedly. Check your network and try again. "
            "(connection closed before the response was complete: transfer closed with outstanding read data "
            "remaining) (network_error)");
  EXPECT_EQ(errors::error_event_code(d.errors[0]), "network_error");
  EXPECT_TRUE(errors::is_transient_stream_code("network_error"));
}

// Here the connection ends normally and only the format's end marker is absent. The text looks
// finished, so the error is the one sign that the reply may have been cut.
TEST_P(Formats, StreamWithoutTerminatorIsAnError) {
  const WireFormat f = GetParam();
  fake.push(FakeReply::text("looks complete").with_tool_call({"c1", "read_file", R"({"path":"a"})"}).without_terminator());
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {});
  ASSERT_TRUE(s.ok());
  auto d = drain(*s);
  EXPECT_EQ(d.text, "looks complete");
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], generate::kIncompleteStream);
  // In this format no event of its own closes a single tool call, so without the end of the stream
  // its arguments cannot be known to be complete and the call is withheld.
  if (f == WireFormat::OpenAi) {
    EXPECT_TRUE(d.calls.empty());
  }
}

TEST_P(Formats, InStreamErrorObject) {
  const WireFormat f = GetParam();
  core::json::Json err = {{"type", "overloaded_error"}, {"message", "Overloaded"}};
  fake.push(FakeReply::text("abc").stream_error(err, 1));
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {});
  ASSERT_TRUE(s.ok());
  auto d = drain(*s);
  // One error only: the stream ends after reporting it and does not add a second one for the
  // missing terminator.
  ASSERT_EQ(d.errors.size(), 1u);
  if (f == WireFormat::Ollama) {
    // Ollama error lines are not read; the unfinished stream is the error.
    EXPECT_EQ(d.errors[0], generate::kIncompleteStream);
  } else {
    EXPECT_EQ(d.errors[0], "Overloaded (overloaded_error)");
    // The code is taken back out of the text, so the wording of the error and the list of
    // transient codes must stay in step.
    EXPECT_TRUE(errors::is_transient_stream_code(*errors::error_event_code(d.errors[0])));
  }
}

TEST_P(Formats, InterruptWhileStreamingSlowlyStopsWithin250ms) {
  const WireFormat f = GetParam();
  // 200 pieces at 30 ms each take about 6 seconds, so an end within 250 ms can only come from the
  // flag.
  fake.push(FakeReply::text(std::string(200, 'x')).split(1).pace(std::chrono::milliseconds(30)));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {}, flag);
  ASSERT_TRUE(s.ok());
  auto clock = core::system_clock();
  // Wait for the first text, then interrupt.
  auto first = s->events.recv_for(*clock, std::chrono::seconds(5));
  // This event is taken off the channel here, so drain does not see it again. It proves that the
  // body was already being read when the flag was set.
  ASSERT_TRUE(first.has_value());
  auto t0 = std::chrono::steady_clock::now();
  flag->store(true);
  auto d = drain(*s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(d.closed);
  // An interruption closes the channel without an error event; the caller set the flag and knows
  // why the stream ended.
  EXPECT_TRUE(d.errors.empty());
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 250);
  EXPECT_LT(d.text.size(), 150u);
  // The fake falls idle well before the 6 seconds are over, which shows that the connection was
  // dropped and not left running in the background.
  EXPECT_TRUE(fake.wait_idle(std::chrono::seconds(3)));
}

TEST_P(Formats, InterruptWhileStalledStopsWithin250ms) {
  const WireFormat f = GetParam();
  // After the stall no more bytes arrive, so the flag has to be noticed without any incoming data
  // to wake the reader.
  fake.push(FakeReply::text("abcdef").split(1).stall_after(2));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {}, flag);
  ASSERT_TRUE(s.ok());
  // Gives the first pieces time to arrive, so that the flag is set during the silence and not
  // before the body starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  flag->store(true);
  auto d = drain(*s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_LT(took.count(), 250);
}

// With no response head yet there is no stream to close, so the interruption is returned as the
// call's error. The handler holds its own copy of the shared flag, since it runs on the provider's
// side.
TEST_P(Formats, InterruptBeforeTheHead) {
  const WireFormat f = GetParam();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  fake.on_request([flag](const testing_support::RecordedRequest&) {
    flag->store(true);  // the caller gives up while the provider thinks
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return std::optional<FakeReply>(FakeReply::text("late"));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = generate::generate_stream(config_for(fake, f), hello(), {}, {}, flag);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "interrupted");
  EXPECT_EQ(s.error().detail, "Agent interrupted.");
  // Less than the 400 ms the provider sleeps, so the call must have returned before any reply
  // could be sent.
  EXPECT_LT(took.count(), 350);
}

// Runs each parameterised test above once per wire format, with the format's name from fmt_name in
// the test name.
INSTANTIATE_TEST_SUITE_P(Fake, Formats,
                         ::testing::Values(WireFormat::OpenAi, WireFormat::Anthropic, WireFormat::Ollama), fmt_name);

// ---------------------------------------------------------------- HTTP errors

TEST(Calls, HttpErrorClassesWithTheirSentences) {
  FakeProvider fake;
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
    bool retryable;
    std::string detail;
  };
  // The body can outweigh the status: a 500 that mentions being overloaded becomes overloaded, and
  // a 400 that says too many requests becomes rate_limited. A plain 503 may be retried, but not
  // one whose code is upstream_unavailable. Where the body has a code but no message, a fixed
  // sentence takes its place, as in "Insufficient credit". The detail keeps the status, with its
  // reason phrase when the body is plain text.
  const Case cases[] = {
      {429, R"({"error":{"message":"Slow down","code":"rate_limit_exceeded"}})", "rate_limited", "Slow down", true,
       "HTTP 429: Slow down (rate_limit_exceeded)"},
      {402, R"({"error":{"code":"insufficient_balance"}})", "insufficient_credit", "Insufficient credit", false,
       "HTTP 402: insufficient_balance"},
      {503, "upstream hiccup", "overloaded", "upstream hiccup", true, "HTTP 503 Service Unavailable: upstream hiccup"},
      {500, R"({"error":{"message":"The engine is Overloaded"}})", "overloaded", "Provider is overloaded", true,
       "HTTP 500: The engine is Overloaded"},
      {400, "Too Many Requests, slow down", "rate_limited", "Too Many Requests, slow down", true,
       "HTTP 400 Bad Request: Too Many Requests, slow down"},
      {400, R"({"error":{"message":"bad","code":"free_usage_limit_hit"}})", "free_usage_limit", "bad", false,
       "HTTP 400: bad (free_usage_limit_hit)"},
      {429, R"({"error":{"code":"too_many_pending"}})", "too_many_pending",
       "Too many pending requests, please retry later.", true, "HTTP 429: too_many_pending"},
      {503, R"({"error":{"code":"upstream_unavailable"}})", "upstream_unavailable",
       "Model temporarily unavailable on the provider side", false, "HTTP 503: upstream_unavailable"},
      {529, R"({"error":{"type":"overloaded_error","code":"model_overloaded"}})", "overloaded", "Provider is overloaded",
       true, "HTTP 529 <unknown status code>: " R"({"error":{"type":"overloaded_error","code":"model_overloaded"}})"},
      {404, "no such route", "http", "no such route", false, "HTTP 404 Not Found: no such route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The rows share one fake, so exactly one reply is queued for each call; a resend inside the
    // call would find none left for it.
    fake.push(FakeReply::http_error(c.status, c.body));
    auto s = generate::generate_stream(llm_test::config_for(fake, WireFormat::OpenAi), hello(), {}, {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().status, c.status);
    EXPECT_EQ(s.error().code, c.code);
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().retryable, c.retryable);
    if (c.status != 529) {
      EXPECT_EQ(s.error().detail, c.detail);
    }
  }
}

TEST(Calls, RetryAfterInSecondsMillisecondsAndAsADate) {
  FakeProvider fake;
  fake.push(FakeReply::http_error(429, "busy").header("Retry-After", "2"));
  // Both headers are present, and the one in milliseconds wins: 1500 and not 9000.
  fake.push(FakeReply::http_error(429, "busy").header("retry-after-ms", "1500").header("Retry-After", "9"));
  auto when = std::chrono::system_clock::now() + std::chrono::seconds(60);
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  char date[64];
  // The header's date is in GMT, so the time is broken down with gmtime. The English day and month
  // names come from the default C locale.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
  fake.push(FakeReply::http_error(503, "later").header("Retry-After", date));
  fake.push(FakeReply::http_error(503, "later").header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));

  auto cfg = llm_test::config_for(fake, WireFormat::Anthropic);
  // Replies are handed out in the order they were pushed, so the four calls must stay in the order
  // of the headers above. Alternating between the two functions checks that both read the header.
  auto a = generate::generate_stream(cfg, hello(), {}, {});
  EXPECT_EQ(a.error().retry_after_ms, 2000u);
  auto b = generate::generate(cfg, hello(), {});
  EXPECT_EQ(b.error().retry_after_ms, 1500u);
  auto c = generate::generate_stream(cfg, hello(), {}, {});
  ASSERT_TRUE(c.error().retry_after_ms.has_value());
  // The header has whole seconds, so up to one second is lost in writing it, and some time passes
  // before it is read. The tolerance covers both.
  EXPECT_NEAR(static_cast<double>(*c.error().retry_after_ms), 60000.0, 2500.0);
  auto d = generate::generate(cfg, hello(), {});
  // A date in the past gives no delay at all, not a negative difference wrapped to a huge unsigned
  // number.
  EXPECT_FALSE(d.error().retry_after_ms.has_value());
  EXPECT_EQ(d.error().code, "overloaded");
}

TEST(Calls, NetworkFailuresBecomeSentences) {
  // A port nobody listens on: bind one, note it, close it.
  int port;
  {
    FakeProvider gone;
    // The port is noted before the fake is destroyed at the end of the block; after that,
    // connecting to it is refused.
    port = gone.port();
  }
  LlmConfig cfg;
  cfg.provider = "openai";
  cfg.model = "m";
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  auto s = generate::generate_stream(cfg, hello(), {}, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "network");
  EXPECT_TRUE(s.error().retryable);
  // Only the start is compared, since the transport's own detail follows in the open parenthesis.
  EXPECT_EQ(s.error().message.rfind(
                "Connection to the AI provider was refused. The provider may be down, or your network is blocking it. (",
                0),
            0u)
      << s.error().message;

  // The top-level domain "invalid" is reserved and never resolves, so this fails at name lookup
  // and not at connecting.
  cfg.base_url = "http://no-such-host.invalid";
  auto w = generate::generate(cfg, hello(), {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message.rfind("Could not reach the AI provider (the server address could not be resolved).", 0), 0u)
      << w.error().message;
}

TEST(Calls, BadJsonAndEmptyStreamBodies) {
  FakeProvider fake;
  fake.push(FakeReply::raw(200, "not json at all", "application/json"));
  auto r = generate::generate(llm_test::config_for(fake, WireFormat::OpenAi), hello(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "parse");
  EXPECT_EQ(r.error().message.rfind("Bad response JSON: ", 0), 0u);
  // The message ends with the body itself, so a reader can see what came in place of JSON.
  EXPECT_TRUE(r.error().message.ends_with(" -> not json at all"));

  // A success status whose body is one JSON error object without a line feed.
  fake.push(FakeReply::raw(200, R"({"error":{"message":"quota gone","code":"insufficient_quota"}})"));
  auto s = generate::generate_stream(llm_test::config_for(fake, WireFormat::OpenAi), hello(), {}, {});
  ASSERT_TRUE(s.ok());
  // The body ends without a line feed, so a reader that handled only finished lines would miss the
  // error; what is left at the end must be examined too.
  auto d = drain(*s);
  EXPECT_EQ(d.errors, (std::vector<std::string>{"quota gone (insufficient_quota)"}));
}

// Here the unfinished last line is the terminator itself. If it were dropped, the stream would
// count as incomplete and the call to ls would be held back, as in the test without a terminator.
TEST(Calls, LastLineWithoutLineFeedStillCounts) {
  FakeProvider fake;
  fake.push(FakeReply::raw(200,
                           "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":"
                           "{\"name\":\"ls\",\"arguments\":\"{}\"}}]}}]}\r\n\r\ndata: [DONE]"));
  auto s = generate::generate_stream(llm_test::config_for(fake, WireFormat::OpenAi), hello(), {}, {});
  ASSERT_TRUE(s.ok());
  auto d = drain(*s);
  EXPECT_TRUE(d.errors.empty());
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].name, "ls");
}

TEST(Calls, EmptyMessagesSendContinue) {
  FakeProvider fake;
  fake.push(FakeReply::text("ok"));
  auto r = generate::generate(llm_test::config_for(fake, WireFormat::Ollama), {}, {});
  ASSERT_TRUE(r.ok());
  // An empty list is replaced by one user message. Comparing the exact JSON also rules out an
  // empty system message beside it.
  EXPECT_EQ(fake.requests()[0].json["messages"].dump(), R"([{"role":"user","content":"Continue."}])");
}

// The first 400 about thinking blocks makes the call resend itself with earlier assistant turns
// written as blocks. The choice is kept in a flag shared by the process, so later calls use that
// form from the start and have nothing left to try.
TEST(Calls, ThinkingPassbackResendsOnce) {
  FakeProvider fake;
  fake.push(FakeReply::http_error(400, R"({"error":{"message":"thinking blocks must be passed back"}})"));
  fake.push(FakeReply::text("fine"));
  auto cfg = llm_test::config_for(fake, WireFormat::Anthropic);
  cfg.thinking = true;
  cfg.max_tokens = 8000;
  std::vector<ChatRequestMessage> msgs = hello();
  msgs.push_back(ChatRequestMessage::simple("assistant", "earlier"));
  msgs.push_back(ChatRequestMessage::simple("user", "again"));
  // The resend happens only while this flag is clear, so the test depends on no earlier one having
  // left it set.
  ASSERT_FALSE(anthropic::THINKING_PASSBACK_BLOCK_STYLE.load());
  auto s = generate::generate_stream(cfg, msgs, {}, {});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(drain(*s).text, "fine");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The system text is sent outside the list, so index 1 is the assistant turn. It is plain text
  // in the first request and a list of blocks beginning with thinking in the second.
  EXPECT_EQ(reqs[0].json["messages"][1]["content"], "earlier");
  EXPECT_EQ(reqs[1].json["messages"][1]["content"][0]["type"], "thinking");
  // The thinking budget has to stay below max_tokens, here 2048 under 8000.
  EXPECT_EQ(reqs[1].json["thinking"]["budget_tokens"], 2048);
  EXPECT_TRUE(anthropic::THINKING_PASSBACK_BLOCK_STYLE.load());
  // From now on no resend: a second such 400 is an HTTP error.
  fake.push(FakeReply::http_error(400, R"({"error":{"message":"thinking blocks must be passed back"}})"));
  auto again = generate::generate(cfg, msgs, {});
  EXPECT_FALSE(again.ok());
  // Two requests from the first call and a single one from this call: the refusal was not answered
  // with another try.
  EXPECT_EQ(fake.request_count(), 3u);
  // Clears the shared flag again, so that tests which run later in this process begin with the
  // plain form.
  anthropic::THINKING_PASSBACK_BLOCK_STYLE.store(false);
}

// ---------------------------------------------------------------- effort probe

TEST(Calls, EffortProbe) {
  FakeProvider fake;
  // Accepts the top-level key for low and high only.
  fake.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    const auto& b = r.json;
    if (b.contains("reasoning_effort")) {
      std::string level = b["reasoning_effort"];
      if (level == "low" || level == "high") return FakeReply::text("");
      return FakeReply::http_error(400, R"({"error":{"message":"unsupported"}})");
    }
    return FakeReply::http_error(400, "no");
  });
  LlmConfig cfg = llm_test::config_for(fake, WireFormat::OpenAi);
  auto p = probe_supported_efforts(cfg);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->first, "reasoning_effort");
  EXPECT_EQ(p->second, (std::vector<std::string>{"low", "high"}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Compares the raw bytes, key order included. The limit of one token keeps the answer to each
  // trial as short as possible.
  EXPECT_EQ(reqs[0].body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"stream":false,"max_tokens":1,"reasoning_effort":"low"})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");

  // Both formats refused, baseline accepted / refused.
  FakeProvider f2;
  // This refusal names the effort field, which rules out the whole format and not just one level.
  // Three requests are enough: one for each refused format and one for the baseline with
  // enable_thinking.
  f2.on_request([](const testing_support::RecordedRequest& r) -> std::optional<FakeReply> {
    const auto& b = r.json;
    if (b.contains("chat_template_kwargs") && b["chat_template_kwargs"].contains("enable_thinking"))
      return FakeReply::text("");
    return FakeReply::http_error(422, R"({"error":{"message":"Unknown field Reasoning_Effort"}})");
  });
  auto p2 = probe_supported_efforts(llm_test::config_for(f2, WireFormat::OpenAi));
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2->first, "chat_template_kwargs");
  // An empty list still carries information: thinking can be switched on, but no effort levels
  // were accepted.
  EXPECT_TRUE(p2->second.empty());
  EXPECT_EQ(f2.request_count(), 3u);

  // An unrelated 500 is inconclusive: no result.
  FakeProvider f3;
  // A 500 says nothing about whether the field is supported, so the probe gives up after the first
  // answer and tries no further levels.
  f3.on_request([](const testing_support::RecordedRequest&) -> std::optional<FakeReply> {
    return FakeReply::http_error(500, "boom");
  });
  EXPECT_FALSE(probe_supported_efforts(llm_test::config_for(f3, WireFormat::OpenAi)).has_value());
  // Other protocols are never probed.
  EXPECT_FALSE(probe_supported_efforts(llm_test::config_for(f3, WireFormat::Anthropic)).has_value());
  // Still one after both calls, so the Anthropic probe returned without sending anything.
  EXPECT_EQ(f3.request_count(), 1u);
}
