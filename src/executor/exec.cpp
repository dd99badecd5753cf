/*
 * Runs a parsed script by walking its syntax tree: execute parses the code, gives each variable
 * name a numbered slot, then runs the statements, which call eval for their expressions. Errors
 * travel from eval as bare sentences; the statement layer adds the prefix once and turns them into
 * an Outcome, whose flow also carries break, continue, return and the final answer outward through
 * nested blocks. Variables, output lines and counters live in an ExecState made for each run,
 * while the host callback and final status sit in the executor, so one executor must not run two
 * scripts at once.
 */
#include "executor/exec.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "core/unicode.hpp"
#include "executor/lexer.hpp"
#include "executor/parser.hpp"
#include "executor/stack_guard.hpp"
#include "executor/text_num.hpp"

namespace executor::exec {

using ast::Expr;
using ast::Stmt;

namespace {

std::shared_mutex g_plugin_mu;
std::function<bool(std::string_view)> g_plugin_pred;
std::atomic<bool> g_has_plugin_pred{false};  // skips the lock on every call while none is installed

constexpr std::string_view kToolNames[] = {
    "fs", "git", "mem", "codec", "media", "skill", "memory", "browser", "channel",
    "run_bash", "ask_user", "datetime", "time_now", "delegate", "subagent",
    "read_file", "edit_file", "todowrite", "web_fetch", "run_tests", "ocr_image",
    "write_file", "search_web", "diag_check", "verify_fix", "guard_mask",
    "sidebar_tab", "issues_find", "group_notes", "guard_check", "chat_search",
    "debug_revert", "learn_lesson", "final_answer",
    "read_document", "download_file", "rank_suspects",
    "list_directory", "debug_snapshot", "start_workflow", "generate_image", "text_to_speech", "switch_persona",
    "coverage_report",
    "persian_entities", "persian_finglish", "workspace_search", "transcribe_audio",
    "persian_validators", "persian_date_convert", "workspace_index_status"};

core::Error err(std::string s) { return core::Error(std::move(s)); }

// Takes the sentence as it stands, so the caller must already have put the prefix on it with
// exec_error.
Outcome error_outcome(std::string sentence) {
  Outcome o;
  o.flow = Flow::Error;
  o.error = std::move(sentence);
  return o;
}

// Comparison equality of `==`: numbers across Int and Float, lists element by element with
// structural equality, dicts by content (same keys with equal values, in any order).
bool cmp_eq(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Two Ints are compared as integers because a double cannot hold every int64: 2^53 and 2^53 +
    // 1 would come out equal.
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return a.as_number() == b.as_number();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_dict()) {
    const auto &x = a.as_dict(), &y = b.as_dict();
    if (x.size() != y.size()) return false;
    auto covers = [](const value::Dict& p, const value::Dict& q) {
      for (const auto& [k, v] : p) {
        const Value* found = nullptr;
        for (const auto& [k2, v2] : q)
          if (k2 == k) { found = &v2; break; }
        // Nested values are compared with Value's own ==, not with cmp_eq, so the Int and Float
        // rule above is applied at the top level only.
        if (!found || !(*found == v)) return false;
      }
      return true;
    };
    // Equal sizes and one direction are not enough if a key is repeated: {a:1, a:1} is covered by
    // {a:1, b:2}, but b has no match the other way round.
    return covers(x, y) && covers(y, x);
  }
  return a == b;
}

}  // namespace

constexpr std::string_view kExecErrorPrefix = "Code execution error: ";
std::string exec_error(std::string_view sentence) { return std::string(kExecErrorPrefix) + std::string(sentence); }

// An empty function uninstalls the predicate. The flag is written while the lock is held, so the
// two change together for anyone holding it.
void set_plugin_tool_predicate(std::function<bool(std::string_view)> pred) {
  std::unique_lock lock(g_plugin_mu);
  g_plugin_pred = std::move(pred);
  g_has_plugin_pred = static_cast<bool>(g_plugin_pred);
}

// The prefix alone decides for names that start with mcp_, whatever follows it; other names must
// match a table entry exactly.
bool is_static_tool_name(std::string_view name) {
  if (name.size() >= 4 && name.substr(0, 4) == "mcp_") return true;
  for (auto n : kToolNames)
    if (n == name) return true;
  return false;
}

namespace {
bool is_plugin_tool(std::string_view name) {
  // The flag is only a shortcut. The predicate is tested again under the lock because it may have
  // been removed in between. It also runs under that lock, so it must not call
  // set_plugin_tool_predicate.
  if (!g_has_plugin_pred) return false;
  std::shared_lock lock(g_plugin_mu);
  return g_plugin_pred && g_plugin_pred(name);
}
}  // namespace

