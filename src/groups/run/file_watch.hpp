// Folder triggers: every three seconds the watch lists the folder of each enabled "folder"
// trigger of every enabled room and fires the trigger once for each file name that was not
// there at the trigger's previous listing. The listings live in memory only.
#pragma once

#include <map>
#include <stop_token>
#include <string>

#include "api/state.hpp"
#include "core/dir_signature.hpp"
#include "groups/run/clock.hpp"

namespace groups::run {

using core::dir_signature;
using core::DirSignature;

// The watch's memory between passes: "room:trigger" to the listing last taken for it.
using WatchState = std::map<std::string, DirSignature>;

// One pass: new names fire in a task per trigger, one after another in name order. A trigger
// whose previous listing was empty (or that is seen for the first time) only records.
void watch_pass(const api::ApiState& st, WatchState& state);

// Waits three seconds, makes a pass, and again, until `stop`.
void run_file_watch(api::ApiState st, std::stop_token stop, EngineClock clock = {});

}  // namespace groups::run
