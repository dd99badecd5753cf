/*
 * Breaks shell command lines into words or typed tokens and judges which lines hold constructs the
 * rewriter must leave alone. shell_split removes quotes and escapes and returns bare words.
 * tokenize_inner keeps them in the token text and records the byte offset where each token starts.
 * contains_unattestable_construct scans the raw bytes for substitutions first, then checks the
 * redirects among the tokens. Each function tracks quoting on its own, so a change to the quoting
 * rules has to be made in all three.
 */
#include "zaz/lexer.hpp"

#include "core/unicode.hpp"

namespace zaz::discover {

// Adjacent quoted and bare pieces form one word: git log "a b"c gives git, log and "a bc". Empty
// words are not stored, so a bare "" disappears, and an unclosed quote runs to the end of the
// line.
std::vector<std::string> shell_split(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_single = false, in_double = false;
  // Every character with a meaning here is ASCII, so bytes of a multi-byte character are
  // copied one by one like any other character.
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if ((c == ' ' || c == '\t') && !in_single && !in_double) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
    } else if (c == '"') {
      if (in_single) {
        word += c;
      } else {
        in_double = !in_double;
        in_single = false;
      }
    } else if (c == '\'') {
      if (in_double) {
        word += c;
      } else {
        in_single = !in_single;
        in_double = false;
      }
    } else if (c == '\\') {
      // In single quotes a backslash is literal; elsewhere, double quotes included, it is dropped
      // and the next character kept. A backslash at the very end is dropped too.
      if (in_single) {
        word += c;
      } else if (i + 1 < line.size()) {
        // The whole next character, whatever it is.
        size_t j = i + 1;
        ::core::text::next_code_point(line, j);
        word.append(line.substr(i + 1, j - i - 1));
        // j is one past the escaped character, and the loop's own increment moves on to it.
        i = j - 1;
      }
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_ascii_digit(c); }

}  // namespace

