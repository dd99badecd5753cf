// The make-a-skill prompt of a long chat: the transcript plus the prompt around it, over a
// session of 2,000 messages (user texts, assistant texts, tool calls and reasoning).
#include <benchmark/benchmark.h>

#include "skills/authoring.hpp"

namespace {

using core::json::Json;

// Even indexes become user messages and odd ones assistant messages, so the chat opens with the
// user and strictly alternates. The filler runs have fixed lengths, which keeps the size the same
// from run to run.
std::vector<models::Message> session(size_t n) {
  std::vector<models::Message> out;
  for (size_t i = 0; i < n; ++i) {
    models::Message m;
    if (i % 2 == 0) {
      m.role = "user";
      m.content = "Please convert report " + std::to_string(i) + " to PDF and " + std::string(300, 'x');
    } else {
      m.role = "assistant";
      // Only odd i arrive here, so i % 3 is zero for 3, 9, 15 and so on: 1, 5 and 7 get "build", 3
      // and 9 get "plan".
      m.mode = i % 3 ? "build" : "plan";
      m.parts.push_back(Json{{"type", "reasoning"}, {"text", std::string(400, 'r')}});
      m.parts.push_back(Json{{"type", "tool"}, {"name", "bash"}, {"input", {{"command", "pandoc in.md -o out.pdf"}}},
                             {"output", std::string(800, 'o')}});
      m.parts.push_back(Json{{"type", "text"}, {"text", std::string(600, 't')}});
    }
    out.push_back(std::move(m));
  }
  return out;
}

void BM_MakeSkillPrompt2000(benchmark::State& state) {
  const auto chat = session(2000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string transcript = skills::util::render_transcript(chat);
    std::string prompt = skills::util::build_skill_prompt(chat, "pdf conversion", "pdf-tools", "", true);
    // Overwritten rather than summed, so the counter shows the size of one pass however many
    // iterations run.
    bytes = transcript.size() + prompt.size();
    benchmark::DoNotOptimize(transcript);
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MakeSkillPrompt2000)->Unit(benchmark::kMillisecond);

}  // namespace
