// The question service as the program runs it: pending questions kept in memory under
// their request id, each with the one-shot channel its asker waits on. Answers arrive
// through the session API (reply, reject) or the terminal front end; turn interrupts and
// rollbacks dismiss a session's questions. Every way out of the map (reply, reject, the
// session's dismissal, the asker's own time-out) removes the entry first, so a question is
// answered at most once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "questions/question_service.hpp"

namespace questions {

// What a waiting asker receives when its question is dismissed.
struct QuestionRejected {};

using QuestionOutcome = std::variant<std::vector<std::string>, QuestionRejected>;

// How long an asker waits for the user.
inline constexpr std::chrono::seconds kAskWait{86'400};

struct PendingQuestion {
  std::string question;
  std::string session_id;
  std::string message_id;  // the assistant message holding the question part
  std::string kind;        // "ask", "guard", ...
  std::shared_ptr<core::OneshotSender<QuestionOutcome>> reply;
  std::weak_ptr<const void> asker;  // expires when the asking call has ended
};

class PendingQuestions final : public QuestionService {
 public:
  explicit PendingQuestions(std::shared_ptr<core::Clock> clock = core::system_clock());

  // Stores a "question" part (state "waiting") in the message, emits "question.asked" and
  // blocks the calling thread until the user replies or kAskWait passes. A dismissal, a
  // rejection of the session's questions or the time-out is an error; a question that timed
  // out is marked dismissed (and "question.rejected" emitted), since nobody can answer it.
  core::Result<Answer> ask(const std::shared_ptr<app_state::AppState>& state, const std::string& session_id,
                           const std::string& message_id, const std::string& question,
                           const std::vector<std::string>& options, const std::string& kind) override;

  // Hands the answers to the waiting asker, rewrites the part as answered and emits
  // "question.replied". False when no question is pending under the id; also false when
  // its asker no longer waits, and then the question ends dismissed as by reject().
  bool reply(app_state::AppState& state, const std::string& request_id, const std::vector<std::string>& answers);
  // Dismisses the question: the asker gets QuestionRejected, the part reads "Dismissed",
  // "question.rejected" is emitted. False when no question is pending under the id.
  bool reject(app_state::AppState& state, const std::string& request_id);
  // Dismisses every pending question of a session without a "question.rejected" event
  // (turn interrupts and rollbacks).
  void reject_all_for_session(app_state::AppState& state, const std::string& session_id);

  // Replaces the part with the same id in the message's parts (or appends it), rewrites the
  // session file and emits "message.part" for the session.
  static void persist_and_emit_part(app_state::AppState& state, const std::string& session_id,
                                    const std::string& message_id, const core::json::Json& part);

  // Request ids of the pending questions of a session (for checks and tests).
  std::vector<std::string> pending_for_session(const std::string& session_id) const;

 private:
  // Marks the question's part "Dismissed" and emits "question.rejected".
  static void dismiss(app_state::AppState& state, const std::string& request_id, const PendingQuestion& q);

  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, PendingQuestion> pending_;
};

}  // namespace questions
