// Helpers shared by the LLM client tests: configs pointing at the fake, draining a stream.
#pragma once

#include <string>
#include <vector>

#include "fake_provider.hpp"
#include "llm/generate.hpp"

namespace llm_test {

// Everything one stream delivered, sorted by kind. Text pieces are joined, so the boundaries
// between deltas are lost; calls, tool deltas and errors keep their arrival order.
struct Drained {
  std::string text;
  std::string reasoning;
  std::string answer;
  std::vector<llm::ToolCallRef> calls;
  std::vector<llm::StreamEvent::ToolDelta> tool_deltas;
  std::vector<std::string> errors;
  size_t events = 0;
  // True only when the channel itself finished; it stays false when time ran out, which lets a
  // test tell a full stream from a cut one.
  bool closed = false;
};

// Receives until the channel closes (or 10 s pass, which fails the test).
inline Drained drain(llm::LlmStream& s) {
  Drained d;
  auto clock = core::system_clock();
  // One deadline covers the whole drain; it is not renewed for each event.
  auto deadline = clock->now() + std::chrono::seconds(10);
  while (clock->now() < deadline) {
    auto e = s.events.recv_until(*clock, deadline);
    // No event means either a closed channel or an expired wait, and is_finished tells the two
    // apart.
    if (!e) {
      d.closed = s.events.is_finished();
      break;
    }
    // Counts kinds without a branch below too, such as ServerToolResult.
    ++d.events;
    if (auto t = e->as<llm::StreamEvent::Text>()) d.text += t->text;
    if (auto t = e->as<llm::StreamEvent::Reasoning>()) d.reasoning += t->text;
    if (auto t = e->as<llm::StreamEvent::AnswerDelta>()) d.answer += t->text;
    if (auto t = e->as<llm::StreamEvent::ToolDelta>()) d.tool_deltas.push_back(*t);
    if (auto t = e->as<llm::StreamEvent::ToolCall>()) d.calls.push_back(t->call);
    if (auto t = e->as<llm::StreamEvent::Error>()) d.errors.push_back(t->message);
  }
  return d;
}

inline const char* provider_name(testing_support::WireFormat f) {
  switch (f) {
    case testing_support::WireFormat::OpenAi: return "openai";
    case testing_support::WireFormat::Anthropic: return "anthropic";
    case testing_support::WireFormat::Ollama: return "ollama";
  }
  // Reached only for a value outside the three enumerators.
  return "openai";
}

// The default model is the same for each wire format, so pass one when the test depends on the
// model name.
inline llm::LlmConfig config_for(const testing_support::FakeProvider& fake, testing_support::WireFormat f,
                                 std::string model = "gpt-4o") {
  llm::LlmConfig c;
  c.provider = provider_name(f);
  c.model = std::move(model);
  c.api_key = "sk-test";
  c.base_url = fake.base_url();
  return c;
}

inline std::vector<llm::ChatRequestMessage> hello() {
  return {llm::ChatRequestMessage::simple("system", "Be brief."), llm::ChatRequestMessage::simple("user", "Hi")};
}

}  // namespace llm_test
