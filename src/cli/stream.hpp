// The terminal front end's direct line to a model: one system and one user message, no
// tools, the reply followed as it streams. stream_pure collects it silently; stream_direct
// shows it (spinner until the first text, live Markdown when standard output is a terminal,
// plain text otherwise) and returns what it showed.
#pragma once

#include <string>
#include <utility>

#include "cli/model_config.hpp"
#include "cli/writer.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "llm/usage.hpp"

namespace cli::cmd {

struct Reply {
  std::string text;
  llm::LlmUsage usage;
};

// The reply text and final usage; the failure's message when the call cannot start.
// Error events in the middle of the stream are ignored.
core::Result<Reply> stream_pure(const llm::LlmConfig& config, const std::string& system, const std::string& user);

// Shows the reply on `out` (standard output by default) as it arrives. A text delta that
// holds "∴" (a reasoning row) is neither shown nor kept. An error event ends the reply with
// its message as the failure.
core::Result<Reply> stream_direct(const ModelConfig& model, const std::string& system, const std::string& user);
core::Result<Reply> stream_direct_to(Writer& out, bool live, const ModelConfig& model, const std::string& system,
                                     const std::string& user);

}  // namespace cli::cmd
