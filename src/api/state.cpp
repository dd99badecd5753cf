#include "api/state.hpp"

#include "api/events/events_stream.hpp"
#include "api/skills/setup_agent.hpp"
#include "guard/guard.hpp"
#include "memory_extract/extractor.hpp"
#include "questions/pending_questions.hpp"

namespace api {

ApiState ApiState::make(std::shared_ptr<app_state::AppState> app) {
  ApiState st;
  st.app = std::move(app);
  // Installs started through this process provision their environment with the setup agent.
  skills::setup::install_agent();
  // Background memory extraction (a test may have installed one on its own clock first).
  if (st.app) memory_extract::install(*st.app, core::system_clock());
  st.aborts = std::make_shared<AbortFlags>();
  st.runs = std::make_shared<RunStates>();
  st.questions = std::make_shared<questions::PendingQuestions>();
  st.streams = std::make_shared<StreamTiming>();
  st.stream_hub = std::make_shared<sse::StreamHub>(st.streams);
  st.guard = std::make_shared<const guard::Guard>(guard::Guard::load());
  return st;
}

}  // namespace api
