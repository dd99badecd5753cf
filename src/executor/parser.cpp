/*
 * Builds the Expr tree of one expression from its tokens. Control falls from the loosest binding
 * level to the tightest (conditional, or, and, not and comparison, sum, product, power, minus,
 * postfix chain, primary), and brackets, call arguments and indexes climb back to parse_expr. The
 * levels share one cursor, pos_, which only moves forward, so a token once taken is not
 * reconsidered and a failure ends the parse. Two bounds work side by side: nesting_ limits the
 * recursion while parsing, and the depth kept in the nodes limits the finished tree.
 */
#include "executor/parser.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "executor/exec.hpp"
#include "executor/stack_guard.hpp"

namespace executor::ast {

// A linear search over exact spellings; a text outside the table gives kOpUnknown, not an error.
// `-` gives kSub for both the prefix and the two-operand form, so the node kind has to tell them
// apart.
int op_code(std::string_view t) {
  static const std::pair<std::string_view, int> table[] = {
      {"+", kAdd}, {"-", kSub}, {"*", kMul}, {"/", kDiv}, {"%", kMod}, {"//", kFloorDiv}, {"**", kPow},
      {"<", kLt}, {">", kGt}, {"==", kEq}, {"!=", kNe}, {"<=", kLe}, {">=", kGe}, {"in", kIn},
      {"and", kAnd}, {"or", kOr}, {"not", kNot}};
  for (const auto& [name, code] : table)
    if (name == t) return code;
  return kOpUnknown;
}

int method_code(std::string_view name) {
  static const std::pair<std::string_view, int> table[] = {
      {"append", kM_append},
      {"capitalize", kM_capitalize},
      {"clear", kM_clear},
      {"count", kM_count},
      {"endswith", kM_endswith},
      {"extend", kM_extend},
      {"find", kM_find},
      {"get", kM_get},
      {"insert", kM_insert},
      {"isdigit", kM_isdigit},
      {"items", kM_items},
      {"join", kM_join},
      {"keys", kM_keys},
      {"lower", kM_lower},
      {"lstrip", kM_lstrip},
      {"pop", kM_pop},
      {"remove", kM_remove},
      {"replace", kM_replace},
      {"reverse", kM_reverse},
      {"rstrip", kM_rstrip},
      {"setdefault", kM_setdefault},
      {"sort", kM_sort},
      {"split", kM_split},
      {"startswith", kM_startswith},
      {"strip", kM_strip},
      {"update", kM_update},
      {"upper", kM_upper},
      {"values", kM_values},
  };
  for (const auto& [n, code] : table)
    if (n == name) return code;
  return kMethodUnknown;
}

}  // namespace executor::ast