bool is_tool_name(std::string_view name) {
  // Tested here as well as in is_static_tool_name, so that these names are settled before the
  // plugin lock and predicate come into play.
  if (name.size() >= 4 && name.substr(0, 4) == "mcp_") return true;
  if (is_plugin_tool(name)) return true;
  return is_static_tool_name(name);
}

// Slots are handed out in order of first sight, so the third new name gets slot 2, and a known
// name keeps its number. values_ and set_ must grow together, since one slot number indexes both.
// The 0 in set_ marks the name as known but not yet assigned.
int Scope::slot(const std::string& name) {
  auto [it, inserted] = index_.try_emplace(name, static_cast<int>(values_.size()));
  if (inserted) {
    values_.emplace_back();
    set_.push_back(0);
  }
  return it->second;
}

// Unlike slot, this does not create an entry; -1 means the name has not been seen. A slot that is
// found may still be unset.
int Scope::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

// Names that are only read get a slot too, which stays unset until something is stored there. That
// includes a callee such as print, although calls go by its text.
void PythonExecutor::assign_slots(Expr& e, Scope& scope) {
  if (e.kind == Expr::Kind::Name) e.slot = scope.slot(e.text);
  for (auto& x : e.items) assign_slots(x, scope);
  for (auto& [k, v] : e.pairs) {
    assign_slots(k, scope);
    assign_slots(v, scope);
  }
  for (auto& [k, v] : e.kwargs) assign_slots(v, scope);
  if (e.a) assign_slots(*e.a, scope);
  if (e.b2) assign_slots(*e.b2, scope);
  if (e.c) assign_slots(*e.c, scope);
}

void PythonExecutor::assign_slots(std::vector<Stmt>& body, Scope& scope) {
  for (auto& s : body) {
    switch (s.kind) {
      case Stmt::Kind::Assign: case Stmt::Kind::AugAssign: s.slot = scope.slot(s.target); break;
      case Stmt::Kind::Try:
        if (!s.target.empty()) s.slot = scope.slot(s.target);
        break;
      case Stmt::Kind::For:
        // With several loop names the target has no slot of its own, and its text serves only the
        // unpacking error. slots must stay parallel to names, hence the clear before it is filled.
        if (s.names.empty()) s.slot = scope.slot(s.target);
        s.slots.clear();
        for (const auto& n : s.names) s.slots.push_back(scope.slot(n));
        break;
      default: break;
    }
    assign_slots(s.value, scope);
    assign_slots(s.body, scope);
    assign_slots(s.alt, scope);
  }
}

// Each exit drops the host callback, so what it captured is not kept after the run. Parser errors
// are returned as they are, without the runtime prefix, whereas a failing statement's error
// already carries it. After a failure no CodeOutput is returned, so lines printed before it are
// lost.
core::Result<CodeOutput> PythonExecutor::execute(std::string_view code, HostToolFn host, std::stop_token stop) {
  host_ = std::move(host);
  final_status_.reset();
  auto parsed = parser::parse_code(code);
  if (!parsed.ok()) {
    host_ = nullptr;
    return parsed.error();
  }
  ExecState st;
  st.stop = stop;
  assign_slots(*parsed, st.scope);
  for (const auto& s : *parsed) {
    if (st.stop.stop_requested()) {
      host_ = nullptr;
      return err(exec_error("Execution cancelled"));
    }
    Outcome o = exec_stmt(s, st);
    if (o.flow == Flow::Error) {
      host_ = nullptr;
      final_status_.reset();
      return err(std::move(o.error));
    }
    // Final ends the script at once, and the statements after it are not run.
    if (o.flow == Flow::Final) break;
  }
  host_ = nullptr;
  CodeOutput out;
  for (size_t i = 0; i < st.lines.size(); ++i) {
    // The newline goes between lines only: "a" and "b" become "a\nb", with no newline at the end.
    if (i) out.output += '\n';
    out.output += st.lines[i];
  }
  out.status = std::move(final_status_);
  final_status_.reset();
  out.answer = std::move(st.answer);
  out.is_final = st.is_final;
  return out;
}

