// The interpreter of agent code actions. `execute` parses a whole code action, runs it
// statement by statement against a fresh scope, collects printed lines, records a final
// answer, and sends every call of a host tool name to the caller's host tool function.
// Runaway code is bounded: loop passes, output bytes and value sizes have limits, and the
// run's stop token is checked between statements.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "executor/ast.hpp"
#include "executor/value.hpp"

namespace executor::exec {

using value::Value;
using KwArgs = std::vector<std::pair<std::string, Value>>;

// Runs the named tool for the code: name, positional values, keyword pairs, all exactly as
// evaluated. Its value becomes the call's value; its error sentence the call's error.
using HostToolFn = std::function<core::Result<Value>(const std::string& name, std::vector<Value> args, KwArgs kwargs)>;

struct CodeOutput {
  std::string output;                 // printed lines joined with "\n"
  std::optional<std::string> status;  // `status=` of final_answer
  Value answer;                       // the final answer, None when none was given
  bool is_final = false;
};

struct ExecLimits {
  size_t max_loop_passes = 10'000'000;     // `for` passes over a whole code action
  size_t max_output_bytes = 4u << 20;      // printed and echoed text
  size_t max_value_bytes = 64u << 20;      // one value: text bytes plus 16 per element
  size_t max_value_depth = 100;            // nesting of lists and dicts in one value
};

// The error of integer arithmetic whose result does not fit in 64 bits.
inline constexpr const char* kIntegerOverflow = "Integer overflow";

// "Code execution error: {}".
std::string exec_error(std::string_view sentence);

// True when calls of `name` go to the host tool function: `mcp_` tools, tools that an
// installed plugin offers (see set_plugin_tool_predicate) and the fixed list of tool names.
bool is_tool_name(std::string_view name);

// True for the names that are host tools whatever plugins are installed (`mcp_` names and
// the fixed list); the parser marks such calls once.
bool is_static_tool_name(std::string_view name);

// Installs the process-wide test "does an installed plugin offer a tool of this name"; the
// plugin manager sets it when it starts. Pass an empty function to remove it.
void set_plugin_tool_predicate(std::function<bool(std::string_view)> pred);

// The variables of one execution. Names get slots before the run (so lookups are index
// operations); a name first met at run time gets a new slot.
class Scope {
 public:
  int slot(const std::string& name);          // the slot of `name`, created when new
  int find(const std::string& name) const;    // -1 when the name has no slot
  const Value* get(int slot) const {
    return slot >= 0 && static_cast<size_t>(slot) < set_.size() && set_[static_cast<size_t>(slot)]
               ? &values_[static_cast<size_t>(slot)] : nullptr;
  }
  const Value* lookup(const std::string& name) const { return get(find(name)); }
  void put(int slot, Value v) {
    values_[static_cast<size_t>(slot)] = std::move(v);
    set_[static_cast<size_t>(slot)] = 1;
  }
  void unset(int slot) {
    values_[static_cast<size_t>(slot)] = Value();
    set_[static_cast<size_t>(slot)] = 0;
  }

 private:
  std::unordered_map<std::string, int> index_;
  std::vector<Value> values_;
  std::vector<uint8_t> set_;
};

// The state of one execution; gone when `execute` returns.
struct ExecState {
  Scope scope;
  std::vector<std::string> lines;
  bool is_final = false;
  Value answer;
  size_t output_bytes = 0;
  size_t loop_passes = 0;
  std::stop_token stop;
};

enum class Flow { Normal, Break, Continue, Return, Final, Error };
struct Outcome {
  Flow flow = Flow::Normal;
  Value value;        // Return value
  std::string error;  // Error sentence, already prefixed
};

class PythonExecutor {
 public:
  PythonExecutor() = default;
  explicit PythonExecutor(ExecLimits limits) : limits_(limits) {}

  // Parses and runs one code action. A parse failure is returned unchanged; a runtime
  // failure as "Code execution error: ..." with the printed lines discarded.
  core::Result<CodeOutput> execute(std::string_view code, HostToolFn host, std::stop_token stop = {});

  Outcome exec_stmt(const ast::Stmt& stmt, ExecState& st);
  core::Result<Value> resolve(const std::string& name, const Scope& scope) const;
  core::Result<Value> eval(const ast::Expr& e, ExecState& st);
  core::Result<Value> binop(Value left, std::string_view op, Value right) const;
  core::Result<Value> compare(const Value& left, std::string_view op, const Value& right) const;
  core::Result<Value> eval_fstring(std::string_view tmpl, ExecState& st);
  core::Result<Value> call_builtin(const std::string& name, std::vector<Value> args, const KwArgs& kwargs);
  core::Result<Value> call_method(const Value& receiver, const std::string& method, std::vector<Value> args);

  // Like call_method; for the methods that change their receiver, `changed` receives the
  // receiver as the method leaves it (the caller stores it back into the variable).
  core::Result<Value> call_method_ex(const Value& receiver, const std::string& method, std::vector<Value> args,
                                     std::optional<Value>* changed, const KwArgs* kwargs = nullptr, int method_code = -1);

  const ExecLimits& limits() const { return limits_; }

 private:
  Outcome run_body(const std::vector<ast::Stmt>& body, ExecState& st);
  Outcome exec_for(const ast::Stmt& s, ExecState& st);
  Outcome exec_expr_stmt(const ast::Stmt& s, ExecState& st);
  core::Status emit_line(std::string line, ExecState& st);
  core::Status store(ExecState& st, int slot, const std::string& name, Value v);
  void assign_slots(std::vector<ast::Stmt>& body, Scope& scope);
  void assign_slots(ast::Expr& e, Scope& scope);
  core::Status check_value(const Value& v) const;
  core::Result<Value> eval_call(const ast::Expr& e, ExecState& st);
  core::Result<Value> binop_code(Value left, int op, Value right) const;
  core::Result<Value> compare_code(const Value& left, int op, const Value& right) const;

  ExecLimits limits_;
  std::optional<std::string> final_status_;
  HostToolFn host_;
};

}  // namespace executor::exec
