// The statement level: logical lines, indented blocks and simple statements.
#include <algorithm>

#include "core/unicode.hpp"
#include "executor/parser.hpp"
#include "executor/stack_guard.hpp"

namespace executor::parser {

using ast::Expr;
using ast::Stmt;

namespace {

std::string_view trim(std::string_view s) { return core::text::trim(s); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Leading white space (Unicode White_Space) of a line, in bytes.
size_t leading_ws_bytes(std::string_view s) { return s.size() - core::text::trim_start(s).size(); }

// What join_lines carries from one physical line to the next; triple has a meaning only while
// quote is set.
struct ScanState {
  char quote = 0;  // open literal's quote, 0 when none
  bool triple = false;
  long depth = 0;
};

// Follows literals and brackets across a line, updating st so that the next call resumes where
// this one stopped. Brackets count only outside literals, so `"("` leaves depth alone. Byte-wise
// reading works on UTF-8 because the bytes of longer characters never equal an ASCII quote,
// bracket or backslash.
void scan_line(std::string_view line, ScanState& st) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (st.quote == 0) {
      if (c == '"' || c == '\'' || c == '`') {
        st.quote = c;
        // Three equal quotes open a triple literal. An empty `""` fails this test, opens as a
        // single literal at its first quote and closes at the second.
        if (i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c) {
          st.triple = true;
          i += 3;
          continue;
        }
        st.triple = false;
      } else if (c == '(' || c == '[' || c == '{') {
        ++st.depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --st.depth;
      }
      ++i;
      continue;
    }
    // Skips the escaped byte, so `\"` does not close the literal. At the end of a line i may pass
    // the size, and the loop condition stops there.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == st.quote) {
      if (!st.triple) {
        st.quote = 0;
        ++i;
        continue;
      }
      if (i + 2 < line.size() && line[i + 1] == c && line[i + 2] == c) {
        st.quote = 0;
        st.triple = false;
        i += 3;
        continue;
      }
    }
    ++i;
  }
}

// The header words that continue an earlier statement rather than start one.
bool is_clause(std::string_view h) {
  return h == "else" || h == "finally" || h == "except" || starts_with(h, "except ");
}

// The name an `except ... as NAME` clause binds, or empty when it binds none.
core::Result<std::string> except_name(std::string_view clause) {
  size_t at = clause.rfind(" as ");
  // `except` is 6 bytes long, so a match at 6 has no exception type before it and binds nothing.
  // In `except ValueError as e` the match is at 17 and the name starts at 21.
  if (at == std::string_view::npos || at <= 6) return std::string();
  std::string_view name = trim(clause.substr(at + 4));
  if (!lexer::is_identifier(name)) return core::fail("Invalid except clause: " + std::string(clause));
  return std::string(name);
}

// Drops the last byte unseen, so callers first check that the text ends in `:`. The trim lets
// `else :` match as `else`.
std::string_view header_of(std::string_view text) {
  return trim(text.substr(0, text.size() - 1));
}

// The innermost `if` of an elif chain that can still take an `elif` or `else`.
Stmt* open_if_tail(Stmt& s, int& chain) {
  // An elif is stored as the only statement in the alt of the `if` before it, so following such
  // links leads to the last one; chain counts the links passed.
  Stmt* cur = &s;
  chain = 0;
  while (cur->alt.size() == 1 && cur->alt[0].kind == Stmt::Kind::If) {
    cur = &cur->alt[0];
    ++chain;
  }
  return cur;
}

