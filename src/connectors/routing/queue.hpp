// The per-channel inbound queues: one bounded first-in-first-out queue of 256 waiting
// messages and one worker per channel id, so the messages of a channel are dispatched one at
// a time in arrival order while channels proceed in parallel.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connectors/types.hpp"

namespace connectors::routing {

inline constexpr size_t kQueueCapacity = 256;

class InboundQueue {
 public:
  using Handler = std::function<void(InboundMessage)>;

  // Queues the message on its channel's queue without waiting, starting the channel's worker
  // (with `dispatch`) when it has none; a worker ends when its queue is empty. The refusal reason
  // ("channel queue is full") or nothing.
  std::optional<std::string> enqueue(InboundMessage msg, const Handler& dispatch);

  // Messages waiting on a channel (not counting the one being dispatched).
  size_t waiting(const std::string& channel_id) const;

 private:
  struct Lane {
    std::mutex mu;
    std::deque<InboundMessage> queue;
    bool worker = false;
  };
  static void work(std::shared_ptr<Lane> lane, Handler dispatch);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lane>> lanes_;
};

}  // namespace connectors::routing