// For ls 2>/dev/null the tokens are Arg "ls" at 0, Redirect "2>" at 3 and Arg "/dev/null" at 5.
std::vector<ParsedToken> tokenize_inner(std::string_view s) {
  std::vector<ParsedToken> out;
  std::string word;
  size_t word_start = 0;
  char quote = 0;
  bool escape = false;
  auto flush = [&] {
    if (!word.empty()) out.push_back({std::move(word), word_start, TokenKind::Arg});
    word.clear();
  };
  auto emit = [&](std::string text, size_t at, TokenKind kind, bool stderr_piped = false) {
    out.push_back({std::move(text), at, kind, stderr_piped});
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    size_t next = i;
    char32_t cp = ::core::text::next_code_point(s, next);
    std::string_view ch = s.substr(at, next - at);
    auto add = [&](std::string_view t) {
      // The offset is taken from the first piece of a word; word_start has no meaning while the
      // word is empty.
      if (word.empty()) word_start = at;
      word.append(t);
    };
    // Must come before the other tests, so that an escaped quote or operator is plain text: \;
    // stays in an Arg.
    if (escape) {
      word.append(ch);  // the backslash is already in the word
      escape = false;
      i = next;
      continue;
    }
    if (cp == '\\' && quote != '\'') {
      add("\\");
      escape = true;
      i = next;
      continue;
    }
    if (quote) {
      add(ch);
      if (cp == static_cast<char32_t>(quote)) quote = 0;
      i = next;
      continue;
    }
    // A non-ASCII character becomes 0 and reaches the default case, so it cannot be mistaken for
    // an operator. In the cases below, `continue` goes on with the outer loop, so each of them
    // must advance i itself.
    char c = cp < 0x80 ? static_cast<char>(cp) : 0;
    char after = next < s.size() ? s[next] : 0;
    switch (c) {
      case '"':
      case '\'':
        add(ch);
        quote = c;
        i = next;
        continue;
      case ';':
        flush();
        emit(";", at, TokenKind::Operator);
        i = next;
        continue;
      case '!': case '(': case ')': case '*': case '?': case '{': case '}': case '`':
        flush();
        emit(std::string(1, c), at, TokenKind::Shellism);
        i = next;
        continue;
      case '|':
        flush();
        if (after == '&') {
          emit("|&", at, TokenKind::Pipe, true);
          i = next + 1;
        } else if (after == '|') {
          emit("||", at, TokenKind::Operator);
          i = next + 1;
        } else {
          emit("|", at, TokenKind::Pipe);
          i = next;
        }
        continue;
      case '&':
        flush();
        if (after == '&') {
          emit("&&", at, TokenKind::Operator);
          i = next + 1;
        } else if (after == '>') {
          size_t end = next + 1;
          if (end < s.size() && s[end] == '>') ++end;
          emit(std::string(s.substr(at, end - at)), at, TokenKind::Redirect);
          i = end;
        } else {
          emit("&", at, TokenKind::Shellism);
          i = next;
        }
        continue;
      case '<': {
        flush();
        size_t end = next;
        // Two signs at most are joined, so <<< yields "<<" followed by "<".
        if (end < s.size() && s[end] == '<') ++end;
        emit(std::string(s.substr(at, end - at)), at, TokenKind::Redirect);
        i = end;
        continue;
      }
      case '>': {
        std::string text;
        size_t start = at;
        // Digits directly before the sign are a descriptor and belong to the redirect: 2>&1 is one
        // token. In a2>x the word "a2" is flushed as an Arg, and in 2 >x the space has already
        // flushed the 2.
        bool digits = !word.empty();
        for (char d : word) digits = digits && is_ascii_digit(d);
        if (digits) {
          text = std::move(word);
          word.clear();
          start = word_start;
        } else {
          flush();
        }
        size_t end = next;
        if (end < s.size() && s[end] == '>') ++end;
        if (end < s.size() && s[end] == '&') {
          ++end;
          while (end < s.size() && (is_ascii_digit(s[end]) || s[end] == '-')) ++end;
        }
        text.append(s.substr(at, end - at));
        emit(std::move(text), start, TokenKind::Redirect);
        i = end;
        continue;
      }
      case '$': {
        flush();
        // $HOME becomes an Arg of its own, even in a$HOME, which gives "a" and "$HOME". Before
        // other characters, as in $( or $1, the sign alone is a Shellism.
        if (is_name_start(after)) {
          size_t end = next + 1;
          while (end < s.size() && is_name_char(s[end])) ++end;
          emit(std::string(s.substr(at, end - at)), at, TokenKind::Arg);
          i = end;
        } else {
          emit("$", at, TokenKind::Shellism);
          i = next;
        }
        continue;
      }
      default:
        break;
    }
    if (::core::text::is_white_space(cp)) {
      flush();
    } else {
      add(ch);
    }
    i = next;
  }
  if (escape) escape = false;  // the lone backslash is already in the word
  flush();
  return out;
}

bool contains_unattestable_construct(std::string_view s) {
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char after = i + 1 < s.size() ? s[i + 1] : 0;
    if (c == '\'') {
      if (!in_double) in_single = !in_single;
    } else if (c == '"') {
      if (!in_single) {
        in_double = !in_double;
        in_single = false;
      }
    } else if (c == '\\') {
      // Skips the escaped byte so that \` or \$( does not count; in single quotes the backslash
      // escapes nothing.
      if (!in_single) ++i;
    } else if (c == '`') {
      // Backticks and $( are still expanded inside double quotes, so only single quotes hide them.
      // Process substitution, <( or >(, is hidden by both kinds.
      if (!in_single) return true;
    } else if (c == '$') {
      if (!in_single && after == '(') return true;
    } else if (c == '<' || c == '>') {
      if (!in_single && !in_double && after == '(') return true;
    }
  }
  auto tokens = tokenize_inner(s);
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].kind != TokenKind::Redirect) continue;
    const std::string& t = tokens[k].text;
    size_t dup = t.find(">&");
    // Copying or closing a descriptor passes: 2>&1 leaves "1" and 2>&- leaves "-". For >&file
    // nothing follows the sign within the token, so the target test below decides.
    if (dup != std::string::npos) {
      std::string_view rest = std::string_view(t).substr(dup + 2);
      bool ok = !rest.empty();
      for (char d : rest) ok = ok && (is_ascii_digit(d) || d == '-');
      if (ok) continue;
    }
    // Token text keeps its quotes, so only the bare spelling passes: 2>/dev/null is accepted,
    // while 2>"/dev/null" and >out.txt make the function return true.
    if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::Arg && tokens[k + 1].text == "/dev/null") continue;
    return true;
  }
  return false;
}

}  // namespace zaz::discover