// Gives the names a tuple target unpacks to, and an empty list for a plain name, which parse_block
// keeps in target alone. `a` gives no names, `a,` gives one and `(a, b)` gives two.
core::Result<std::vector<std::string>> tuple_target(std::string_view target) {
  std::vector<std::string> names;
  if (target.find(',') == std::string_view::npos) {
    if (!lexer::is_identifier(target)) return core::fail("Invalid for target: " + std::string(target));
    return names;
  }
  std::string_view t = target;
  if (t.size() >= 2 && ((t.front() == '(' && t.back() == ')') || (t.front() == '[' && t.back() == ']')))
    t = t.substr(1, t.size() - 2);
  size_t start = 0;
  for (;;) {
    size_t comma = t.find(',', start);
    std::string_view part = trim(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!part.empty() || comma != std::string_view::npos) {
      if (!lexer::is_identifier(part)) return core::fail("Invalid for target: " + std::string(target));
      names.emplace_back(part);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace

std::vector<LogicalLine> join_lines(std::string_view source) {
  std::vector<std::string_view> phys;
  size_t start = 0;
  while (start < source.size()) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      phys.push_back(source.substr(start));
      break;
    }
    std::string_view l = source.substr(start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    phys.push_back(l);
    start = nl + 1;
  }

  std::vector<LogicalLine> out;
  ScanState st;
  bool prev_backslash = false;
  for (std::string_view raw : phys) {
    std::string_view line = core::text::trim_end(raw);
    size_t indent = leading_ws_bytes(line);
    std::string_view content = line.substr(indent);
    // Must be read before scan_line changes st: these flags describe how the line begins, not how
    // it ends.
    bool in_string = st.quote != 0;
    bool continues = in_string || prev_backslash || st.depth > 0;
    bool was_backslash = prev_backslash;
    // A whole-line comment is left out of the scan: an apostrophe or a bracket in it must not
    // join the lines that follow.
    bool comment = !in_string && !content.empty() && content[0] == '#';
    if (!comment) {
      scan_line(line, st);
      prev_backslash = st.quote == 0 && !line.empty() && line.back() == '\\';
    } else {
      prev_backslash = false;
    }
    if (content.empty()) {
      if (continues && !out.empty()) out.back().text += '\n';
      if (!continues) prev_backslash = false;
      continue;
    }
    if (comment) {
      // Inside brackets or after a backslash the comment line keeps the join going.
      prev_backslash = was_backslash;
      continue;
    }
    if (continues && !out.empty()) {
      std::string& last = out.back().text;
      // The backslash gives way to the newline: `x = 1 + \` and an indented `2` become `x = 1 + `,
      // a newline and `2`.
      if (was_backslash && !last.empty() && last.back() == '\\') last.pop_back();
      last += '\n';
      // Indentation is part of a literal's content but means nothing between brackets, so only the
      // former keeps it.
      last += in_string ? line : content;
      continue;
    }
    out.push_back(LogicalLine{indent, std::string(content)});
  }
  return out;
}

// Top-level statements stand at indent 0, so a source whose first statement is indented fails; an
// empty source gives an empty list.
core::Result<std::vector<Stmt>> parse_code(std::string_view source) {
  auto lines = join_lines(source);
  size_t index = 0;
  auto stmts = TV_TRY(parse_block(lines, index, 0, 0));
  if (index < lines.size()) return core::fail("Unexpected indentation");
  return stmts;
}

// Reads the statements at indent n and leaves index at the first line that belongs to an enclosing
// block, or at the end. index is shared by all recursion levels, which is how a caller goes on
// after a nested body. A shallower line ends the block and a deeper one is an error, because the
// branches below have already consumed the bodies of their headers.
core::Result<std::vector<Stmt>> parse_block(const std::vector<LogicalLine>& lines, size_t& index, size_t n,
                                            int depth) {
  if (depth > kMaxBlockDepth || stack_guard::nearly_exhausted()) return core::fail("Blocks nested too deeply");
  std::vector<Stmt> list;
  // True while the last statement of this block is an `if` that may take `elif`/`else`.
  bool if_open = false;

  auto body_indent = [&](size_t next) -> size_t {
    if (next < lines.size() && lines[next].indent > n) return lines[next].indent;
    // No deeper line follows, so the body is empty: with a header at indent 4 and the next line at
    // 4, the body is read at 5 and parse_block returns at once.
    return n + 1;
  };
  auto read_body = [&]() -> core::Result<std::vector<Stmt>> {
    size_t bi = body_indent(index);
    return parse_block(lines, index, bi, depth + 1);
  };

  while (index < lines.size()) {
    const LogicalLine& line = lines[index];
    if (line.indent < n) return list;
    if (line.indent > n) return core::fail("Unexpected indentation");
    std::string_view text = line.text;
    if (text.empty() || text.back() != ':') {
      list.push_back(TV_TRY(parse_simple_stmt(text)));
      if_open = false;
      ++index;
      continue;
    }
    std::string_view h = header_of(text);
    if (h == "else") {
      if (!if_open) return core::fail("else without if");
      ++index;
      auto body = TV_TRY(read_body());
      int chain = 0;
      // if_open guarantees that list ends with an `if`. For `if a`, `elif b`, `else`, the tail is
      // the `if` of b and the body goes into its alt.
      Stmt* tail = open_if_tail(list.back(), chain);
      tail->alt = std::move(body);
      // An else body made of one `if` looks just like an elif link, so later clauses must be shut
      // out or open_if_tail would walk into it.
      if_open = false;
      continue;
    }
    if (is_clause(h)) return core::fail(std::string(h == "finally" ? "finally" : "except") + " without try");
    if (h == "try") {
      ++index;
      Stmt s;
      s.kind = Stmt::Kind::Try;
      size_t bi = body_indent(index);
      s.body = TV_TRY(parse_block(lines, index, bi, depth + 1));
      if (index < lines.size() && lines[index].indent == n) {
        std::string_view c = lines[index].text;
        if (!c.empty() && c.back() == ':') c = header_of(c);
        if (c == "except" || starts_with(c, "except ") || c == "finally") {
          s.is_finally = c == "finally";
          if (!s.is_finally) s.target = TV_TRY(except_name(c));
          ++index;
          s.alt = TV_TRY(parse_block(lines, index, bi, depth + 1));
          // A try statement here takes exactly one clause; a further one cannot be honoured.
          if (index < lines.size() && lines[index].indent == n) {
            std::string_view c2 = lines[index].text;
            if (!c2.empty() && c2.back() == ':' && is_clause(header_of(c2)))
              return core::fail("A try statement takes only one except or finally clause");
          }
        }
      }
      list.push_back(std::move(s));
      if_open = false;
      continue;
    }
    if (starts_with(h, "if ")) {
      Stmt s;
      s.kind = Stmt::Kind::If;
      s.value = TV_TRY(parse_expr_str(h.substr(3)));
      ++index;
      s.body = TV_TRY(read_body());
      list.push_back(std::move(s));
      if_open = true;
      continue;
    }
    if (starts_with(h, "elif ")) {
      Expr cond = TV_TRY(parse_expr_str(h.substr(5)));
      ++index;
      auto body = TV_TRY(read_body());
      if (!if_open || list.empty() || list.back().kind != Stmt::Kind::If) return core::fail("elif without if");
      int chain = 0;
      Stmt* tail = open_if_tail(list.back(), chain);
      if (!tail->alt.empty()) return core::fail("elif without if");
      // Each elif nests one Stmt deeper while its body is read at the same block depth, so
      // kMaxBlockDepth does not bound the chain. With 1000 links in place the next elif fails.
      if (chain >= kMaxElifChain) return core::fail("Too many elif clauses");
      Stmt s;
      s.kind = Stmt::Kind::If;
      s.value = std::move(cond);
      s.body = std::move(body);
      tail->alt.push_back(std::move(s));
      continue;
    }
    if (starts_with(h, "for ")) {
      std::string_view rest = h.substr(4);
      // Splits at the first ` in `: `k, v in d.items()` is cut at 4 into the target `k, v` and the
      // expression from 8 on, which may itself contain `in`.
      size_t sep = rest.find(" in ");
      if (sep == std::string_view::npos) return core::fail("Invalid for header: " + std::string(rest));
      Stmt s;
      s.kind = Stmt::Kind::For;
      s.target = std::string(trim(rest.substr(0, sep)));
      s.names = TV_TRY(tuple_target(s.target));
      s.value = TV_TRY(parse_expr_str(trim(rest.substr(sep + 4))));
      ++index;
      s.body = TV_TRY(read_body());
      list.push_back(std::move(s));
      if_open = false;
      continue;
    }
    if (starts_with(h, "while ")) return core::fail("while loops not supported");
    if (starts_with(h, "def ")) return core::fail("function definitions not supported");
    return core::fail("Unsupported block header: " + std::string(h));
  }
  return list;
}

// Tries the statement forms in order and takes what is left as an expression, so text that fits no
// form fails with an expression error.
core::Result<Stmt> parse_simple_stmt(std::string_view raw) {
  std::string_view text = trim(raw);
  Stmt s;
  auto cut_module = [](std::string_view m) { return std::string(trim(m.substr(0, m.find('.')))); };
  if (text.size() >= 7 && starts_with(text, "import ")) {
    s.kind = Stmt::Kind::Import;
    std::string_view rest = text.substr(7);
    size_t start = 0;
    for (;;) {
      size_t comma = rest.find(',', start);
      std::string_view part = trim(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      s.names.push_back(cut_module(part));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return s;
  }
  if (starts_with(text, "from ")) {
    s.kind = Stmt::Kind::Import;
    std::string_view rest = text.substr(5);
    s.names.push_back(cut_module(trim(rest.substr(0, rest.find(" import ")))));
    return s;
  }
  if (text == "pass") { s.kind = Stmt::Kind::Pass; return s; }
  if (text == "break") { s.kind = Stmt::Kind::Break; return s; }
  if (text == "continue") { s.kind = Stmt::Kind::Continue; return s; }
  // `return` must stand as a word: `returned = 1` is an assignment, not a return.
  if (starts_with(text, "return")) {
    size_t after = 6;
    bool word_ends = true;
    if (after < text.size()) {
      size_t j = after;
      char32_t c = core::text::next_code_point(text, j);
      word_ends = !(c == U'_' || lexer::is_alphabetic(c) || lexer::is_numeric(c));
    }
    if (word_ends) {
      s.kind = Stmt::Kind::Return;
      std::string_view v = trim(text.substr(after));
      if (!v.empty()) {
        s.has_value = true;
        s.value = TV_TRY(parse_expr_str(v));
      }
      return s;
    }
  }
  {
    // Looks for the first `=` outside brackets that is not part of a comparison: `f(a=1)` and `a
    // == b` stay expressions, while `x = a == b` splits at its first `=`.
    long depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '(' || c == '[' || c == '{') ++depth;
      else if (c == ')' || c == ']' || c == '}') --depth;
      else if (c == '=' && depth == 0) {
        char nx = i + 1 < text.size() ? text[i + 1] : 0;
        char pv = i > 0 ? text[i - 1] : 0;
        if (nx == '<' || nx == '=' || nx == '>' || pv == '<' || pv == '>' || pv == '!' || pv == '=') continue;
        std::string_view target = trim(text.substr(0, i));
        if (lexer::is_identifier(target)) {
          s.kind = Stmt::Kind::Assign;
          s.target = std::string(target);
          s.value = TV_TRY(parse_expr_str(trim(text.substr(i + 1))));
          return s;
        }
        // Only the first candidate counts. For `x += 1` the target would be `x +`, not an
        // identifier, so the text goes on to the loop below.
        break;
      }
    }
  }
  // The search finds `/=` inside `x //= 2` first, but the target `x /` is no identifier, so the
  // loop moves on until `//=` gives x. `**=` works in the same way after `*=`.
  for (const char* op : {"+=", "-=", "*=", "/=", "//=", "%=", "**="}) {
    size_t at = text.find(op);
    if (at == std::string_view::npos) continue;
    std::string_view target = trim(text.substr(0, at));
    if (!lexer::is_identifier(target)) continue;
    std::string_view o(op);
    s.kind = Stmt::Kind::AugAssign;
    s.target = std::string(target);
    s.op = std::string(o.substr(0, o.size() - 1));
    s.op_code = ast::op_code(s.op);
    s.value = TV_TRY(parse_expr_str(trim(text.substr(at + o.size()))));
    return s;
  }
  s.kind = Stmt::Kind::ExprStmt;
  s.value = TV_TRY(parse_expr_str(text));
  return s;
}

}  // namespace executor::parser
