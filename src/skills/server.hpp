// Skill servers: the built-in endpoint server or an external program (Node or Python) per
// skill, started on demand, probed until healthy and recorded in the skill manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace skills { class SkillManager; }

namespace skills::server {

// How long an external server has to answer its health probe, and the pause between probes.
inline constexpr std::chrono::milliseconds kExternalHealthWait{15000};
inline constexpr std::chrono::milliseconds kExternalProbePause{250};

// Starts the skill's server unless it runs and answers its base URL; none when the skill
// has no server. Overlapping calls for one skill start one server.
core::Result<std::optional<std::string>> ensure_server(const std::shared_ptr<SkillManager>& manager,
                                                       const std::string& name);
// A port that the system assigned on 127.0.0.1 just now.
core::Result<uint16_t> find_free_port();
// Starts in the background the servers of the manager's eligible skills: those with
// built-in endpoints, and installed ones with an interactive server program.
void spawn_boot_servers(const std::shared_ptr<SkillManager>& manager);

}  // namespace skills::server
