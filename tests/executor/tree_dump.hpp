// S-expression dumps of syntax trees, so parser tests can state a whole tree in one line.
#pragma once

#include <string>

#include "executor/ast.hpp"

namespace testing_support {

// Writes an expression in prefix form by recursing into its children; 1 + 2 becomes (+ 1 2).
// String text goes in unescaped. The pointers a, b2 and c are dereferenced unchecked, so a node
// must have the children its kind uses here.
inline std::string dump(const executor::ast::Expr& e) {
  using K = executor::ast::Expr::Kind;
  // Puts the space before each item, so an empty list prints as (list) with no stray blank.
  auto list = [](const char* head, const std::vector<executor::ast::Expr>& xs) {
    std::string s = std::string("(") + head;
    for (const auto& x : xs) s += " " + dump(x);
    return s + ")";
  };
  switch (e.kind) {
    case K::Int: return std::to_string(e.i);
    // The f keeps floats apart from ints in a dump. std::to_string writes six decimals, so 2.5
    // shows as f2.500000 and smaller differences are lost.
    case K::Float: return "f" + std::to_string(e.f);
    case K::Str: return "'" + e.text + "'";
    case K::FStr: return "f'" + e.text + "'";
    case K::Bool: return e.b ? "True" : "False";
    case K::None: return "None";
    case K::Name: return e.text;
    case K::List: return list("list", e.items);
    case K::Tuple: return list("tuple", e.items);
    case K::Dict: {
      std::string s = "(dict";
      for (const auto& [k, v] : e.pairs) s += " " + dump(k) + ":" + dump(v);
      return s + ")";
    }
    // The callee comes first, then the positional arguments, then the keyword ones as name=value.
    case K::Call: {
      std::string s = "(call " + dump(*e.a);
      for (const auto& x : e.items) s += " " + dump(x);
      for (const auto& [k, v] : e.kwargs) s += " " + k + "=" + dump(v);
      return s + ")";
    }
    case K::Attr: return "(. " + dump(*e.a) + " " + e.text + ")";
    case K::Index: return "(idx " + dump(*e.a) + " " + dump(*e.b2) + ")";
    case K::BinOp: case K::Compare: case K::BoolOp:
      return "(" + e.text + " " + dump(*e.a) + " " + dump(*e.b2) + ")";
    case K::Unary: return "(" + e.text + " " + dump(*e.a) + ")";
    case K::IfExpr: return "(if " + dump(*e.a) + " " + dump(*e.b2) + " " + dump(*e.c) + ")";
  }
  return "?";
}

// Declared ahead because statements and their blocks call each other: the statement overload below
// dumps s.body and s.alt before the definition appears.
inline std::string dump(const std::vector<executor::ast::Stmt>& body);

inline std::string dump(const executor::ast::Stmt& s) {
  using K = executor::ast::Stmt::Kind;
  switch (s.kind) {
    case K::Assign: return "(= " + s.target + " " + dump(s.value) + ")";
    case K::AugAssign: return "(" + s.op + "= " + s.target + " " + dump(s.value) + ")";
    case K::ExprStmt: return "(expr " + dump(s.value) + ")";
    case K::If: return "(if " + dump(s.value) + " " + dump(s.body) + " " + dump(s.alt) + ")";
    // The target is quoted because it can hold commas and spaces, as in 'k, v'.
    case K::For: return "(for '" + s.target + "' " + dump(s.value) + " " + dump(s.body) + ")";
    case K::Pass: return "pass";
    case K::Break: return "break";
    case K::Continue: return "continue";
    case K::Import: {
      std::string r = "(import";
      for (const auto& n : s.names) r += " " + n;
      return r + ")";
    }
    case K::Try:
      // One node kind serves both forms: alt holds the except or the finally block, and is_finally
      // selects the head. The bound name appears only if there is one.
      return std::string(s.is_finally ? "(try-finally " : "(try ") + (s.target.empty() ? "" : "as " + s.target + " ") +
             dump(s.body) + " " + dump(s.alt) + ")";
    case K::Return: return s.has_value ? "(return " + dump(s.value) + ")" : "(return)";
  }
  return "?";
}

inline std::string dump(const std::vector<executor::ast::Stmt>& body) {
  std::string r = "[";
  // The separator goes before each statement but the first, so an empty block is [].
  for (size_t i = 0; i < body.size(); ++i) r += (i ? " " : "") + dump(body[i]);
  return r + "]";
}

}  // namespace testing_support