// Strings are checked by their own size, numbers and other scalars pass at once, and only lists
// and dicts pay for a full measure. Depth is tested before size, so a value that breaks both
// limits is reported as too deep.
core::Status PythonExecutor::check_value(const Value& v) const {
  if (v.is_str()) {
    if (v.as_str().size() > limits_.max_value_bytes)
      return err("Value too large (over " + std::to_string(limits_.max_value_bytes) + " bytes)");
    return {};
  }
  if (!v.is_list() && !v.is_dict()) return {};
  auto m = value::measure(v, limits_.max_value_bytes, limits_.max_value_depth);
  if (m.depth > limits_.max_value_depth)
    return err("Value nested too deeply (over " + std::to_string(limits_.max_value_depth) + " levels)");
  if (m.bytes > limits_.max_value_bytes)
    return err("Value too large (over " + std::to_string(limits_.max_value_bytes) + " bytes)");
  return {};
}

core::Status PythonExecutor::store(ExecState& st, int slot, const std::string& name, Value v) {
  // Relies on the order of Value::Kind: the kinds before Str skip the size check, so a new kind
  // that can grow must come at or after Str. The check comes before the put, so a rejected value
  // leaves the variable as it was.
  if (v.kind() >= Value::Kind::Str) TV_CHECK(check_value(v));
  st.scope.put(slot >= 0 ? slot : st.scope.slot(name), std::move(v));
  return {};
}

core::Status PythonExecutor::emit_line(std::string line, ExecState& st) {
  // Each line counts one byte extra for its newline, the last one too. With a limit of 10, lines
  // of 4 and 5 bytes count 5 + 6 = 11 and fail. The counter stays raised after a failure, so a
  // script that catches the error does not regain the room.
  st.output_bytes += line.size() + 1;
  if (st.output_bytes > limits_.max_output_bytes)
    return err("Output limit exceeded (over " + std::to_string(limits_.max_output_bytes) + " bytes)");
  st.lines.push_back(std::move(line));
  return {};
}

core::Result<Value> PythonExecutor::resolve(const std::string& name, const Scope& scope) const {
  const Value* v = scope.lookup(name);
  if (!v) return err("Name '" + name + "' is not defined");
  return *v;
}

// Stops at the first statement whose flow is not Normal and hands that outcome up unchanged, so
// the enclosing loop, try or execute decides what it means. An empty body is Normal.
Outcome PythonExecutor::run_body(const std::vector<Stmt>& body, ExecState& st) {
  for (const auto& s : body) {
    if (st.stop.stop_requested()) return error_outcome(exec_error("Execution cancelled"));
    Outcome o = exec_stmt(s, st);
    if (o.flow != Flow::Normal) return o;
  }
  return {};
}

Outcome PythonExecutor::exec_stmt(const Stmt& s, ExecState& st) {
  // Only errors from eval, store and the like go through fail. Outcomes from nested blocks are
  // passed on as they are, because a second pass would double the prefix and the try handler
  // strips just one.
  auto fail = [](const core::Error& e) { return error_outcome(exec_error(e.message)); };
  if (stack_guard::nearly_exhausted()) return fail(err("Blocks nested too deeply"));
  switch (s.kind) {
    case Stmt::Kind::Assign: {
      auto v = eval(s.value, st);
      if (!v.ok()) return fail(v.error());
      auto stored = store(st, s.slot, s.target, std::move(v).value());
      if (!stored.ok()) return fail(stored.error());
      return {};
    }
    case Stmt::Kind::AugAssign: {
      // Looks the name up with find so that += on an unknown name does not create it. The test
      // comes before the right side is evaluated, so an undefined target is reported first and
      // nothing on the right runs.
      int slot = s.slot >= 0 ? s.slot : st.scope.find(s.target);
      if (!st.scope.get(slot)) return fail(err("Name '" + s.target + "' is not defined"));
      auto v = eval(s.value, st);
      if (!v.ok()) return fail(v.error());
      // Read the current value only now: evaluating the right side may have changed it.
      const Value* cur = st.scope.get(slot);
      // The current value is copied, not moved: a failing operator inside `try` must leave
      // the variable as it was.
      auto r = s.op_code ? binop_code(*cur, s.op_code, std::move(v).value()) : binop(*cur, s.op, std::move(v).value());
      if (!r.ok()) {
        return fail(r.error());
      }
      auto stored = store(st, slot, s.target, std::move(r).value());
      if (!stored.ok()) return fail(stored.error());
      return {};
    }
    case Stmt::Kind::ExprStmt: return exec_expr_stmt(s, st);
    case Stmt::Kind::If: {
      // An elif chain is walked iteratively, however long it is.
      const Stmt* cur = &s;
      for (;;) {
        auto c = eval(cur->value, st);
        if (!c.ok()) return fail(c.error());
        if (c->truthy()) return run_body(cur->body, st);
        // An else block that holds a single if has the same shape as an elif and takes this path
        // too, with the same result.
        if (cur->alt.size() == 1 && cur->alt[0].kind == Stmt::Kind::If) {
          cur = &cur->alt[0];
          continue;
        }
        return run_body(cur->alt, st);
      }
    }
    case Stmt::Kind::For: return exec_for(s, st);
    case Stmt::Kind::Pass: return {};
    case Stmt::Kind::Break: { Outcome o; o.flow = Flow::Break; return o; }
    case Stmt::Kind::Continue: { Outcome o; o.flow = Flow::Continue; return o; }
    case Stmt::Kind::Import: return {};
    case Stmt::Kind::Try: {
      Outcome body = run_body(s.body, st);
      if (s.is_finally) {
        // `finally` runs whatever the body did; its own non-normal outcome wins, otherwise
        // the body's outcome (an error included) stands.
        Outcome fin = run_body(s.alt, st);
        if (fin.flow != Flow::Normal) return fin;
        return body;
      }
      // Only Error reaches the handler. Break, Continue, Return and Final leave the try block
      // untouched.
      if (body.flow != Flow::Error) return body;
      if (s.target.empty()) return run_body(s.alt, st);
      // `except ... as e` binds the failure's sentence, without the prefix every runtime
      // error carries, for the handler only: the name is unbound again afterwards.
      int slot = s.slot >= 0 ? s.slot : st.scope.slot(s.target);
      std::string_view sentence = body.error;
      if (sentence.starts_with(kExecErrorPrefix)) sentence.remove_prefix(kExecErrorPrefix.size());
      // "Code execution error: Division by zero" is bound as "Division by zero". A variable that
      // already had this name is overwritten here and is unset after the handler, not restored.
      st.scope.put(slot, Value::str(std::string(sentence)));
      Outcome handled = run_body(s.alt, st);
      st.scope.unset(slot);
      return handled;
    }
    case Stmt::Kind::Return: {
      Outcome o;
      o.flow = Flow::Return;
      if (s.has_value) {
        auto v = eval(s.value, st);
        if (!v.ok()) return fail(v.error());
        o.value = std::move(v).value();
      }
      return o;
    }
  }
  return {};
}

