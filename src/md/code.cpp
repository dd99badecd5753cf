/*
 * Cuts a line of code into coloured runs with a small hand-written scanner. The constructor maps
 * the fence's info string to a set of comment marks, quote characters and word lists; line_views
 * then walks a line from left to right, trying comments, strings, numbers and words in that order,
 * and gathers what is left into plain runs. line does the same but copies the texts. An open block
 * comment is remembered from one call to the next, so the lines of a block must be passed in order
 * to one Highlighter.
 */
#include "md/code.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace md::code {
namespace {

using Words = std::vector<std::string_view>;

// These lists live as long as the program because a Highlighter keeps pointers to them. Matching
// is exact, so case matters: "self" and "Self" both have to be listed.
const Words kRustKw = {"as", "async", "await", "break", "const", "continue", "crate", "dyn",
                       "else", "enum", "extern", "fn", "for", "if", "impl", "in", "let", "loop",
                       "match", "mod", "move", "mut", "pub", "ref", "return", "self", "Self",
                       "static", "struct", "super", "trait", "type", "unsafe", "use", "where",
                       "while"};
const Words kRustTy = {"bool", "char", "str", "String", "Vec", "Option", "Result", "Some", "None",
                       "Ok", "Err", "usize", "isize", "u8", "u16", "u32", "u64", "i8", "i16",
                       "i32", "i64", "f32", "f64", "true", "false"};
const Words kGoKw = {"break", "case", "chan", "const", "continue", "default", "defer", "else",
                     "fallthrough", "for", "func", "go", "goto", "if", "import", "interface",
                     "map", "package", "range", "return", "select", "struct", "switch", "type",
                     "var"};
const Words kGoTy = {"bool", "string", "int", "int8", "int16", "int32", "int64", "uint", "byte",
                     "rune", "float32", "float64", "error", "nil", "true", "false"};
// One list serves many languages, so a word such as "def" is coloured in all of them. "void" is
// also in kCTy, but keywords are looked up first, so it comes out as Keyword.
const Words kCKw = {"abstract", "async", "await", "break", "case", "catch", "class", "const",
                    "continue", "def", "default", "delete", "do", "else", "enum", "export",
                    "extends", "final", "finally", "for", "from", "func", "function", "if",
                    "implements", "import", "in", "instanceof", "interface", "let", "new", "of",
                    "package", "private", "protected", "public", "return", "static", "super",
                    "switch", "this", "throw", "try", "typeof", "var", "void", "while", "yield"};
const Words kCTy = {"int", "long", "short", "char", "bool", "float", "double", "void", "string",
                    "String", "byte", "true", "false", "null", "nil", "None", "True", "False"};
const Words kPyKw = {"and", "as", "assert", "async", "await", "break", "class", "continue",
                     "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
                     "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass",
                     "raise", "return", "try", "while", "with", "yield"};
const Words kPyTy = {"int", "str", "float", "bool", "list", "dict", "set", "tuple", "bytes",
                     "None", "True", "False", "self"};
const Words kShKw = {"case", "do", "done", "elif", "else", "esac", "export", "fi", "for",
                     "function", "if", "in", "local", "return", "select", "set", "then", "unset",
                     "until", "while", "source", "echo", "cd", "true", "false", "def", "end",
                     "require", "module", "class", "FROM", "RUN", "CMD", "COPY", "ENV", "WORKDIR",
                     "ENTRYPOINT"};
// Upper and lower case are listed separately as lookups do not fold case; "Select" matches
// neither.
const Words kSqlKw = {"ALTER", "AND", "AS", "BY", "CREATE", "DELETE", "DROP", "FROM", "GROUP",
                      "HAVING", "INDEX", "INNER", "INSERT", "INTO", "JOIN", "LEFT", "LIMIT",
                      "NOT", "NULL", "ON", "OR", "ORDER", "OUTER", "SELECT", "SET", "TABLE",
                      "UPDATE", "VALUES", "WHERE", "WITH", "select", "from", "where", "insert",
                      "update", "delete", "join", "on", "and", "or", "not", "null", "order", "by",
                      "group", "limit"};
const Words kSqlTy = {"int", "integer", "text", "varchar", "boolean", "date", "timestamp",
                      "serial", "primary", "key", "references"};
// The names stand without "@" or "!", which are not word characters: "@media" gives a plain "@"
// and the keyword "media".
const Words kCssKw = {"import", "media", "keyframes", "from", "to", "important"};
const Words kJsonKw = {"true", "false", "null"};
const Words kLispKw = {"def", "defn", "defmacro", "let", "fn", "if", "cond", "when", "do",
                       "loop", "recur", "ns", "require", "lambda", "define"};
const Words kLispTy = {"nil", "true", "false"};
// Gives languages without keywords or types a real list to point to, since line_views dereferences
// both pointers unchecked.
const Words kNone = {};

bool in(const Words& w, std::string_view s) { return std::find(w.begin(), w.end(), s) != w.end(); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII only: the bytes of a multi-byte UTF-8 character are not word characters and end up in
// plain runs.
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

}  // namespace

Highlighter::Highlighter(std::string_view info) {
  std::string t = core::text::ascii_lower(core::text::trim(info));
  // Compares the whole info string, before it is cut to its first word, so extra words after
  // "diff" leave the line mode off.
  diff_ = t == "diff" || t == "patch";
  // Keeps the part before the first separator: "Rust,ignore" has become "rust,ignore" and gives
  // "rust". Without a separator the whole string is used.
  size_t cut = t.find_first_of(" ,-.");
  std::string w = t.substr(0, cut);
  // The longest names below, such as "typescript", have 10 letters, so a longer word cannot match.
  // Returning here leaves line_comments_ without a value, which means an unknown language.
  if (w.empty() || w.size() > 10) return;
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), w) != names.end();
  };
  // Storing the comment list, even an empty one as for JSON, is what marks the language as known.
  // The quotes and block marks are kept as views, so callers must pass string literals or other
  // text that outlives the Highlighter.
  auto set = [&](Words comments, std::string_view quotes, const Words& kw, const Words& ty,
                 std::string_view open = {}, std::string_view close = {}) {
    line_comments_ = std::move(comments);
    quotes_ = quotes;
    keywords_ = &kw;
    types_ = &ty;
    block_open_ = open;
    block_close_ = close;
  };
  if (is({"rs", "rust"})) set({"//"}, "\"'", kRustKw, kRustTy, "/*", "*/");
  else if (is({"go", "golang"})) set({"//"}, "\"`'", kGoKw, kGoTy, "/*", "*/");
  else if (is({"c", "js", "ts", "cs", "jsx", "tsx", "cpp", "c++", "php", "zig", "java", "dart",
               "swift", "scala", "csharp", "kotlin", "javascript", "typescript"}))
    set({"//"}, "\"'`", kCKw, kCTy, "/*", "*/");
  else if (is({"py", "python"})) set({"#"}, "\"'", kPyKw, kPyTy);
  else if (is({"r", "sh", "rb", "zsh", "ini", "yml", "bash", "fish", "ruby", "perl", "make",
               "conf", "yaml", "toml", "shell", "console", "makefile", "dockerfile"}))
    set({"#"}, "\"'", kShKw, kNone);
  else if (is({"sql"})) set({"--"}, "'\"", kSqlKw, kSqlTy, "/*", "*/");
  else if (is({"css", "scss", "less"})) set({"//"}, "\"'", kCssKw, kNone, "/*", "*/");
  else if (is({"xml", "svg", "vue", "html"})) set({}, "\"'", kNone, kNone, "<!--", "-->");
  else if (is({"json"})) set({}, "\"", kJsonKw, kNone);
  else if (is({"clj", "lisp", "elisp", "scheme", "clojure"})) set({";"}, "\"", kLispKw, kLispTy);
  else if (is({"diff", "patch"})) set({}, "", kNone, kNone);
}

