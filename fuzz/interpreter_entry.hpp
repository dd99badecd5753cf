// The one fuzzing entry of the code interpreter: the input is read as a code action and
// goes through the lexer, both parsers, the string-literal reader and `execute`. The
// libFuzzer target and the corpus-replay test (built with g++ under `make test`) both call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "executor/exec.hpp"
#include "executor/lexer.hpp"
#include "executor/parser.hpp"

namespace fuzz_entry {

inline int run_interpreter(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)executor::lexer::tokenize(text);
  (void)executor::parser::parse_expr_str(text);
  auto chars = executor::lexer::decode(text);
  for (size_t i = 0; i < chars.size() && i < 8; ++i) (void)executor::read_string(chars, i);

  // Tight limits keep every input quick; the defaults are far larger.
  executor::exec::ExecLimits limits;
  limits.max_loop_passes = 20000;
  limits.max_output_bytes = 64u << 10;
  limits.max_value_bytes = 64u << 10;
  limits.max_value_depth = 50;
  executor::exec::PythonExecutor ex(limits);
  auto host = [](const std::string& name, std::vector<executor::value::Value> args,
                 executor::exec::KwArgs kwargs) -> core::Result<executor::value::Value> {
    if (name == "run_bash") return core::fail("refused");
    executor::value::List out;
    out.push_back(executor::value::Value::str(name));
    for (auto& a : args) out.push_back(std::move(a));
    for (auto& [k, v] : kwargs) out.push_back(executor::value::Value::list({executor::value::Value::str(k), std::move(v)}));
    return executor::value::Value::list(std::move(out));
  };
  auto r = ex.execute(text, host);
  if (r.ok()) (void)r->answer.to_display();
  return 0;
}

}  // namespace fuzz_entry
