// The Anthropic messages format: typed content blocks, tool results gathered into user
// turns, base64 image blocks, and the prompt-cache marks.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace llm::anthropic {

// Set once, for the rest of the process, when a provider asks for earlier reasoning to be
// passed back as thinking blocks; every encoder reads it when it builds a body.
extern std::atomic<bool> THINKING_PASSBACK_BLOCK_STYLE;

// The `messages` array (system messages left out).
Json anthropic_messages(const std::vector<ChatRequestMessage>& messages, bool thinking);
// Image blocks of the base64 data URLs among `images`; other references are dropped.
Json anthropic_image_blocks(const std::vector<std::string>& images);
// Whether this request carries prompt-cache marks.
bool should_apply_anthropic_cache_control(const LlmConfig& config, const std::string& system_text);
// The marked form of the `system` field.
Json system_with_cache_control(const std::string& system_text);
// Puts the cache mark on the last content block of the last message.
void mark_last_block_cacheable(Json& messages);
// {"type": "ephemeral"}
Json cache_mark();

}  // namespace llm::anthropic
