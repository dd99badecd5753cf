// Runs a code action and renders its result as one text: the output, or "ERR " and the
// error sentence; ";final=" and the answer are appended when a final answer was given.
#pragma once

#include <string>

#include "executor/exec.hpp"

namespace testing_support {

inline std::string run_code(const std::string& code, executor::exec::HostToolFn host = nullptr) {
  executor::exec::PythonExecutor ex;
  auto r = ex.execute(code, std::move(host));
  if (!r.ok()) return "ERR " + r.error().message;
  std::string out = r->output;
  if (r->is_final) out += ";final=" + r->answer.to_display();
  if (r->status) out += ";status=" + *r->status;
  return out;
}

// The echo of one expression statement: its display text or the bare error sentence.
inline std::string eval_text(const std::string& expr, const std::string& setup = "") {
  std::string out = run_code(setup + (setup.empty() ? "" : "\n") + expr);
  const std::string prefix = "ERR Code execution error: ";
  if (out.rfind(prefix, 0) == 0) return "ERR " + out.substr(prefix.size());
  return out;
}

}  // namespace testing_support
