// Parsing agent code. `parse_code` reads a whole code action into top-level statements: the
// interpreter runs it, and the agent step protocol uses it to test whether a code blob
// parses. Statements are found from the text (lines, indentation, leading words, `=`); the
// expression texts inside them go to `parse_expr_str`, a recursive descent over tokens.
// Both levels bound their nesting so hostile input gives an error sentence, never a crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "executor/ast.hpp"
#include "executor/lexer.hpp"

namespace executor::parser {

// Deepest expression tree (and deepest bracket/prefix nesting) the parser accepts; about
// 1 MiB of stack at the deepest point in an optimised build.
inline constexpr int kMaxExprDepth = 100;
// Deepest block nesting (one level per `if`, `for`, `try` header).
inline constexpr int kMaxBlockDepth = 100;
// Longest `elif` chain after one `if`.
inline constexpr int kMaxElifChain = 1000;

class ExprParser {
 public:
  explicit ExprParser(std::vector<lexer::Tok> toks) : toks_(std::move(toks)) {}

  std::optional<lexer::Tok> next();
  core::Status expect(const lexer::Tok& want);

  core::Result<ast::Expr> parse_expr();
  core::Result<ast::Expr> parse_or();
  core::Result<ast::Expr> parse_and();
  core::Result<ast::Expr> parse_not();
  core::Result<ast::Expr> parse_arith();
  core::Result<ast::Expr> parse_term();
  core::Result<ast::Expr> parse_power();
  core::Result<ast::Expr> parse_unary();
  core::Result<ast::Expr> parse_postfix();

  bool at_end() const { return pos_ >= toks_.size(); }

 private:
  const lexer::Tok* peek(size_t ahead = 0) const;
  bool peek_name(const char* word) const;
  core::Result<ast::Expr> parse_primary();

  std::vector<lexer::Tok> toks_;
  size_t pos_ = 0;
  int nesting_ = 0;
};

// One expression text to its tree; "Unexpected trailing tokens" when tokens remain.
core::Result<ast::Expr> parse_expr_str(std::string_view text);

struct LogicalLine {
  size_t indent = 0;  // bytes of leading white space of its first physical line
  std::string text;   // trimmed, continued physical lines appended after "\n"
};

// The whole source of a code action to its top-level statements. Every line must be
// consumed: a clause that no statement takes (a stray `else:`, a second `except:`) is an
// error rather than the silent end of the program.
core::Result<std::vector<ast::Stmt>> parse_code(std::string_view source);

// Joins physical lines into logical lines (open literals, brackets, backslash continuation).
std::vector<LogicalLine> join_lines(std::string_view source);

core::Result<std::vector<ast::Stmt>> parse_block(const std::vector<LogicalLine>& lines, size_t& index,
                                                 size_t indent, int depth = 0);
core::Result<ast::Stmt> parse_simple_stmt(std::string_view text);

}  // namespace executor::parser
