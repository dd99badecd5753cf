// Rebuilds a run's step memory from a session's stored messages and their part records, so
// a new run of a session sees the earlier turns (tool work included) and honours the last
// compaction.
#pragma once

#include <optional>
#include <vector>

#include "agent/memory_step.hpp"
#include "models/session.hpp"

namespace agent::memory_rebuild {

// `skip` names the message the new run adds itself (the newest non-queued user message).
std::vector<MemoryStep> restore_memory_from_messages(const std::vector<models::Message>& messages,
                                                     std::optional<size_t> skip);

}  // namespace agent::memory_rebuild
