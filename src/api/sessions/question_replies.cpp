// Ending an agent's wait on a question: the user's reply or dismissal. The question is
// found by its request id alone; the session in the path is not consulted.
#include "api/http/json_body.hpp"
#include "api/sessions/sessions.hpp"
#include "questions/pending_questions.hpp"

namespace api::sessions {

namespace {

Response ok_or_not_found(bool ok) {
  if (!ok) return Response::error(404, "Question not found");
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}

}  // namespace

Response reply_question(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::vector<std::string> answers;
  core::json::RecordReader r("QuestionReplyRequest");
  r.field("answers", answers, core::json::Need::Optional);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  if (!st.questions) return Response::error(404, "Question not found");
  return ok_or_not_found(st.questions->reply(*st.app, req.param("request_id"), answers));
}

Response reject_question(const ApiState& st, Request& req) {
  if (!st.questions) return Response::error(404, "Question not found");
  return ok_or_not_found(st.questions->reject(*st.app, req.param("request_id")));
}

}  // namespace api::sessions
