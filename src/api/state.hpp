// The value every HTTP handler receives: the application state and the few objects that
// belong to the HTTP layer. Copies share the same five objects.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "state/app_state.hpp"

// Services of later subsystems; their members stay null until those subsystems exist.
namespace questions { class QuestionService; }
namespace guard { class Guard; }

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

struct ApiState {
  std::shared_ptr<models::AppState> app;
  std::shared_ptr<questions::QuestionService> questions;
  std::shared_ptr<AbortFlags> aborts;
  std::shared_ptr<RunStates> runs;
  std::shared_ptr<const guard::Guard> guard;

  // Fresh abort and run maps and the guard policy as loaded (TOLVANE_GUARD, else guard.json
  // in the data directory). The question service is made here once its implementation exists.
  static ApiState make(std::shared_ptr<models::AppState> app);
};

}  // namespace api