namespace executor::parser {

using ast::Expr;
using lexer::Tok;
using K = Tok::Kind;

namespace {

constexpr const char* kTooDeep = "Expression nested too deeply";

Expr leaf(Expr::Kind k) {
  Expr e;
  e.kind = k;
  return e;
}

// Bounds trees that grow without recursion: in `a + b + c` the loop of parse_arith puts one more
// level on top for each operator while nesting_ stays the same. A depth equal to kMaxExprDepth
// (100) still passes and 101 fails.
core::Result<Expr> checked(Expr e) {
  if (e.depth > kMaxExprDepth) return core::fail(kTooDeep);
  return e;
}

// Takes the operands by value and moves them under the new node. Both depths and the operator code
// must be read before the moves, which leave l, r and op without dependable content. Operands of
// depth 3 and 5 give a node of depth 6.
Expr binary(Expr::Kind k, std::string op, Expr l, Expr r) {
  Expr e;
  e.kind = k;
  e.op = ast::op_code(op);
  e.text = std::move(op);
  e.depth = 1 + std::max(l.depth, r.depth);
  e.a = std::make_unique<Expr>(std::move(l));
  e.b2 = std::make_unique<Expr>(std::move(r));
  return e;
}

Expr unary(std::string op, Expr x) {
  Expr e;
  e.kind = Expr::Kind::Unary;
  e.op = ast::op_code(op);
  e.text = std::move(op);
  e.depth = 1 + x.depth;
  e.a = std::make_unique<Expr>(std::move(x));
  return e;
}

// Counts recursion through brackets and prefix operators; parenthesised nesting adds no
// tree height, so it needs its own bound.
struct Nest {
  // A reference to the parser's own counter, so the destructor undoes the increment on every way
  // out, early error returns included.
  int& n;
  explicit Nest(int& c) : n(c) { ++n; }
  ~Nest() { --n; }
  // The counter was raised before this test, so with a limit of 100 the 101st open level is
  // refused. The stack check may refuse sooner when the calling thread has a small stack.
  bool too_deep() const { return n > kMaxExprDepth || stack_guard::nearly_exhausted(); }
};

}  // namespace

const Tok* ExprParser::peek(size_t ahead) const {
  return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
}

bool ExprParser::peek_name(const char* word) const {
  const Tok* t = peek();
  return t && t->kind == K::Name && t->text == word;
}

// Returns a copy, which lets parse_primary move the text out of its token without changing toks_.
std::optional<Tok> ExprParser::next() {
  if (pos_ >= toks_.size()) return std::nullopt;
  return toks_[pos_++];
}

// The token is consumed even when it does not match, so this suits only places where a mismatch
// ends the parse.
core::Status ExprParser::expect(const Tok& want) {
  auto t = next();
  if (!t) return core::fail("Expected " + lexer::debug(want) + ", got end of input");
  if (!(*t == want)) return core::fail("Expected " + lexer::debug(want) + ", got " + lexer::debug(*t));
  return {};
}

// `(((x)))` enters this method four times, and nesting_ stands at 4 while x is read although the
// result is a bare leaf.
core::Result<Expr> ExprParser::parse_expr() {
  Nest nest(nesting_);
  if (nest.too_deep()) return core::fail(kTooDeep);
  Expr a = TV_TRY(parse_or());
  if (peek_name("if")) {
    ++pos_;
    Expr c = TV_TRY(parse_or());
    if (peek_name("else")) {
      ++pos_;
      Expr b = TV_TRY(parse_or());
      Expr e;
      e.kind = Expr::Kind::IfExpr;
      e.depth = 1 + std::max({a.depth, b.depth, c.depth});
      // The fields follow the order condition, value, alternative, not the order of the source: `x
      // if c else y` stores c in a, x in b2 and y in c.
      e.a = std::make_unique<Expr>(std::move(c));
      e.b2 = std::make_unique<Expr>(std::move(a));
      e.c = std::make_unique<Expr>(std::move(b));
      return checked(std::move(e));
    }
    return a;
  }
  return a;
}

core::Result<Expr> ExprParser::parse_or() {
  Expr left = TV_TRY(parse_and());
  while (peek_name("or")) {
    ++pos_;
    Expr right = TV_TRY(parse_and());
    left = TV_TRY(checked(binary(Expr::Kind::BoolOp, "or", std::move(left), std::move(right))));
  }
  return left;
}

core::Result<Expr> ExprParser::parse_and() {
  Expr left = TV_TRY(parse_not());
  while (peek_name("and")) {
    ++pos_;
    Expr right = TV_TRY(parse_not());
    left = TV_TRY(checked(binary(Expr::Kind::BoolOp, "and", std::move(left), std::move(right))));
  }
  return left;
}

// The operand of `not` is read by this method again, so `not a == b` negates the whole comparison.
// That recursion bypasses parse_expr and therefore takes its own Nest.
core::Result<Expr> ExprParser::parse_not() {
  if (peek_name("not")) {
    Nest nest(nesting_);
    if (nest.too_deep()) return core::fail(kTooDeep);
    ++pos_;
    Expr x = TV_TRY(parse_not());
    return checked(unary("not", std::move(x)));
  }
  Expr left = TV_TRY(parse_arith());
  for (;;) {
    const Tok* t = peek();
    if (!t) break;
    bool cmp = (t->kind == K::Op && (t->text == "<" || t->text == ">" || t->text == "==" || t->text == "!=" ||
                                     t->text == "<=" || t->text == ">=")) ||
               (t->kind == K::Name && t->text == "in");
    if (!cmp) break;
    std::string op = t->text;
    ++pos_;
    Expr right = TV_TRY(parse_arith());
    left = TV_TRY(checked(binary(Expr::Kind::Compare, std::move(op), std::move(left), std::move(right))));
  }
  return left;
}

// Both operands are whole products, so `1 + 2 * 3` adds 1 to the node for `2 * 3`, and the loop
// turns `8 - 3 - 2` into `(8 - 3) - 2`, which is 3.
core::Result<Expr> ExprParser::parse_arith() {
  Expr left = TV_TRY(parse_term());
  for (;;) {
    const Tok* t = peek();
    if (!t || t->kind != K::Op || (t->text != "+" && t->text != "-")) break;
    std::string op = t->text;
    ++pos_;
    Expr right = TV_TRY(parse_term());
    left = TV_TRY(checked(binary(Expr::Kind::BinOp, std::move(op), std::move(left), std::move(right))));
  }
  return left;
}

core::Result<Expr> ExprParser::parse_term() {
  Expr left = TV_TRY(parse_power());
  for (;;) {
    const Tok* t = peek();
    if (!t || t->kind != K::Op || (t->text != "*" && t->text != "/" && t->text != "%" && t->text != "//")) break;
    std::string op = t->text;
    ++pos_;
    Expr right = TV_TRY(parse_power());
    left = TV_TRY(checked(binary(Expr::Kind::BinOp, std::move(op), std::move(left), std::move(right))));
  }
  return left;
}

core::Result<Expr> ExprParser::parse_power() {
  Expr left = TV_TRY(parse_unary());
  const Tok* t = peek();
  if (t && t->kind == K::Op && t->text == "**") {
    ++pos_;
    Expr right = TV_TRY(parse_unary());
    return checked(binary(Expr::Kind::BinOp, "**", std::move(left), std::move(right)));
  }
  return left;
}

// The recursion ends in parse_postfix, so `-a[0]` negates the element and not a. A run such as `-
// - -x` recurses here without passing parse_expr, hence the Nest.
core::Result<Expr> ExprParser::parse_unary() {
  const Tok* t = peek();
  if (t && t->kind == K::Op && t->text == "-") {
    Nest nest(nesting_);
    if (nest.too_deep()) return core::fail(kTooDeep);
    ++pos_;
    Expr x = TV_TRY(parse_unary());
    return checked(unary("-", std::move(x)));
  }
  return parse_postfix();
}

core::Result<Expr> ExprParser::parse_primary() {
  auto t = next();
  if (!t) return core::fail("Unexpected end of expression");
  switch (t->kind) {
    case K::Int: { Expr e = leaf(Expr::Kind::Int); e.i = t->i; return e; }
    case K::Float: { Expr e = leaf(Expr::Kind::Float); e.f = t->f; return e; }
    case K::Str: { Expr e = leaf(Expr::Kind::Str); e.text = std::move(t->text); return e; }
    case K::FStr: { Expr e = leaf(Expr::Kind::FStr); e.text = std::move(t->text); return e; }
    case K::Name: {
      if (t->text == "True" || t->text == "False") {
        Expr e = leaf(Expr::Kind::Bool);
        e.b = t->text == "True";
        return e;
      }
      if (t->text == "None") return leaf(Expr::Kind::None);
      Expr e = leaf(Expr::Kind::Name);
      e.text = std::move(t->text);
      return e;
    }
    // Parentheses mean three things: `()` is an empty tuple, `(x)` is x itself with no node of its
    // own, and a comma makes a tuple, so `(x,)` has one item.
    case K::LParen: {
      const Tok* n = peek();
      if (n && n->kind == K::RParen) {
        ++pos_;
        return leaf(Expr::Kind::Tuple);
      }
      Expr first = TV_TRY(parse_expr());
      n = peek();
      if (n && n->kind == K::RParen) {
        ++pos_;
        return first;
      }
      if (n && n->kind == K::Comma) {
        Expr tup = leaf(Expr::Kind::Tuple);
        tup.depth = 1 + first.depth;
        tup.items.push_back(std::move(first));
        while (peek() && peek()->kind == K::Comma) {
          ++pos_;
          if (peek() && peek()->kind == K::RParen) break;
          Expr el = TV_TRY(parse_expr());
          tup.depth = std::max(tup.depth, 1 + el.depth);
          tup.items.push_back(std::move(el));
        }
        TV_CHECK(expect(Tok::make(K::RParen)));
        return checked(std::move(tup));
      }
      return core::fail("Expected ')'");
    }
    case K::LBracket: {
      Expr list = leaf(Expr::Kind::List);
      if (peek() && peek()->kind == K::RBracket) {
        ++pos_;
        return list;
      }
      for (;;) {
        Expr el = TV_TRY(parse_expr());
        list.depth = std::max(list.depth, 1 + el.depth);
        list.items.push_back(std::move(el));
        const Tok* n = peek();
        if (n && n->kind == K::Comma) { ++pos_; continue; }
        if (n && n->kind == K::RBracket) { ++pos_; break; }
        return core::fail("Expected ',' or ']' in list");
      }
      return checked(std::move(list));
    }
    case K::LBrace: {
      Expr dict = leaf(Expr::Kind::Dict);
      if (peek() && peek()->kind == K::RBrace) {
        ++pos_;
        return dict;
      }
      for (;;) {
        Expr key = TV_TRY(parse_expr());
        TV_CHECK(expect(Tok::make(K::Colon)));
        Expr val = TV_TRY(parse_expr());
        dict.depth = std::max({dict.depth, 1 + key.depth, 1 + val.depth});
        dict.pairs.emplace_back(std::move(key), std::move(val));
        const Tok* n = peek();
        if (n && n->kind == K::Comma) { ++pos_; continue; }
        if (n && n->kind == K::RBrace) { ++pos_; break; }
        return core::fail("Expected ',' or '}' in dict");
      }
      return checked(std::move(dict));
    }
    default:
      return core::fail("Unexpected token in expression: " + lexer::debug(*t));
  }
}

// Works from left to right, wrapping what has been read so far: `a.b[0](x)` becomes an Attr inside
// an Index inside a Call. Because e is moved into each new node, anything needed from it must be
// read first.
core::Result<Expr> ExprParser::parse_postfix() {
  Expr e = TV_TRY(parse_primary());
  for (;;) {
    const Tok* t = peek();
    if (!t) break;
    if (t->kind == K::LParen) {
      ++pos_;
      Expr call = leaf(Expr::Kind::Call);
      int depth = e.depth;
      if (peek() && peek()->kind == K::RParen) {
        ++pos_;
      } else {
        for (;;) {
          const Tok* n0 = peek();
          const Tok* n1 = peek(1);
          // Two tokens of lookahead separate a keyword argument from an expression that starts
          // with a name: `f(n=1)` goes to kwargs and `f(n)` to items.
          if (n0 && n0->kind == K::Name && n1 && n1->kind == K::Op && n1->text == "=") {
            std::string name = n0->text;
            pos_ += 2;
            Expr v = TV_TRY(parse_expr());
            depth = std::max(depth, v.depth);
            call.kwargs.emplace_back(std::move(name), std::move(v));
          } else {
            Expr v = TV_TRY(parse_expr());
            depth = std::max(depth, v.depth);
            call.items.push_back(std::move(v));
          }
          const Tok* n = peek();
          if (n && n->kind == K::Comma) {
            ++pos_;
            if (peek() && peek()->kind == K::RParen) { ++pos_; break; }
            continue;
          }
          if (n && n->kind == K::RParen) { ++pos_; break; }
          return core::fail("Expected ',' or ')' in call args");
        }
      }
      call.depth = 1 + depth;
      // The flag is set only for a callee that is a bare name, and the test must come before e is
      // moved away on the next line.
      if (e.kind == Expr::Kind::Name && exec::is_static_tool_name(e.text)) call.op = 1;
      call.a = std::make_unique<Expr>(std::move(e));
      e = TV_TRY(checked(std::move(call)));
    } else if (t->kind == K::LBracket) {
      ++pos_;
      Expr idx = TV_TRY(parse_expr());
      TV_CHECK(expect(Tok::make(K::RBracket)));
      e = TV_TRY(checked(binary(Expr::Kind::Index, "", std::move(e), std::move(idx))));
    } else if (t->kind == K::Dot) {
      ++pos_;
      auto n = next();
      if (!n) return core::fail("Expected attribute name");
      if (n->kind != K::Name) return core::fail("Expected attribute name, got " + lexer::debug(*n));
      Expr attr = leaf(Expr::Kind::Attr);
      attr.text = std::move(n->text);
      attr.op = ast::method_code(attr.text);
      attr.depth = 1 + e.depth;
      attr.a = std::make_unique<Expr>(std::move(e));
      e = TV_TRY(checked(std::move(attr)));
    } else {
      break;
    }
  }
  return e;
}

// parse_expr stops at the first token it cannot use, so without the at_end test `a b` would be
// accepted as `a`.
core::Result<Expr> parse_expr_str(std::string_view text) {
  auto toks = TV_TRY(lexer::tokenize(core::text::trim(text)));
  ExprParser p(std::move(toks));
  Expr e = TV_TRY(p.parse_expr());
  if (!p.at_end()) return core::fail("Unexpected trailing tokens");
  return e;
}

}  // namespace executor::parser