// Copies each view into a string, so the result stays valid after the text behind s is gone.
std::vector<Token> Highlighter::line(std::string_view s) {
  std::vector<TokenView> views;
  line_views(s, views);
  std::vector<Token> out;
  out.reserve(views.size());
  for (auto& [k, t] : views) out.emplace_back(k, std::string(t));
  return out;
}

void Highlighter::line_views(std::string_view s, std::vector<TokenView>& out) {
  out.clear();
  if (diff_) {
    // Only the start of the line counts. The three-character marks must be tested before the
    // single ones, or a "+++" header would be taken for an added line.
    Kind k = Kind::Plain;
    if (s.substr(0, 1) == "@") k = Kind::Keyword;
    else if (s.substr(0, 3) == "---" || s.substr(0, 3) == "+++") k = Kind::Comment;
    else if (s.substr(0, 1) == "-") k = Kind::Removed;
    else if (s.substr(0, 1) == "+") k = Kind::Added;
    out.emplace_back(k, s);
    return;
  }
  if (!line_comments_) {
    out.emplace_back(Kind::Plain, s);
    return;
  }
  // Plain text between tokens is always one run ending where the scan stands: it starts at
  // plain_from (npos while there is none).
  constexpr size_t none = std::string_view::npos;
  size_t plain_from = none;
  size_t i = 0;
  // The run ends at i, so this has to be called while i still stands at the start of the next
  // token.
  auto flush_plain = [&] {
    if (plain_from != none && plain_from < i) out.emplace_back(Kind::Plain, s.substr(plain_from, i - plain_from));
    plain_from = none;
  };
  // Writes the pending plain run first to keep the tokens in text order. Callers move i only
  // afterwards; otherwise the plain run would swallow the token too.
  auto emit = [&](Kind k, std::string_view text) {
    flush_plain();
    out.emplace_back(k, text);
  };
  // Opens a run or extends the open one, so "a + b" becomes a single plain token instead of five.
  auto plain_to = [&](size_t j) {
    if (plain_from == none) plain_from = i;
    i = j;
  };
  // The comment was opened on an earlier line. Without a closing mark here the whole line belongs
  // to it and in_block_ stays set.
  if (in_block_) {
    size_t close = s.find(block_close_);
    if (close == std::string_view::npos) {
      out.emplace_back(Kind::Comment, s);
      return;
    }
    emit(Kind::Comment, s.substr(0, close + block_close_.size()));
    i = close + block_close_.size();
    in_block_ = false;
  }
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    bool done = false;
    // Strings are consumed whole further down, so a comment mark inside one is never tested here.
    for (auto lc : *line_comments_) {
      if (rest.substr(0, lc.size()) == lc) {
        emit(Kind::Comment, rest);
        done = true;
        break;
      }
    }
    if (done) {
      i = s.size();
      break;
    }
    if (!block_open_.empty() && rest.substr(0, block_open_.size()) == block_open_) {
      size_t close = rest.find(block_close_, block_open_.size());
      if (close == std::string_view::npos) {
        emit(Kind::Comment, rest);
        in_block_ = true;
        i = s.size();
        break;
      }
      size_t len = close + block_close_.size();
      emit(Kind::Comment, rest.substr(0, len));
      i += len;
      continue;
    }
    char c = s[i];
    if (quotes_.find(c) != std::string_view::npos && c != '\0') {
      // A backslash skips the byte after it, so an escaped quote does not end the string. A string
      // without an end stops at the end of the line and is not carried over.
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      // Takes in the closing quote. After a final backslash j may already be past the end, hence
      // the limit.
      j = std::min(j + 1, s.size());
      emit(Kind::String, s.substr(i, j - i));
      i = j;
      continue;
    }
    // The run takes letters, underscores and dots as well, so "0xFF", "1.5" and "10u8" are one
    // token each. A sign is not part of it.
    if (is_digit(c) && (i == 0 || !is_word(s[i - 1]))) {
      size_t j = i;
      while (j < s.size() && (is_word(s[j]) || s[j] == '.')) ++j;
      emit(Kind::Number, s.substr(i, j - i));
      i = j;
      continue;
    }
    if (is_letter(c) || c == '_') {
      size_t j = i;
      while (j < s.size() && is_word(s[j])) ++j;
      // The complete word is looked up, so "format" is not coloured for its "for".
      std::string_view w = s.substr(i, j - i);
      if (in(*keywords_, w)) {
        emit(Kind::Keyword, w);
        i = j;
      } else if (in(*types_, w)) {
        emit(Kind::Type, w);
        i = j;
      } else {
        plain_to(j);
      }
      continue;
    }
    // Advances by one byte, which may be inside a UTF-8 character, but tokens begin only at ASCII
    // bytes, so no character is split between two tokens.
    plain_to(i + 1);
  }
  flush_plain();
}

}  // namespace md::code