// A call to print or final_answer is handled here only when it is the whole statement; inside a
// larger expression it goes through eval_call. Any other expression has its value written as an
// output line, so a bare 1 + 2 prints 3.
Outcome PythonExecutor::exec_expr_stmt(const Stmt& s, ExecState& st) {
  auto fail = [](const core::Error& e) { return error_outcome(exec_error(e.message)); };
  const Expr& e = s.value;
  if (e.kind == Expr::Kind::Call && e.a->kind == Expr::Kind::Name &&
      (e.a->text == "print" || e.a->text == "final_answer")) {
    std::vector<Value> vals;
    std::optional<std::string> status;
    for (const auto& a : e.items) {
      auto v = eval(a, st);
      if (!v.ok()) return fail(v.error());
      vals.push_back(std::move(v).value());
    }
    for (const auto& [name, x] : e.kwargs) {
      auto v = eval(x, st);
      if (!v.ok()) return fail(v.error());
      // Keyword values follow the positional ones, apart from the status of final_answer. So
      // final_answer(answer=5, status="ok") leaves vals as [5], and 5 becomes the answer.
      if (e.a->text == "final_answer" && name == "status") status = v->to_display();
      else vals.push_back(std::move(v).value());
    }
    if (e.a->text == "print") {
      std::string line;
      for (size_t i = 0; i < vals.size(); ++i) {
        if (i) line += ' ';
        line += vals[i].to_display();
      }
      auto ok = emit_line(std::move(line), st);
      if (!ok.ok()) return fail(ok.error());
      return {};
    }
    if (status) final_status_ = std::move(status);
    // Only the first value is the answer, and a call without one answers None. The answer and flag
    // go into the state, while Final just unwinds the enclosing blocks.
    st.answer = vals.empty() ? Value() : std::move(vals[0]);
    st.is_final = true;
    Outcome o;
    o.flow = Flow::Final;
    return o;
  }
  auto v = eval(e, st);
  if (!v.ok()) return fail(v.error());
  auto ok = emit_line(v->to_display(), st);
  if (!ok.ok()) return fail(ok.error());
  return {};
}

