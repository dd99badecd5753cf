// The two ways to call a model: a whole reply (generate) for side tasks, and a live reply
// (generate_stream) that returns once the response head is in and leaves a reader thread
// feeding parsed events into a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "llm/errors.hpp"
#include "llm/stream.hpp"
#include "llm/types.hpp"

namespace llm {

// The whole reply of a non-streaming call.
struct LlmResponse {
  std::string text;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
};

// A live reply. `events` closes after the last event; `usage` then holds the final counts
// (absent when the provider reported none); `last_activity_ms` is the wall-clock time of the
// last bytes received.
struct LlmStream {
  core::Receiver<StreamEvent> events;
  SharedUsage usage;
  std::shared_ptr<std::atomic<uint64_t>> last_activity_ms;
};

namespace generate {

// Total time-outs of one call.
inline constexpr std::chrono::milliseconds kWholeTimeout{90'000};
inline constexpr std::chrono::milliseconds kStreamTimeout{1'800'000};
// The thinking budget of Anthropic-format calls (lowered below a smaller max_tokens).
inline constexpr uint32_t kThinkingBudget = 2048;

LlmResult<LlmResponse> generate(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages,
                                const std::vector<std::string>& stop);

// The same whole reply within `limit` instead of the usual total time-out; a stop request
// ends the call at once (code "interrupted"), running out of time fails with the code "timeout".
LlmResult<LlmResponse> generate_within(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages,
                                       std::chrono::milliseconds limit, std::stop_token stop);

LlmResult<LlmStream> generate_stream(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages,
                                     const std::vector<ToolDef>& tools, const std::vector<std::string>& stop,
                                     InterruptFlag interrupt = nullptr);

// Request bodies (exposed for tests and for callers that log what they send).
Json build_body(bool anthropic, const std::string& protocol, const std::vector<ChatRequestMessage>& messages,
                const LlmConfig& config, const std::vector<std::string>& stop);
Json build_stream_body(bool anthropic, const std::string& protocol, const std::vector<ChatRequestMessage>& messages,
                       const LlmConfig& config, const Json& tools, bool has_tools, const std::vector<std::string>& stop);
// The tools array of a streamed call (with the web-search tool for DeepSeek).
Json stream_tools(const LlmConfig& config, const std::vector<ToolDef>& tools);

// The text of the Error event sent when a stream ends without its end marker.
inline constexpr const char* kIncompleteStream =
    "The reply from the AI provider ended before it was complete (network_error)";

// How the body of a streamed call is read. Lines: server-sent events or JSON lines, each
// line decoded as it arrives. Whole: one JSON document (a provider that answered without
// streaming), decoded when the body has ended. Json and Unknown are what the head says
// before the first text shows which of the two the body is.
enum class BodyShape { Lines, Whole, Json, Unknown };
// The shape the Content-Type of the answer points to (Lines, Json or Unknown).
BodyShape shape_from_head(const std::optional<std::string>& content_type);
// The shape of the body once its first non-blank text is in (nullopt while there is none):
// an object or array under a JSON type is a whole reply; with no usable type it is one too,
// except for Ollama, whose lines are objects as well.
std::optional<BodyShape> shape_from_start(BodyShape head, std::string_view protocol, std::string_view text);

// Incremental UTF-8 decoding for byte chunks: appends the valid text of `pending` + `bytes`
// to `out`, one U+FFFD per maximal invalid subpart, and keeps an incomplete last character
// in `pending`.
void decode_utf8_chunk(std::string& pending, std::string_view bytes, std::string& out);

}  // namespace generate
}  // namespace llm
