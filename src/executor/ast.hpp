// Syntax trees of agent code: expressions (built by the expression parser) and statements
// (built by the statement parser). Every node owns its children.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace executor::ast {

struct Expr {
  enum class Kind { Int, Float, Str, FStr, Bool, None, Name, List, Dict, Tuple, Call, Attr, Index, BinOp, Unary, Compare, BoolOp, IfExpr };
  Kind kind = Kind::None;
  int64_t i = 0;           // Int
  double f = 0.0;          // Float
  bool b = false;          // Bool
  std::string text;        // Str, FStr template, Name, attribute name, operator text
  std::vector<Expr> items;                                  // List, Tuple elements; Call positional args
  std::vector<std::pair<Expr, Expr>> pairs;                 // Dict pairs in source order
  std::vector<std::pair<std::string, Expr>> kwargs;         // Call keyword args in order
  std::unique_ptr<Expr> a, b2, c;  // operands: callee/object/left/operand/condition, right/index/if-true, if-false
  int depth = 1;                   // height of this subtree, bounded by the parser
  int slot = -1;                   // Name: its variable slot, filled in before a run
  int op = 0;  // OpCode of `text` (BinOp/Compare/BoolOp/Unary); MethodCode (Attr); 1 for a Call of a fixed tool name

  Expr() = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
};

// Operator codes, decoded once at parse time so evaluation does not compare texts.
enum OpCode : int { kOpUnknown = 0, kAdd, kSub, kMul, kDiv, kMod, kFloorDiv, kPow, kLt, kGt, kEq, kNe, kLe, kGe, kIn, kAnd, kOr, kNot };
int op_code(std::string_view text);

// Method names known to the evaluator, decoded once at parse time for attribute nodes.
enum MethodCode : int { kMethodUnknown = 0, kM_append, kM_capitalize, kM_clear, kM_count, kM_endswith, kM_extend, kM_find, kM_get, kM_insert, kM_isdigit, kM_items, kM_join, kM_keys, kM_lower, kM_lstrip, kM_pop, kM_remove, kM_replace, kM_reverse, kM_rstrip, kM_setdefault, kM_sort, kM_split, kM_startswith, kM_strip, kM_update, kM_upper, kM_values };
int method_code(std::string_view name);

struct Stmt {
  enum class Kind { Assign, AugAssign, ExprStmt, If, For, Pass, Break, Continue, Import, Try, Return };
  Kind kind = Kind::Pass;
  std::string target;               // Assign/AugAssign name; For target text as written; Try: `as` name
  std::vector<std::string> names;   // For: the names of a tuple target (`k, v`); Import: module names
  std::string op;                   // AugAssign operator without `=`
  int op_code = 0;                  // its OpCode
  bool has_value = false;           // Return with a value
  Expr value;                       // value, condition (If), iterable (For), expression
  std::vector<Stmt> body;           // If/For/Try body
  std::vector<Stmt> alt;            // If alternative; Try handler
  bool is_finally = false;          // Try: the clause was `finally`, which always runs
  int slot = -1;                    // Assign/AugAssign/For (single name): variable slot, filled in before a run
  std::vector<int> slots;           // For with a tuple target: the slots of `names`
};

}  // namespace executor::ast
