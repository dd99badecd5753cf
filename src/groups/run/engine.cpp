#include "groups/run/engine.hpp"

#include "core/background.hpp"
#include "groups/run/file_watch.hpp"
#include "groups/run/schedule.hpp"

namespace groups::run {

bool start_engine(const api::ApiState& st, EngineClock clock) {
  // Switching the module on later does not start the loops; switching it off makes their
  // passes do nothing until it is on again.
  if (!st.app->settings.with([](auto& s) { return s.settings().modules.groups_enabled; })) return false;
  core::background::spawn([st, clock] { run_time_loop(st, core::background::stop_token(), clock); });
  core::background::spawn([st, clock] { run_file_watch(st, core::background::stop_token(), clock); });
  return true;
}

}  // namespace groups::run
