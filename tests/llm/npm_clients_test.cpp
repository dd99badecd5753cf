// The fake provider speaks the wire formats faithfully: the official npm clients (openai,
// @anthropic-ai/sdk) parse its whole and streamed replies. The packages are installed into
// the build folder on first use; the test is skipped only when node or npm is missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using Json = core::json::Json;

namespace {

// The packages live beside the built binary, so they outlast a single test run and are shared by
// the test processes of one build folder.
fs::path clients_dir() { return fs::path(TOLVANE_BINARY).parent_path() / "npm-clients"; }

// Installs the two packages once (a file lock keeps parallel test processes apart).
::testing::AssertionResult ensure_clients() {
  fs::path dir = clients_dir();
  // The folder has to exist before the lock file inside it can be opened.
  fs::create_directories(dir);
  int fd = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open the lock file";
  ::flock(fd, LOCK_EX);
  // Checked only once the lock is held: a process that waited for another one's install then finds
  // the packages and skips its own. Both manifests must exist, so an install that brought in just
  // one package is run again.
  bool present = fs::exists(dir / "node_modules/openai/package.json") &&
                 fs::exists(dir / "node_modules/@anthropic-ai/sdk/package.json");
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!present) {
    core::process::Options o;
    o.argv = {"npm", "install", "--no-audit", "--no-fund", "--silent", "--prefix", dir.string(), "openai@^4",
              "@anthropic-ai/sdk@^0.39"};
    core::process::RunLimits limits;
    // Generous because npm may have to download both packages; other test processes wait on the
    // lock meanwhile.
    limits.timeout = std::chrono::seconds(280);
    auto r = core::process::run(o, limits);
    // The failure is stored instead of returned, so that both outcomes pass through the unlock and
    // close below. If npm ran, its standard error explains the failure; if the run itself failed,
    // the error message does.
    if (!r || !r->status.success())
      result = ::testing::AssertionFailure() << "npm install failed: " << (r ? r->err : r.error().message);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return result;
}

// Runs a node script with the fake's base URL; returns its standard output parsed as JSON.
Json run_node(const std::string& script, const std::string& base_url) {
  auto tmp = core::TempDir::create("tolvane-npm-");
  // The ASSERT macros need a function returning void, so each failure here is recorded with EXPECT
  // and answered with a null value. The callers' ASSERT_TRUE(out.is_object()) then ends the test.
  EXPECT_TRUE(tmp.ok());
  if (!tmp.ok()) return nullptr;
  fs::path file = tmp->path() / "client.js";
  testing_support::write_file(file, script);
  core::process::Options o;
  o.argv = {"node", file.string()};
  // The script sits in a temporary folder with no node_modules above it, so NODE_PATH tells
  // require where the installed packages are.
  o.env_set = {{"NODE_PATH", (clients_dir() / "node_modules").string()}, {"BASE_URL", base_url}};
  core::process::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto r = core::process::run(o, limits);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return nullptr;
  // A failing exit status does not stop the function: the output is still parsed, and if that
  // fails too, both output streams are added to the report.
  EXPECT_TRUE(r->status.success()) << r->err;
  auto v = core::json::parse(r->out);
  EXPECT_TRUE(v.ok()) << r->out << r->err;
  return v.ok() ? *v : Json(nullptr);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own FakeProvider
// and an empty record of requests.
class NpmClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no install is tried and the test body does not run.
    if (core::process::find_program("node").empty() || core::process::find_program("npm").empty())
      GTEST_SKIP() << "node or npm is not installed";
    // A fatal failure in SetUp also keeps the body from running, so a script never starts without
    // its packages.
    ASSERT_TRUE(ensure_clients());
  }
  FakeProvider fake;
};

// Sends four requests in a fixed order: a streamed chat, a whole chat, a stream that should fail
// midway and a call that should get an HTTP error. The test must queue its replies in that same
// order. Retries are off, since a retry would use up a reply meant for a later request. Usage is
// read before the check for an empty choices list, because the usage chunk may carry no choices.
// Only the final JSON goes to standard output, which run_node parses; an unexpected exception goes
// to standard error with exit code 1.
const char* kOpenAiScript = R"JS(
const m = require('openai'); const OpenAI = m.default || m;
const client = new OpenAI({ apiKey: 'sk-test', baseURL: process.env.BASE_URL, maxRetries: 0 });
(async () => {
  const out = {};
  const tools = [{ type: 'function', function: { name: 'write_file', parameters: { type: 'object' } } }];
  const stream = await client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'hi' }],
    stream: true, stream_options: { include_usage: true }, tools });
  let text = '', reasoning = '', calls = [], usage = null, finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const c = chunk.choices[0];
    if (!c) continue;
    if (c.finish_reason) finish = c.finish_reason;
    if (c.delta.content) text += c.delta.content;
    if (c.delta.reasoning_content) reasoning += c.delta.reasoning_content;
    for (const t of c.delta.tool_calls || []) {
      calls[t.index] = calls[t.index] || { id: '', name: '', arguments: '' };
      if (t.id) calls[t.index].id = t.id;
      if (t.function && t.function.name) calls[t.index].name = t.function.name;
      if (t.function && t.function.arguments) calls[t.index].arguments += t.function.arguments;
    }
  }
  out.stream = { text, reasoning, calls, usage, finish };
  const whole = await client.chat.completions.create({ model: 'gpt-4o', messages: [{ role: 'user', content: 'hi' }] });
  out.whole = { text: whole.choices[0].message.content, usage: whole.usage };
  try {
    const s = await client.chat.completions.create({ model: 'gpt-4o', messages: [], stream: true });
    for await (const chunk of s) {}
    out.error = 'none';
  } catch (e) { out.error = String(e.message); }
  try {
    await client.chat.completions.create({ model: 'gpt-4o', messages: [] });
  } catch (e) { out.http = { status: e.status, retry: e.headers && e.headers['retry-after'] }; }
  console.log(JSON.stringify(out));
})().catch(e => { console.error(e); process.exit(1); });
)JS";

