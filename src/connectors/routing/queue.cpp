/*
 * Messages move from enqueue into their channel's lane and from there, one by one, to the handler
 * on a background worker. mu_ guards the lane map and each lane's own mutex guards its deque and
 * worker flag; the two are never held together, so work on one lane does not block the map.
 */
#include "connectors/routing/queue.hpp"

#include <cstdio>
#include <exception>

#include "core/background.hpp"

namespace connectors::routing {

std::optional<std::string> InboundQueue::enqueue(InboundMessage msg, const Handler& dispatch) {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard g(mu_);
    auto& slot = lanes_[msg.channel_id];
    if (!slot) slot = std::make_shared<Lane>();
    lane = slot;
  }
  bool start = false;
  {
    std::lock_guard g(lane->mu);
    if (lane->queue.size() >= kQueueCapacity) return std::string("channel queue is full");
    lane->queue.push_back(std::move(msg));
    // The flag changes under the same lock as the push, so a worker about to end either sees this
    // message or has already cleared the flag, and a lane never gets two workers.
    if (!lane->worker) lane->worker = start = true;
  }
  if (start) core::background::spawn([lane, dispatch] { work(lane, dispatch); });
  return std::nullopt;
}

size_t InboundQueue::waiting(const std::string& channel_id) const {
  std::shared_ptr<Lane> lane;
  {
    std::lock_guard g(mu_);
    auto it = lanes_.find(channel_id);
    if (it == lanes_.end()) return 0;
    lane = it->second;
  }
  std::lock_guard g(lane->mu);
  return lane->queue.size();
}

void InboundQueue::work(std::shared_ptr<Lane> lane, Handler dispatch) {
  while (true) {
    InboundMessage msg;
    {
      std::lock_guard lock(lane->mu);
      if (lane->queue.empty()) {
        // Nothing waits: the worker ends and the channel's next message starts a new one, so
        // an idle channel holds no thread.
        lane->worker = false;
        return;
      }
      msg = std::move(lane->queue.front());
      lane->queue.pop_front();
    }
    // An exception leaving the loop would keep the worker flag set, and later messages would start
    // no new worker.
    try {
      dispatch(std::move(msg));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[inbound] dispatch of a message failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[inbound] dispatch of a message failed\n");
    }
  }
}

}  // namespace connectors::routing
