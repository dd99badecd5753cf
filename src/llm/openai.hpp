// Message encoders of the OpenAI-compatible and Ollama chat formats.
#pragma once

#include <vector>

#include "llm/types.hpp"

namespace llm::openai {

// The `messages` array without system messages (the body builders put the first system
// message in front themselves). `thinking` is the call's thinking flag.
Json openai_messages(const std::vector<ChatRequestMessage>& messages, bool thinking);

}  // namespace llm::openai

namespace llm {

// The Ollama `messages` array: role and content of every message, system ones included.
Json ollama_messages(const std::vector<ChatRequestMessage>& messages);

}  // namespace llm
