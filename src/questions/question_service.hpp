// The question service: asks the user a question from an agent run (the ask_user tool and
// guard confirmations) and waits for the reply that arrives through the session API. Tools
// only hold a shared reference and call ask(); the service itself lives in the HTTP layer's
// state and is implemented with the questions area.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace app_state { struct AppState; }

namespace questions {

struct Answer {
  std::string question_id;           // "question-" + a new identifier
  std::vector<std::string> answers;  // the options the user chose, or the text they typed
};

class QuestionService {
 public:
  virtual ~QuestionService() = default;

  // Stores a "question" part (state "waiting", the given kind: "ask" or "guard") in the
  // message, emits "question.asked" and blocks the calling thread until the user replies
  // (at most 24 hours). A dismissal, a rejection of the session's questions or the time-out
  // is an error.
  virtual core::Result<Answer> ask(const std::shared_ptr<app_state::AppState>& state, const std::string& session_id,
                                   const std::string& message_id, const std::string& question,
                                   const std::vector<std::string>& options, const std::string& kind) = 0;
};

}  // namespace questions
