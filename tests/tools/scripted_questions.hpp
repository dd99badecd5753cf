// A question service for tests: records each question and answers from a script, the way
// the user would through the session API.
#pragma once

#include <deque>
#include <mutex>

#include "questions/question_service.hpp"

namespace testing_support {

struct AskedQuestion {
  std::string session_id, message_id, question, kind;
  std::vector<std::string> options;
};

class ScriptedQuestions : public questions::QuestionService {
 public:
  // Each reply: the answers, or nullopt for a dismissal.
  void reply(std::optional<std::vector<std::string>> answers) {
    std::lock_guard g(mu_);
    replies_.push_back(std::move(answers));
  }
  core::Result<questions::Answer> ask(const std::shared_ptr<app_state::AppState>&, const std::string& session_id,
                                      const std::string& message_id, const std::string& question,
                                      const std::vector<std::string>& options, const std::string& kind) override {
    std::lock_guard g(mu_);
    asked.push_back({session_id, message_id, question, kind, options});
    if (replies_.empty()) return core::fail("the question was dismissed");
    auto r = std::move(replies_.front());
    replies_.pop_front();
    if (!r) return core::fail("the question was dismissed");
    return questions::Answer{"question-" + std::to_string(asked.size()), std::move(*r)};
  }
  std::vector<AskedQuestion> asked;

 private:
  std::mutex mu_;
  std::deque<std::optional<std::vector<std::string>>> replies_;
};

}  // namespace testing_support
