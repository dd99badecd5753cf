// The reply worker of the terminal screens: one thread per submitted prompt streams one plain
// model reply (no tools) for a system text and a user text and reports what arrives as
// messages on the screen's channel, which the screen drains between frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>

#include "cli/model_config.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace cli::screen {

struct StreamMsg {
  struct Text { std::string text; };
  struct Tool { std::string name; };
  struct Done {
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    double cost = 0;
  };
  struct Error { std::string text; };
  std::variant<Text, Tool, Done, Error> v;
};

// The model configuration a screen shares with its workers. A worker copies it when it
// starts and holds no lock while the reply streams, so a model switch never waits for a
// reply; the switch applies to the next turn.
struct SharedConfig {
  mutable std::shared_mutex mu;
  ModelConfig config;
  ModelConfig snapshot() const {
    std::shared_lock g(mu);
    return config;
  }
};

using AbortFlag = std::shared_ptr<std::atomic<bool>>;

// Streams one reply: Text for text and final-answer pieces, Tool with the name of each tool
// call, then Done with the call's input and output counts and its price. A call that cannot
// start fails with the call's message; an error event in the stream sends Error with the
// provider's message and fails with "provider error". Sends on a closed channel are dropped.
core::Result<void> stream_direct_tx(const ModelConfig& config, const std::string& system, const std::string& user,
                                    const core::Sender<StreamMsg>& tx, AbortFlag abort);

// The worker thread's body: stream_direct_tx on a copy of the shared configuration, and
// Error with the failure's text when it fails.
void worker_body(core::Sender<StreamMsg> tx, std::string system, std::string user,
                 std::shared_ptr<const SharedConfig> config, AbortFlag abort);

}  // namespace cli::screen
