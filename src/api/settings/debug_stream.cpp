/*
 * Hands each request to stream_capture with the application's data directory, so the handlers hold
 * no state between calls. Only the append reads a request body, and a refused body returns before
 * the capture is touched.
 */
#include "api/settings/debug_stream.hpp"

#include "api/http/json_body.hpp"
#include "app_state/app_state.hpp"
#include "events/stream_capture.hpp"

namespace api::settings {

namespace {
Response ok() {
  Json out = Json::object();
  out["ok"] = true;
  return Response::json(200, out);
}
}  // namespace

Response debug_stream_get(const ApiState& st, Request&) {
  // The whole capture is read into one string; the attachment header makes a browser save it
  // instead of showing it.
  Response r = Response::text(200, stream_capture::read_all(st.app->data_dir()), "application/jsonl");
  r.set_header("Content-Disposition", "attachment; filename=\"tolvane-stream.jsonl\"");
  return r;
}

Response debug_stream_post(const ApiState& st, Request& req) {
  Json value;
  if (auto refused = read_json_body(req, value)) return *refused;
  // append_frontend is given no directory, so init has to name it first.
  stream_capture::init(st.app->data_dir());
  stream_capture::append_frontend(value);
  return ok();
}

Response debug_stream_clear(const ApiState& st, Request&) {
  stream_capture::clear(st.app->data_dir());
  return ok();
}

Response debug_stream_stats(const ApiState& st, Request&) {
  return Response::json(200, stream_capture::stats(st.app->data_dir()));
}

}  // namespace api::settings