Outcome PythonExecutor::exec_for(const Stmt& s, ExecState& st) {
  auto fail = [](const core::Error& e) { return error_outcome(exec_error(e.message)); };
  auto it = eval(s.value, st);
  if (!it.ok()) return fail(it.error());
  // The items are all collected before the first pass, so a body that changes the variable it
  // loops over does not affect the passes still to come.
  std::vector<Value> items;
  if (it->is_str()) {
    const std::string& text = it->as_str();
    size_t i = 0;
    while (i < text.size()) {
      // Strings are split by code point, not by byte: j is moved past one code point and the bytes
      // from i to j form the item.
      size_t j = i;
      core::text::next_code_point(text, j);
      items.push_back(Value::str(text.substr(i, j - i)));
      i = j;
    }
  } else if (it->is_list()) {
    items = std::move(it->as_list());
  } else if (it->is_dict()) {
    for (auto& [k, v] : it->as_dict()) items.push_back(std::move(k));
  }
  for (auto& item : items) {
    // The counter belongs to the run, not to this loop. An outer loop of 10 passes around an inner
    // one of 100 uses 10 + 1000 = 1010 passes of the limit.
    if (++st.loop_passes > limits_.max_loop_passes)
      return fail(err("Loop iteration limit exceeded (over " + std::to_string(limits_.max_loop_passes) + " passes)"));
    if (st.stop.stop_requested()) return error_outcome(exec_error("Execution cancelled"));
    if (s.names.empty()) {
      auto ok = store(st, s.slot, s.target, std::move(item));
      if (!ok.ok()) return fail(ok.error());
    } else {
      // Kind and length are checked before anything is stored, so a mismatch changes none of the
      // names. Only lists unpack, and a two-character string does not fill two names.
      if (!item.is_list() || item.as_list().size() != s.names.size())
        return fail(err("Cannot unpack " + std::string(item.type_name()) + " value into " + s.target));
      auto& parts = item.as_list();
      for (size_t k = 0; k < s.names.size(); ++k) {
        auto ok = store(st, k < s.slots.size() ? s.slots[k] : -1, s.names[k], std::move(parts[k]));
        if (!ok.ok()) return fail(ok.error());
      }
    }
    Outcome o = run_body(s.body, st);
    // Break and Continue are used up by this loop, so the statement after it sees Normal. Return,
    // Final and Error go on outward.
    if (o.flow == Flow::Break) break;
    if (o.flow == Flow::Continue || o.flow == Flow::Normal) continue;
    return o;
  }
  return {};
}

namespace {
// The integer held by an Int literal or a variable, read in place; false for anything else
// (including an unset name, which the general path then reports).
bool peek_int(const Expr& e, const ExecState& st, int64_t& out) {
  if (e.kind == Expr::Kind::Int) {
    out = e.i;
    return true;
  }
  if (e.kind != Expr::Kind::Name) return false;
  const Value* v = e.slot >= 0 ? st.scope.get(e.slot) : st.scope.lookup(e.text);
  if (!v || !v->is_int()) return false;
  out = v->as_int();
  return true;
}
}  // namespace

