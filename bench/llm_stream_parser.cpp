// Throughput of the stream parser over a recorded 10 MB stream of each wire format: the
// reader's byte decoding and line splitting plus StreamParser::feed and finish.
#include <benchmark/benchmark.h>

#include <string>

#include "fake_provider.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "llm/stream.hpp"

using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::WireFormat;

namespace {

constexpr size_t kTarget = 10u << 20;

// One reply's worth of events: text and reasoning in small fragments, two tool calls whose
// arguments stream in pieces (one of them a file write, so the live preview runs), usage.
std::string one_reply(WireFormat f, int n) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Streaming text number " + std::to_string(n) + " with ünïcode — ";
  std::string content;
  for (int i = 0; i < 20; ++i) content += "line " + std::to_string(i) + " of the file\\n";
  auto reply = FakeReply::text(text)
                   .with_reasoning("Let me think about step " + std::to_string(n) + " for a moment.")
                   .with_tool_call({"call_" + std::to_string(n), "write_file",
                                    R"({"path":"src/file)" + std::to_string(n) + R"(.txt","content":")" + content + "\"}"})
                   .with_tool_call({"call_x" + std::to_string(n), "grep", R"({"pattern":"TODO","path":"src"})"})
                   .with_usage({.input = 1000, .output = 200, .reasoning = 20, .cache_read = 500})
                   .split(12);
  return FakeProvider::render(reply, f, true);
}

std::string recorded_stream(WireFormat f) {
  std::string all;
  for (int n = 0; all.size() < kTarget; ++n) all += one_reply(f, n);
  return all;
}

const char* protocol(WireFormat f) {
  return f == WireFormat::OpenAi ? "openai" : f == WireFormat::Anthropic ? "anthropic" : "ollama";
}

void BM_StreamParser(benchmark::State& state) {
  const auto f = static_cast<WireFormat>(state.range(0));
  const std::string body = recorded_stream(f);
  size_t events = 0;
  for (auto _ : state) {
    llm::stream::StreamParser parser(protocol(f));
    llm::UsageSlot usage;
    std::string pending, text;
    // 16 KiB chunks, as they come off the socket.
    for (size_t at = 0; at < body.size(); at += 16384) {
      llm::generate::decode_utf8_chunk(pending, std::string_view(body).substr(at, 16384), text);
      size_t from = 0;
      for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string_view line = core::text::trim(std::string_view(text).substr(from, nl - from));
        if (!line.empty()) events += parser.feed(line, usage).size();
      }
      text.erase(0, from);
    }
    events += parser.finish().size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["events_per_pass"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_StreamParser)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"format"})->Unit(benchmark::kMillisecond);
