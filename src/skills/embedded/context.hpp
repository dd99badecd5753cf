// The context of one built-in endpoint call.
#pragma once

#include <optional>
#include <string>

namespace skills::embedded {

// Where an endpoint's emitted events go: a channel id. Delivery into the channel runtime
// comes with the endpoint event emission; until then a sink receives nothing.
struct EmitSink {
  std::string channel_id;
};

struct EndpointCtx {
  std::string channel_id;  // empty when the call belongs to no channel
  std::optional<EmitSink> emit;

  // The namespace of the call in the skill state file: "ch:<channel id>", else "skill".
  std::string state_ns() const { return channel_id.empty() ? "skill" : "ch:" + channel_id; }
};

}  // namespace skills::embedded
