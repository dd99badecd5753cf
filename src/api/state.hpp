// The value every HTTP handler receives: the application state and the few objects that
// belong to the HTTP layer. Copies share the same objects.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "app_state/app_state.hpp"

// Services of later subsystems; their members stay null until those subsystems exist.
namespace questions { class PendingQuestions; }
namespace guard { class Guard; }
namespace api::sse { class StreamHub; }

namespace api {

// One running chat turn; defined by the turn runner.
struct RunState;

struct AbortFlags {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

struct RunStates {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RunState>> runs;
};

// The clock and intervals of the event streams: a heartbeat frame at once and then every
// `heartbeat`, a keep-alive comment after `keep_alive` without any frame. Tests put a
// manual clock here.
struct StreamTiming {
  std::shared_ptr<core::Clock> clock = core::system_clock();
  core::Clock::duration heartbeat = std::chrono::seconds(15);
  core::Clock::duration keep_alive = std::chrono::seconds(15);
};

struct ApiState {
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<questions::PendingQuestions> questions;  // hands out as questions::QuestionService
  std::shared_ptr<AbortFlags> aborts;
  std::shared_ptr<RunStates> runs;
  std::shared_ptr<const guard::Guard> guard;
  std::shared_ptr<StreamTiming> streams;
  // Serves every open event stream on one thread (started with the first stream).
  std::shared_ptr<sse::StreamHub> stream_hub;
  // The clock of the chat turns' own waits (the pause before a queued message starts).
  std::shared_ptr<core::Clock> turn_clock = core::system_clock();
  // The clock of a relay deployment's pauses between health checks.
  std::shared_ptr<core::Clock> deploy_clock = core::system_clock();
  // The clock of the workflow assistant's pauses between model-call tries.
  std::shared_ptr<core::Clock> assistant_clock = core::system_clock();

  // Fresh abort and run maps, the question service, the stream timing on the system clock
  // and the guard policy as loaded (TOLVANE_GUARD, else guard.json in the data directory).
  static ApiState make(std::shared_ptr<app_state::AppState> app);
};

}  // namespace api