core::Result<Value> PythonExecutor::eval(const Expr& e, ExecState& st) {
  // Nodes of depth 1 or less skip the stack check, which keeps literals and plain names cheap;
  // deeper ones fail with an error before recursion can exhaust the stack.
  if (e.depth > 1 && stack_guard::nearly_exhausted()) return err("Expression nested too deeply");
  switch (e.kind) {
    case Expr::Kind::Int: return Value::integer(e.i);
    case Expr::Kind::Float: return Value::floating(e.f);
    case Expr::Kind::Str: return Value::str(e.text);
    case Expr::Kind::Bool: return Value::boolean(e.b);
    case Expr::Kind::None: return Value();
    case Expr::Kind::FStr: return eval_fstring(e.text, st);
    case Expr::Kind::Name: {
      const Value* v = e.slot >= 0 ? st.scope.get(e.slot) : st.scope.lookup(e.text);
      if (!v) return err("Name '" + e.text + "' is not defined");
      return *v;
    }
    // A tuple is evaluated to a list value, so from here on nothing tells (1, 2) from [1, 2].
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
      value::List out;
      out.reserve(e.items.size());
      for (const auto& x : e.items) out.push_back(TV_TRY(eval(x, st)));
      Value v = Value::list(std::move(out));
      TV_CHECK(check_value(v));
      return v;
    }
    case Expr::Kind::Dict: {
      value::Dict out;
      out.reserve(e.pairs.size());
      for (const auto& [k, x] : e.pairs) {
        Value key = TV_TRY(eval(k, st));
        Value val = TV_TRY(eval(x, st));
        out.emplace_back(std::move(key), std::move(val));
      }
      Value v = Value::dict(std::move(out));
      TV_CHECK(check_value(v));
      return v;
    }
    case Expr::Kind::Call: return eval_call(e, st);
    // Attributes have a meaning only as the callee in eval_call, so evaluating one on its own
    // always fails. The object is evaluated first, so an error inside it is reported instead.
    case Expr::Kind::Attr: {
      Value obj = TV_TRY(eval(*e.a, st));
      if (obj.is_str()) return err("Attribute access requires call: ." + e.text);
      return err("Cannot access attribute '" + e.text + "' on this value");
    }
    case Expr::Kind::Index: {
      Value obj = TV_TRY(eval(*e.a, st));
      Value idx = TV_TRY(eval(*e.b2, st));
      if (obj.is_str()) {
        if (!idx.is_int()) return err("String indices must be integers");
        const std::string& s = obj.as_str();
        int64_t count = static_cast<int64_t>(core::text::char_count(s));
        int64_t i = idx.as_int();
        // Positions count code points, and negative ones count from the end. For "héllo"[-4] the
        // count is 5, so i becomes 1; pos stops at byte 1, end at byte 3, and the two bytes of é
        // are returned. An index of -6 becomes -1 and is out of range.
        if (i < 0) i += count;
        if (i < 0 || i >= count) return err("String index out of range");
        size_t pos = 0;
        for (int64_t k = 0; k < i; ++k) core::text::next_code_point(s, pos);
        size_t end = pos;
        core::text::next_code_point(s, end);
        return Value::str(s.substr(pos, end - pos));
      }
      if (obj.is_list()) {
        if (!idx.is_int()) return err("List indices must be integers");
        auto& l = obj.as_list();
        int64_t n = static_cast<int64_t>(l.size());
        int64_t i = idx.as_int();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return err("List index out of range");
        // obj is this call's own copy, so moving the element out does not disturb the variable it
        // was read from.
        return std::move(l[static_cast<size_t>(i)]);
      }
      if (obj.is_dict()) {
        for (auto& [k, v] : obj.as_dict())
          if (k == idx) return std::move(v);
        // An absent key reads as None, not as an error.
        return Value();
      }
      return err("Cannot index this value");
    }
    case Expr::Kind::BinOp: {
      // Integer + and * of two variables or literals skip building intermediate values.
      if (e.op == ast::kAdd || e.op == ast::kMul) {
        // Only these two operators qualify, since they keep two Ints an Int. Peeking runs no
        // script code, so falling through and evaluating both sides again is harmless. Overflow is
        // an error, not a wrapped result.
        int64_t x, y;
        if (peek_int(*e.a, st, x) && peek_int(*e.b2, st, y)) {
          int64_t out;
          if (e.op == ast::kAdd ? __builtin_add_overflow(x, y, &out) : __builtin_mul_overflow(x, y, &out))
            return err(kIntegerOverflow);
          return Value::integer(out);
        }
      }
      Value l = TV_TRY(eval(*e.a, st));
      Value r = TV_TRY(eval(*e.b2, st));
      // An op code of 0 means none was set, and the operator is then looked up from its text.
      Value v = TV_TRY(e.op ? binop_code(std::move(l), e.op, std::move(r)) : binop(std::move(l), e.text, std::move(r)));
      TV_CHECK(check_value(v));
      return v;
    }
    case Expr::Kind::Unary: {
      Value x = TV_TRY(eval(*e.a, st));
      if (e.op == ast::kNot) return Value::boolean(!x.truthy());
      if (e.op == ast::kSub) {
        if (x.is_int()) {
          int64_t out;
          // Only the lowest int64 fails here, because its positive counterpart is one above the
          // highest.
          if (__builtin_sub_overflow(int64_t{0}, x.as_int(), &out)) return err(kIntegerOverflow);
          return Value::integer(out);
        }
        if (x.is_float()) return Value::floating(-x.as_float());
        return err("Unary minus on non-number");
      }
      return err("Unsupported unary op");
    }
    case Expr::Kind::Compare: {
      int64_t x, y;
      // Relies on the codes from kLt to kGe being exactly these six. A code added between them
      // would fall into the default branch and act as >=.
      if (e.op >= ast::kLt && e.op <= ast::kGe && peek_int(*e.a, st, x) && peek_int(*e.b2, st, y)) {
        switch (e.op) {
          case ast::kLt: return Value::boolean(x < y);
          case ast::kGt: return Value::boolean(x > y);
          case ast::kEq: return Value::boolean(x == y);
          case ast::kNe: return Value::boolean(x != y);
          case ast::kLe: return Value::boolean(x <= y);
          default: return Value::boolean(x >= y);
        }
      }
      Value l = TV_TRY(eval(*e.a, st));
      Value r = TV_TRY(eval(*e.b2, st));
      return e.op ? compare_code(l, e.op, r) : compare(l, e.text, r);
    }
    case Expr::Kind::BoolOp: {
      Value l = TV_TRY(eval(*e.a, st));
      bool t = l.truthy();
      // The deciding operand itself is returned, not a Bool: 0 or "x" gives "x", while 0 and f()
      // gives 0 without calling f.
      if (e.op == ast::kOr ? t : !t) return l;
      return eval(*e.b2, st);
    }
    case Expr::Kind::IfExpr: {
      Value c = TV_TRY(eval(*e.a, st));
      return c.truthy() ? eval(*e.b2, st) : eval(*e.c, st);
    }
  }
  return Value();
}

