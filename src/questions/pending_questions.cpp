#include "questions/pending_questions.hpp"

#include "agent/parts.hpp"
#include "app_state/app_state.hpp"
#include "stores/json_files.hpp"

namespace questions {

using core::json::Json;

namespace {

std::string part_id(const std::string& request_id) { return "question-" + request_id; }

// The part of an answered or dismissed question: it replaces the waiting part whole, so
// the offered options are gone.
Json answered_part(const std::string& request_id, const PendingQuestion& q, std::string answer) {
  Json part = Json::object();
  part["type"] = "question";
  part["id"] = part_id(request_id);
  part["question"] = q.question;
  part["answer"] = std::move(answer);
  part["state"] = "answered";
  part["kind"] = q.kind;
  return agent::tag_part(std::move(part), "main");
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

PendingQuestions::PendingQuestions(std::shared_ptr<core::Clock> clock) : clock_(std::move(clock)) {}

core::Result<Answer> PendingQuestions::ask(const std::shared_ptr<app_state::AppState>& state,
                                          const std::string& session_id, const std::string& message_id,
                                          const std::string& question, const std::vector<std::string>& options,
                                          const std::string& kind) {
  const std::string request_id = stores::new_id();
  auto [tx, rx] = core::make_oneshot<QuestionOutcome>();
  // Lives exactly as long as this call: an entry whose token has expired has no asker.
  auto waiting = std::make_shared<char>(0);
  Json part = Json::object();
  part["type"] = "question";
  part["id"] = part_id(request_id);
  part["question"] = question;
  part["options"] = options;
  part["answer"] = "";
  part["state"] = "waiting";
  part["kind"] = kind;
  // The waiting part is stored before the question can be dismissed, so a dismissal's
  // part always comes after it. Nobody can answer yet: the request id is first announced
  // by question.asked below.
  persist_and_emit_part(*state, session_id, message_id, agent::tag_part(std::move(part), "main"));
  {
    std::lock_guard g(mu_);
    pending_[request_id] = PendingQuestion{question, session_id, message_id, kind,
                                           std::make_shared<core::OneshotSender<QuestionOutcome>>(std::move(tx)),
                                           waiting};
  }
  Json asked = Json::object();
  asked["request_id"] = request_id;
  asked["session_id"] = session_id;
  asked["question"] = question;
  asked["options"] = options;
  asked["message_id"] = message_id;
  asked["kind"] = kind;
  state->bus().emit(session_id, "question.asked", asked);

  auto outcome = rx.wait_until(*clock_, clock_->now() + kAskWait);
  bool expired = false;
  {
    std::lock_guard g(mu_);
    // Whoever removes the entry ends the question. Finding it still here means nobody
    // answered within the wait; otherwise its remover has sent the outcome under this lock.
    expired = pending_.erase(request_id) > 0;
    if (!outcome) outcome = rx.try_get();
  }
  if (expired) {
    // Nobody can answer the question any more: the chat shows it dismissed rather than a
    // prompt that every reply would refuse.
    dismiss(*state, request_id, PendingQuestion{question, session_id, message_id, kind, nullptr, {}});
    return core::fail("the question was not answered in time");
  }
  if (!outcome) return core::fail("the question was not answered in time");
  if (std::holds_alternative<QuestionRejected>(*outcome)) return core::fail("the question was dismissed");
  return Answer{part_id(request_id), std::get<std::vector<std::string>>(*outcome)};
}

bool PendingQuestions::reply(app_state::AppState& state, const std::string& request_id,
                            const std::vector<std::string>& answers) {
  PendingQuestion q;
  bool delivered = false;
  {
    // The entry is present only while its asker waits (the asker removes it under this
    // lock when its wait ends and then looks once more for a value), so a send made while
    // the entry is held here reaches the asker unless the asker's call is gone altogether.
    std::lock_guard g(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    q = std::move(it->second);
    pending_.erase(it);
    delivered = q.reply && !q.asker.expired();
    if (delivered) q.reply->send(QuestionOutcome{answers});
  }
  if (!delivered) {
    // Nobody waits for this answer and nobody else can give one: the question ends
    // dismissed instead of waiting for good.
    dismiss(state, request_id, q);
    return false;
  }
  persist_and_emit_part(state, q.session_id, q.message_id, answered_part(request_id, q, join(answers, ", ")));
  Json props = Json::object();
  props["request_id"] = request_id;
  props["session_id"] = q.session_id;
  props["answers"] = answers;
  state.bus().emit(q.session_id, "question.replied", props);
  return true;
}

bool PendingQuestions::reject(app_state::AppState& state, const std::string& request_id) {
  PendingQuestion q;
  {
    std::lock_guard g(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    q = std::move(it->second);
    pending_.erase(it);
    if (q.reply) q.reply->send(QuestionRejected{});
  }
  dismiss(state, request_id, q);
  return true;
}

void PendingQuestions::dismiss(app_state::AppState& state, const std::string& request_id, const PendingQuestion& q) {
  persist_and_emit_part(state, q.session_id, q.message_id, answered_part(request_id, q, "Dismissed"));
  Json props = Json::object();
  props["request_id"] = request_id;
  props["session_id"] = q.session_id;
  state.bus().emit(q.session_id, "question.rejected", props);
}

void PendingQuestions::reject_all_for_session(app_state::AppState& state, const std::string& session_id) {
  std::vector<std::pair<std::string, PendingQuestion>> dismissed;
  {
    std::lock_guard g(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.session_id == session_id) {
        if (it->second.reply) it->second.reply->send(QuestionRejected{});
        dismissed.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [id, q] : dismissed) {
    persist_and_emit_part(state, q.session_id, q.message_id, answered_part(id, q, "Dismissed"));
  }
}

void PendingQuestions::persist_and_emit_part(app_state::AppState& state, const std::string& session_id,
                                            const std::string& message_id, const Json& part) {
  {
    auto store = state.sessions.lock();
    std::vector<Json> parts;
    if (auto m = store->get_message(session_id, message_id)) parts = std::move(m->parts);
    bool replaced = false;
    // Two parts without an id count as the same part; a missing id never equals a present one.
    auto id_of = [](const Json& p) -> const Json* {
      if (!p.is_object()) return nullptr;
      auto it = p.find("id");
      return it == p.end() ? nullptr : &*it;
    };
    const Json* new_id = id_of(part);
    for (auto& p : parts) {
      const Json* id = id_of(p);
      if ((!id && !new_id) || (id && new_id && *id == *new_id)) {
        p = part;
        replaced = true;
        break;
      }
    }
    if (!replaced) parts.push_back(part);
    store->update_message(session_id, message_id, {{"parts", Json(parts)}});
  }
  state.bus().emit_message_part(session_id, message_id, part);
}

std::vector<std::string> PendingQuestions::pending_for_session(const std::string& session_id) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [id, q] : pending_) {
    if (q.session_id == session_id) out.push_back(id);
  }
  return out;
}

}  // namespace questions
