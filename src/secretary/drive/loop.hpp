// The page driver loop: reaches a goal on the open page of a web app by asking the
// Zaderurud's model for one action at a time over a numbered snapshot, until the model says
// done and an optional check of the page agrees. Three attempts of `max_steps` steps each,
// with a repair pass (the model's diagnosis, stored in memory) and a fresh load of the app
// between two attempts. Callers open the app first; the loop reopens it only between attempts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/drive/reply.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive {

// A check of the live page, run each time the model reports done; every call runs one fresh
// check: success, or the feedback text the model gets back.
using Verifier = std::function<core::Status()>;

inline constexpr size_t kAttempts = 3;
inline constexpr size_t kSendSteps = 32;
inline constexpr size_t kLookupSteps = 12;
inline constexpr size_t kSnapshotBudget = 24000;
inline constexpr size_t kSmallestSnapshotBudget = 4000;
inline constexpr std::chrono::milliseconds kSettlePause{900};

inline constexpr std::string_view kUploadRefused = "upload refused: only a file named in the task can be attached";
// True when the path is not blank and the goal names it verbatim.
bool upload_allowed(std::string_view goal, std::string_view path);

// "the assistant ran out of steps (N) without finishing the task"
std::string out_of_steps_text(size_t max_steps);

// For an upload whose target is no input element of the latest snapshot: the target "[n]" of
// the snapshot's file input, when it has one; else the action unchanged.
DriveAction find_file_input_index(cdp::CdpBackend& browser, DriveAction action);

// The model's final note on success, else "LLM call failed: {error}" or
// "after 3 attempts: {issue}" (or the stop's text when the caller stopped the run).
core::Result<std::string> drive_goal(std::string goal, app_state::AppState& state,
                                     const std::shared_ptr<cdp::CdpBackend>& browser, std::string_view company_id,
                                     std::string_view app_id, const webapp::WebAppSpec& spec, size_t max_steps,
                                     Verifier verifier = {}, const Waits& waits = {});

}  // namespace secretary::drive