// Three requests in order: a stream gathered by finalMessage, the same request as a whole reply,
// and a stream expected to throw. If the last one ends normally, out.error becomes "none", which
// the test rejects. As in the other script, retries are off so that each request takes exactly one
// queued reply.
const char* kAnthropicScript = R"JS(
const m = require('@anthropic-ai/sdk'); const Anthropic = m.default || m;
const client = new Anthropic({ apiKey: 'sk-test', baseURL: process.env.BASE_URL, maxRetries: 0 });
(async () => {
  const out = {};
  const req = { model: 'claude-sonnet-4', max_tokens: 4096, messages: [{ role: 'user', content: 'hi' }] };
  const stream = client.messages.stream(req);
  const msg = await stream.finalMessage();
  out.stream = { content: msg.content, usage: msg.usage, stop: msg.stop_reason };
  const whole = await client.messages.create(req);
  out.whole = { content: whole.content, usage: whole.usage };
  try {
    await client.messages.stream(req).finalMessage();
    out.error = 'none';
  } catch (e) { out.error = String(e.message); }
  console.log(JSON.stringify(out));
})().catch(e => { console.error(e); process.exit(1); });
)JS";

}  // namespace

TEST_F(NpmClients, OpenAiClientParsesTheFake) {
  auto reply = FakeReply::text("Hello from the fake, ünïcode included.")
                   .with_reasoning("pondering")
                   .with_tool_call({"call_1", "write_file", R"({"path":"a.txt","content":"x"})"})
                   .with_usage({.input = 10, .output = 20, .reasoning = 5, .cache_read = 3})
                   .split(4);
  // Pushed twice: the streamed and the whole request each take one copy, so both forms are checked
  // against the same content.
  fake.push(reply);
  fake.push(reply);
  fake.push(FakeReply::text("abc").stream_error({{"message", "Overloaded"}, {"type", "server_error"}}, 1));
  // The header is set as "Retry-After" but the script reads it in lower case, as header names
  // ignore case.
  fake.push(FakeReply::http_error(429, R"({"error":{"message":"slow down"}})").header("Retry-After", "3"));
  Json out = run_node(kOpenAiScript, fake.base_url());
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["stream"]["text"], "Hello from the fake, ünïcode included.");
  EXPECT_EQ(out["stream"]["reasoning"], "pondering");
  // The comparison is on the dumped text, so key order counts too. The arguments must arrive as a
  // JSON string, with its quotes escaped, after the script has joined the fragments.
  EXPECT_EQ(out["stream"]["calls"].dump(),
            R"([{"id":"call_1","name":"write_file","arguments":"{\"path\":\"a.txt\",\"content\":\"x\"}"}])");
  EXPECT_EQ(out["stream"]["usage"]["prompt_tokens"], 10);
  EXPECT_EQ(out["stream"]["usage"]["completion_tokens_details"]["reasoning_tokens"], 5);
  EXPECT_EQ(out["stream"]["finish"], "tool_calls");
  EXPECT_EQ(out["whole"]["text"], "Hello from the fake, ünïcode included.");
  EXPECT_EQ(out["error"], "Overloaded");
  EXPECT_EQ(out["http"]["status"], 429);
  EXPECT_EQ(out["http"]["retry"], "3");
  // Shows that the client's API key reached the fake as a bearer token on the first request.
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer sk-test");
}

TEST_F(NpmClients, AnthropicClientParsesTheFake) {
  auto reply = FakeReply::text("Hi there")
                   .with_reasoning("let me think")
                   .with_tool_call({"toolu_1", "read_file", R"({"path":"src/main.cpp","limit":20})"})
                   .with_usage({.input = 7, .output = 9, .cache_read = 100, .cache_write = 4})
                   .split(3);
  fake.push(reply);
  fake.push(reply);
  fake.push(FakeReply::text("abc").stream_error({{"type", "overloaded_error"}, {"message", "Overloaded"}}, 2));
  Json out = run_node(kAnthropicScript, fake.base_url());
  ASSERT_TRUE(out.is_object());
  // The expected block order is thinking, text, tool use. Here the tool input is an object, not a
  // string as in the OpenAI format, and the thinking block carries the signature that the fake
  // supplies.
  const char* content =
      R"([{"type":"thinking","thinking":"let me think","signature":"fake-signature"},{"type":"text","text":"Hi there"},)"
      R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"src/main.cpp","limit":20}}])";
  // The SDK may add fields of its own (citations); compare the ones the wire carries.
  for (const char* which : {"stream", "whole"}) {
    SCOPED_TRACE(which);
    Json got = out[which]["content"];
    Json want = Json::parse(content);
    // Fatal on purpose: the loop below indexes got by the positions of want, so the sizes must
    // agree first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      for (auto& [k, v] : want[i].items()) EXPECT_EQ(got[i][k], v) << k;
    // Cached tokens are reported beside the input, not inside it: 7 stays 7 although 100 more were
    // read from the cache.
    EXPECT_EQ(out[which]["usage"]["input_tokens"], 7);
    EXPECT_EQ(out[which]["usage"]["output_tokens"], 9);
    EXPECT_EQ(out[which]["usage"]["cache_read_input_tokens"], 100);
  }
  EXPECT_EQ(out["stream"]["stop"], "tool_use");
  EXPECT_NE(out["error"], "none");
  // Looks for the word inside the message because the client may wrap the error body in text of
  // its own.
  EXPECT_NE(out["error"].get<std::string>().find("Overloaded"), std::string::npos) << out["error"];
}