core::Result<Value> PythonExecutor::eval_call(const Expr& e, ExecState& st) {
  const Expr& callee = *e.a;
  if (callee.kind == Expr::Kind::Name) {
    std::vector<Value> args;
    args.reserve(e.items.size());
    // Arguments are evaluated before the name is looked at, so a failing argument is reported
    // ahead of an unavailable tool.
    for (const auto& a : e.items) args.push_back(TV_TRY(eval(a, st)));
    KwArgs kw;
    for (const auto& [name, x] : e.kwargs) kw.emplace_back(name, TV_TRY(eval(x, st)));
    // The parser marked fixed tool names (op == 1); plugin tools are asked for each call.
    if (e.op == 1 || is_plugin_tool(callee.text)) {
      if (!host_) return err("Tool '" + callee.text + "' not available");
      Value v = TV_TRY(host_(callee.text, std::move(args), std::move(kw)));
      // Results from the host are held to the same size and depth limits as values the script
      // builds itself.
      TV_CHECK(check_value(v));
      return v;
    }
    Value v = TV_TRY(call_builtin(callee.text, std::move(args), kw));
    TV_CHECK(check_value(v));
    return v;
  }
  if (callee.kind == Expr::Kind::Attr) {
    Value obj = TV_TRY(eval(*callee.a, st));
    std::vector<Value> args;
    for (const auto& a : e.items) args.push_back(TV_TRY(eval(a, st)));
    KwArgs kw;
    for (const auto& [name, x] : e.kwargs) {
      Value v = TV_TRY(eval(x, st));
      // Keyword values are passed twice, by name in kw and at the end of args: a call with (1,
      // k=2) gives args [1, 2] and kw k=2.
      kw.emplace_back(name, v);
      args.push_back(std::move(v));
    }
    std::optional<Value> changed;
    // Only a plain variable can be written back to, so for any other receiver no place for a
    // changed value is passed.
    bool on_variable = callee.a->kind == Expr::Kind::Name;
    Value v = TV_TRY(call_method_ex(obj, callee.text, std::move(args), on_variable ? &changed : nullptr, &kw, callee.op));
    // The result is checked before the changed receiver is stored, so a result over the limits
    // leaves the variable as it was.
    TV_CHECK(check_value(v));
    // A list or dict method that changes its receiver, called on a variable, leaves the
    // variable changed as Python code expects.
    if (changed) TV_CHECK(store(st, callee.a->slot, callee.a->text, std::move(*changed)));
    return v;
  }
  return err("Cannot call non-function");
}

core::Result<Value> PythonExecutor::binop(Value l, std::string_view op, Value r) const {
  int code = ast::op_code(op);
  if (code < ast::kAdd || code > ast::kPow) return err("Unsupported binary op: " + std::string(op));
  return binop_code(std::move(l), code, std::move(r));
}

