// The context of one built-in endpoint call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace connectors::manager { class ConnectorManager; }

namespace skills::embedded {

// Whether a sink still delivers. Delivery happens under the lock, so once `close` returns
// no event of the sink is published any more.
struct SinkGate {
  std::mutex mu;
  bool closed = false;
  void close() {
    std::lock_guard g(mu);
    closed = true;
  }
};

// Where an endpoint's emitted events go: the channel they belong to and the connector
// manager whose inbound broadcast carries them (taken from the application state). A sink
// whose gate is closed (its background session was stopped) delivers nothing more.
struct EmitSink {
  std::string channel_id;
  std::shared_ptr<connectors::manager::ConnectorManager> channels;
  std::shared_ptr<SinkGate> gate = std::make_shared<SinkGate>();
};

// What the owner of a run (a background session) keeps to end it from outside: the stop
// that interrupts its script and the WebSocket handles the run opened.
struct RunControl {
  std::stop_source stop;
  std::mutex mu;
  std::vector<uint32_t> handles;
};

struct EndpointCtx {
  std::string channel_id;  // empty when the call belongs to no channel
  std::optional<EmitSink> emit;
  std::shared_ptr<RunControl> control;  // none for calls nobody stops from outside

  // The namespace of the call in the skill state file: "ch:<channel id>", else "skill".
  std::string state_ns() const { return channel_id.empty() ? "skill" : "ch:" + channel_id; }
};

}  // namespace skills::embedded
