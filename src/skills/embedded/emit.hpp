// What an endpoint's tv.emit does with an event: a message becomes an inbound event of the
// sink's channel, a typing notice goes to the conversation pacer, a list of ids becomes a
// deletion. One call takes at most one of these actions, in that order of precedence.
#pragma once

#include <optional>
#include <string_view>

#include "skills/embedded/context.hpp"

namespace skills::embedded {

// Reads the event (JSON text) and publishes it for the sink's channel. Nothing is reported:
// malformed events, a missing sink or peer and an absent receiver all end quietly.
void publish_channel_event(const std::optional<EmitSink>& sink, std::string_view event_json);

}  // namespace skills::embedded