// The operands are taken by value so that + on strings and lists can extend the left one in place.
// Lists are not measured here; eval and store check the result.
core::Result<Value> PythonExecutor::binop_code(Value l, int op, Value r) const {
  if (op == ast::kAdd) {
    if (l.is_int() && r.is_int()) {
      int64_t out;
      if (__builtin_add_overflow(l.as_int(), r.as_int(), &out)) return err(kIntegerOverflow);
      return Value::integer(out);
    }
    if (l.is_number() && r.is_number()) return Value::floating(l.as_number() + r.as_number());
    if (l.is_str() && r.is_str()) {
      // Checked before the append so that an oversized string is never built.
      if (l.as_str().size() + r.as_str().size() > limits_.max_value_bytes)
        return err("Value too large (over " + std::to_string(limits_.max_value_bytes) + " bytes)");
      l.as_str() += r.as_str();
      return l;
    }
    if (l.is_list() && r.is_list()) {
      auto& a = l.as_list();
      auto& b = r.as_list();
      a.reserve(a.size() + b.size());
      for (auto& x : b) a.push_back(std::move(x));
      return l;
    }
    return err("Unsupported + operands");
  }
  if (op == ast::kMul) {
    if (l.is_int() && r.is_int()) {
      int64_t out;
      if (__builtin_mul_overflow(l.as_int(), r.as_int(), &out)) return err(kIntegerOverflow);
      return Value::integer(out);
    }
    if (l.is_number() && r.is_number()) return Value::floating(l.as_number() * r.as_number());
    const Value* s = l.is_str() && r.is_int() ? &l : (r.is_str() && l.is_int() ? &r : nullptr);
    if (s) {
      int64_t n = (s == &l ? r : l).as_int();
      // Must come before the division below, which would divide by zero for an empty string.
      if (n <= 0 || s->as_str().empty()) return Value::str("");
      // Dividing the limit avoids overflow in size * n. With a limit of 10 and "abc", 10 / 3 is 3,
      // so 3 copies (9 bytes) pass and 4 copies (12 bytes) fail.
      if (static_cast<uint64_t>(n) > limits_.max_value_bytes / s->as_str().size())
        return err("Value too large (over " + std::to_string(limits_.max_value_bytes) + " bytes)");
      std::string out;
      out.reserve(s->as_str().size() * static_cast<size_t>(n));
      for (int64_t k = 0; k < n; ++k) out += s->as_str();
      return Value::str(std::move(out));
    }
    return err("Operands must be numbers");
  }
  if (!l.is_number() || !r.is_number()) return err("Operands must be numbers");
  // From here on the work is done in doubles and the result is a Float even for two Ints: 7 - 2
  // gives 5.0, and -7 // 2 gives floor(-3.5) = -4.0.
  double a = l.as_number(), b = r.as_number();
  if (op == ast::kSub) return Value::floating(a - b);
  if (op == ast::kDiv) {
    if (b == 0.0) return err("Division by zero");
    return Value::floating(a / b);
  }
  if (op == ast::kFloorDiv) {
    if (b == 0.0) return err("Division by zero");
    return Value::floating(std::floor(a / b));
  }
  if (op == ast::kMod) {
    if (b == 0.0) return err("Modulo by zero");
    return Value::floating(std::fmod(a, b));
  }
  // Any code not matched above is treated as a power, so callers must pass codes from kAdd to kPow
  // only.
  return Value::floating(std::pow(a, b));
}

core::Result<Value> PythonExecutor::compare(const Value& l, std::string_view op, const Value& r) const {
  int code = ast::op_code(op);
  if (code < ast::kLt || code > ast::kIn) return err("Unsupported comparison: " + std::string(op));
  return compare_code(l, code, r);
}

core::Result<Value> PythonExecutor::compare_code(const Value& l, int op, const Value& r) const {
  if (op == ast::kEq) return Value::boolean(cmp_eq(l, r));
  if (op == ast::kNe) return Value::boolean(!cmp_eq(l, r));
  if (op == ast::kLt || op == ast::kGt || op == ast::kLe || op == ast::kGe) {
    // c is a three-way result, -1, 0 or 1, which the four operators then read in their own way.
    // NaN has to be refused first: it is neither less nor greater, so c would be 0 and <= would be
    // true.
    int c;
    if (l.is_number() && r.is_number()) {
      if (l.is_int() && r.is_int()) {
        c = l.as_int() < r.as_int() ? -1 : (l.as_int() > r.as_int() ? 1 : 0);
      } else {
        double a = l.as_number(), b = r.as_number();
        if (std::isnan(a) || std::isnan(b)) return err("Cannot compare values");
        c = a < b ? -1 : (a > b ? 1 : 0);
      }
    } else if (l.is_str() && r.is_str()) {
      // Strings are ordered by their bytes, with no regard to language or case, so "Z" comes
      // before "a".
      int k = l.as_str().compare(r.as_str());
      c = k < 0 ? -1 : (k > 0 ? 1 : 0);
    } else {
      return err("Cannot compare values");
    }
    if (op == ast::kLt) return Value::boolean(c < 0);
    if (op == ast::kGt) return Value::boolean(c > 0);
    if (op == ast::kLe) return Value::boolean(c <= 0);
    return Value::boolean(c >= 0);
  }
  if (op == ast::kIn) {
    // The left side is turned into its display text first, so 5 in "a5" is true.
    if (r.is_str()) return Value::boolean(r.as_str().find(l.to_display()) != std::string::npos);
    if (r.is_list()) {
      for (const auto& x : r.as_list())
        if (x == l) return Value::boolean(true);
      return Value::boolean(false);
    }
    return Value::boolean(false);
  }
  return err("Unsupported comparison");
}

}  // namespace executor::exec
