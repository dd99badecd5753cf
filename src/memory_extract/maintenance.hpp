// The daily memory maintenance: right after start and then every 24 hours it prunes
// forgotten low-value entries and expires old ones in every memory folder, as the memory
// settings allow, and journals what it deleted as one "maintenance" report.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace app_state { struct AppState; }

namespace memory_extract {

inline constexpr std::string_view kMaintenanceService = "memory_maintenance";
inline constexpr std::chrono::hours kMaintenancePeriod{24};

// One maintenance pass over every memory folder; the number of entries deleted.
size_t run_maintenance_once(app_state::AppState& app);

// Starts the maintenance task, owned by the application's services (stopped and joined with
// them); the waits between runs are on `clock`.
core::Status spawn_daily_maintenance(app_state::AppState& app, std::shared_ptr<core::Clock> clock);

}  // namespace memory_extract
