#include "api/memory/memory.hpp"

#include "memory_report/report.hpp"

namespace api::memory {

Response memory_change_reports(const ApiState& st, Request&) {
  Json body = Json::object();
  body["reports"] = core::json::write_value(memory_report::load(st.app->data_dir()));
  return Response::json(200, body);
}

}  // namespace api::memory
