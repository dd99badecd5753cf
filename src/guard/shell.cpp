/*
 * Reads shell text without running it and works out which commands it would start. parse lets a
 * Reader split one level of text into commands numbered by pipeline and stage, with the bodies of
 * substitutions kept unread beside the words. read lets a Collector walk that script, step over
 * wrappers with program_index, and parse again any text that a command would run as code, such as
 * a substitution or the argument of sh -c. Both recursions count against the same depth limit and
 * report too_deep when they pass it.
 */
#include "guard/shell.hpp"
#include "guard/text.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace guard::shell {
namespace {

// A newline is left out because it ends a command, whereas these characters only end a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }


// Appends one code point as UTF-8; 0x20AC becomes the bytes E2 82 AC. Values from 0x110000 up,
// which eight hex digits can spell, add nothing.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Words that open or close compound commands; in the program's place they are skipped.
bool is_keyword(std::string_view w) {
  static constexpr std::array<std::string_view, 13> kWords = {"!",  "{",    "}",    "if",    "then", "else", "elif",
                                                               "fi", "do",   "done", "while", "until", "time"};
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

// Reads one level of shell text into commands. Groups are read by a nested reader that
// appends to the same script.
class Reader {
 public:
  Reader(std::string_view s, int depth, Script& out, size_t& next_pipeline)
      : s_(s), n_(s.size()), depth_(depth), out_(out), next_pipeline_(next_pipeline) {}

  // next_pipeline_ is a reference shared with the readers of nested groups, so a number is used
  // once per script. The lookup of earlier pipeline stages depends on that.
  void run() {
    pipeline_ = next_pipeline_++;
    while (i_ < n_) step();
    end_command();
  }

 private:
  size_t after(size_t close) const { return close < n_ ? close + 1 : n_; }

  // Quotes and substitutions nested deeper than this while looking for a closer read as
  // running to the end of the text, so hostile nesting cannot exhaust the stack.
  static constexpr int kMaxScanNesting = 64;

  // The index of the ")" closing a "(" whose inside starts at p (n_ when unclosed).
  size_t find_close(size_t p, int level = 0) const {
    if (level > kMaxScanNesting) return n_;
    int depth = 1;
    while (p < n_) {
      char c = s_[p];
      // Skips the escaped character too, so "\)" does not close anything. A backslash at the very
      // end takes p to n_ + 1, which ends the loop, and the function still returns n_.
      if (c == '\\') {
        p += 2;
      } else if (c == '\'') {
        size_t q = s_.find('\'', p + 1);
        p = q == std::string_view::npos ? n_ : q + 1;
      } else if (c == '"') {
        p = skip_double(p, level + 1);
      } else if (c == '`') {
        p = after(skip_backquote(p));
      } else if (c == '(') {
        ++depth, ++p;
      } else if (c == ')') {
        if (--depth == 0) return p;
        ++p;
      } else {
        ++p;
      }
    }
    return n_;
  }

  // Takes the index of the opening quote and returns the index after the closing one, unlike
  // find_close and skip_backquote, which return the closer itself and are therefore wrapped in
  // after(). The level goes back and forth between this function and find_close, so their mutual
  // recursion is bounded.
  size_t skip_double(size_t p, int level = 0) const {
    if (level > kMaxScanNesting) return n_;
    ++p;
    while (p < n_) {
      char c = s_[p];
      if (c == '\\') p += 2;
      else if (c == '"') return p + 1;
      else if (c == '`') p = after(skip_backquote(p));
      else if (c == '$' && p + 1 < n_ && s_[p + 1] == '(') p = after(find_close(p + 2, level + 1));
      else ++p;
    }
    return n_;
  }

  // The index of the backquote closing the one at p (n_ when unclosed).
  size_t skip_backquote(size_t p) const {
    ++p;
    while (p < n_) {
      if (s_[p] == '\\') p += 2;
      else if (s_[p] == '`') return p;
      else ++p;
    }
    return n_;
  }

  // The text from `at` up to the closer at `close`.
  std::string_view inside(size_t at, size_t close) const {
    close = std::min(close, n_);
    return at < close ? s_.substr(at, close - at) : std::string_view();
  }

  void mark_start() {
    if (cmd_start_ == std::string_view::npos) cmd_start_ = i_;
  }

  void add_sub(Sub::Kind kind, std::string body) { word_.subs.push_back({kind, std::move(body)}); }

  // "$(…)" at i_ (the "$"): a command substitution.
  void read_dollar_paren() {
    size_t close = find_close(i_ + 2);
    size_t end = after(close);
    // The body goes to subs to be read later, while the word keeps the source as written: echo
    // $(id) gets a second word with the text "$(id)" and a substitution with the body "id".
    add_sub(Sub::Command, std::string(inside(i_ + 2, close)));
    word_.text.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  // "`…`" at i_: a command substitution whose body loses the backslashes before ` \ $.
  void read_backquote() {
    std::string body;
    size_t p = i_ + 1;
    while (p < n_ && s_[p] != '`') {
      // Removing one layer of backslashes makes nested backquotes readable: `echo \`id\`` yields
      // the body "echo `id`", in which the next parse finds id as a substitution of its own.
      if (s_[p] == '\\' && p + 1 < n_ && (s_[p + 1] == '`' || s_[p + 1] == '\\' || s_[p + 1] == '$')) {
        body.push_back(s_[p + 1]);
        p += 2;
      } else {
        body.push_back(s_[p++]);
      }
    }
    size_t end = p < n_ ? p + 1 : n_;
    word_.text.append(s_.substr(i_, end - i_));
    add_sub(Sub::Command, std::move(body));
    i_ = end;
  }

  // "${…}" at i_: kept as written; substitutions inside it still count.
  void read_dollar_brace() {
    size_t p = i_ + 2;
    int depth = 1;
    // Braces are counted only outside quotes and substitutions, so a "}" in a string does not
    // close the expansion. For ${x:-$(id)} the word keeps the whole text and subs gets "id",
    // because the shell may run it for the default value.
    while (p < n_ && depth > 0) {
      char c = s_[p];
      if (c == '\\') {
        p += 2;
      } else if (c == '\'') {
        size_t q = s_.find('\'', p + 1);
        p = q == std::string_view::npos ? n_ : q + 1;
      } else if (c == '"') {
        p = skip_double(p);
      } else if (c == '`') {
        size_t close = skip_backquote(p);
        add_sub(Sub::Command, std::string(inside(p + 1, close)));
        p = after(close);
      } else if (c == '$' && p + 1 < n_ && s_[p + 1] == '(') {
        size_t close = find_close(p + 2);
        add_sub(Sub::Command, std::string(inside(p + 2, close)));
        p = after(close);
      } else {
        if (c == '{') ++depth;
        if (c == '}') --depth;
        ++p;
      }
    }
    word_.text.append(s_.substr(i_, std::min(p, n_) - i_));
    i_ = std::min(p, n_);
  }

  // "$'…'" at i_: backslash escapes in the C manner.
  void read_ansi_c() {
    // The escapes are decoded into the word so that later comparisons see the real name: $'\x73h'
    // becomes "sh".
    size_t p = i_ + 2;
    while (p < n_ && s_[p] != '\'') {
      char c = s_[p];
      if (c != '\\' || p + 1 >= n_) {
        word_.text.push_back(c);
        ++p;
        continue;
      }
      char e = s_[p + 1];
      p += 2;
      switch (e) {
        case 'a': word_.text.push_back('\a'); break;
        case 'b': word_.text.push_back('\b'); break;
        case 'e': case 'E': word_.text.push_back('\x1b'); break;
        case 'f': word_.text.push_back('\f'); break;
        case 'n': word_.text.push_back('\n'); break;
        case 'r': word_.text.push_back('\r'); break;
        case 't': word_.text.push_back('\t'); break;
        case 'v': word_.text.push_back('\v'); break;
        case 'x': case 'u': case 'U': {
          size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          unsigned v = 0;
          size_t k = 0;
          for (; k < max && p < n_ && hex_value(s_[p]) >= 0; ++k, ++p) v = v * 16 + static_cast<unsigned>(hex_value(s_[p]));
          if (k == 0) {
            word_.text.push_back('\\');
            word_.text.push_back(e);
          } else if (e == 'x') {
            word_.text.push_back(static_cast<char>(v));
          } else {
            append_utf8(word_.text, v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // The first octal digit is already in v, so at most two more follow: \163 gives 1*64 +
            // 6*8 + 3 = 115, the letter s. Three digits can exceed a byte, as \777 does with 511,
            // hence the mask.
            for (int k = 0; k < 2 && p < n_ && s_[p] >= '0' && s_[p] <= '7'; ++k, ++p) v = v * 8 + static_cast<unsigned>(s_[p] - '0');
            word_.text.push_back(static_cast<char>(v & 0xFF));
          } else {
            word_.text.push_back(e);  // \\ \' \" \? and unknown letters stand for themselves
          }
      }
    }
    i_ = p < n_ ? p + 1 : n_;
  }

  // A '$' at i_, outside or inside double quotes.
  void read_dollar(bool in_double) {
    char next = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
    if (next == '(') return read_dollar_paren();
    if (next == '{') return read_dollar_brace();
    if (!in_double && next == '\'') {
      word_.quoted = true;
      return read_ansi_c();
    }
    if (!in_double && next == '"') {  // $"…" reads as "…"
      ++i_;
      return read_double();
    }
    // Variables are not expanded. The "$" is kept and the name follows as ordinary characters, so
    // $HOME stays "$HOME" in the word.
    word_.text.push_back('$');
    ++i_;
  }

  void read_double() {
    word_.quoted = true;
    ++i_;
    while (i_ < n_ && s_[i_] != '"') {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < n_) {
        char e = s_[i_ + 1];
        // A backslash before a newline disappears together with it. Before other characters than
        // these four the backslash stays, so "\n" in double quotes remains two characters.
        if (e == '\n') {
        } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
          word_.text.push_back(e);
        } else {
          word_.text.push_back('\\');
          word_.text.push_back(e);
        }
        i_ += 2;
      } else if (c == '$') {
        read_dollar(true);
      } else if (c == '`') {
        read_backquote();
      } else {
        word_.text.push_back(c);
        ++i_;
      }
    }
    if (i_ < n_) ++i_;
  }

  void end_word() {
    if (!in_word_) return;
    in_word_ = false;
    Word w = std::move(word_);
    word_ = Word{};
    // A waiting operator claims the finished word as its target, so the word does not become an
    // argument. The string is cleared after the move because a moved-from string has no guaranteed
    // content.
    if (!pending_op_.empty()) {
      cmd_.redirects.push_back({std::move(pending_op_), std::move(w)});
      pending_op_.clear();
      return;
    }
    // Only the first words of a command can be keywords, and only when written bare: "then rm x"
    // gives the words rm and x, whereas a quoted "then" is a program name and echo done keeps its
    // argument.
    if (cmd_.words.empty() && !w.quoted && w.subs.empty() && is_keyword(w.text)) return;
    cmd_.words.push_back(std::move(w));
  }

  void end_command() {
    end_word();
    if (!pending_op_.empty()) {  // a redirection without a target
      cmd_.redirects.push_back({std::move(pending_op_), Word{}});
      pending_op_.clear();
    }
    // A command without words is still listed when it has a redirection, as in "> file", or is a
    // group. Its text begins where mark_start first fired, so skipped keywords are part of the
    // text though not of the words.
    if (!cmd_.words.empty() || !cmd_.redirects.empty() || cmd_.group) {
      size_t start = cmd_start_ == std::string_view::npos ? i_ : cmd_start_;
      std::string_view t = s_.substr(start, std::min(i_, n_) - start);
      while (!t.empty() && (is_blank(t.back()) || t.back() == '\n')) t.remove_suffix(1);
      cmd_.text = std::string(t);
      cmd_.pipeline = pipeline_;
      cmd_.stage = stage_;
      out_.commands.push_back(std::move(cmd_));
    }
    cmd_ = Command{};
    cmd_start_ = std::string_view::npos;
  }

  // Used for separators that pass no output on. In "a | b; c" the commands a and b share a
  // pipeline at stages 0 and 1, and c starts the next pipeline at stage 0.
  void new_pipeline() {
    end_command();
    pipeline_ = next_pipeline_++;
    stage_ = 0;
  }

  // In "(a; b) | sh" the outer pipeline is 0, a and b get 1 and 2, and the group itself is listed
  // as stage 0 of pipeline 0 with the text "(a; b)". That entry is what sh at stage 1 finds as its
  // input. Beyond the depth limit the body is not read, but the group is still listed.
  void read_group() {
    end_word();
    mark_start();
    size_t close = find_close(i_ + 1);
    std::string_view body = inside(i_ + 1, close);
    if (depth_ + 1 > kMaxDepth) {
      out_.too_deep = true;
    } else {
      // The group's commands are listed before the group itself, each in its own pipelines.
      Command saved = std::move(cmd_);
      Reader nested(body, depth_ + 1, out_, next_pipeline_);
      nested.run();
      cmd_ = std::move(saved);
    }
    cmd_.group = true;
    i_ = after(close);
  }

  void read_redirect() {
    // A word made only of digits right before the operator names a file descriptor.
    if (in_word_ && !word_.quoted && word_.subs.empty() && !word_.text.empty() &&
        std::all_of(word_.text.begin(), word_.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      in_word_ = false;
      word_ = Word{};
    } else {
      end_word();
    }
    mark_start();
    static constexpr std::array<std::string_view, 12> kOps = {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&",
                                                              ">>", ">&", ">|", "<",  ">"};
    // The first match wins, so longer operators must stand before their own beginnings; with "<"
    // first, "<<<" would be read as three operators.
    for (auto op : kOps) {
      if (s_.substr(i_, op.size()) == op) {
        if (!pending_op_.empty()) cmd_.redirects.push_back({std::move(pending_op_), Word{}});
        pending_op_ = std::string(op);
        i_ += op.size();
        return;
      }
    }
    ++i_;
  }

  // Consumes one token or one character. Each branch must move i_ forward, since run() loops until
  // the end of the text. The order of the tests matters: "<(" and ">(" have to be recognized
  // before the plain redirections.
  void step() {
    char c = s_[i_];
    char next = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
    if (is_blank(c)) {
      end_word();
      ++i_;
      return;
    }
    if (c == '\n' || c == ';') {
      new_pipeline();
      ++i_;
      return;
    }
    if (c == '&') {
      if (next == '>') return read_redirect();
      new_pipeline();
      i_ += next == '&' ? 2 : 1;
      return;
    }
    if (c == '|') {
      if (next == '|') {
        new_pipeline();
        i_ += 2;
        return;
      }
      end_command();
      ++stage_;
      i_ += next == '&' ? 2 : 1;
      return;
    }
    // Inside a word "(" is an ordinary character. In "f() { id; }" the first word becomes "f(",
    // the ")" ends that command, "{" is dropped as a keyword, and so id in the function's body is
    // listed as a command.
    if (c == '(' && !in_word_) return read_group();
    if (c == ')') {  // a stray closer ends the command
      end_command();
      ++i_;
      return;
    }
    if (c == '#' && !in_word_) {  // a comment runs to the end of the line
      end_command();
      size_t nl = s_.find('\n', i_);
      i_ = nl == std::string_view::npos ? n_ : nl;
      return;
    }
    mark_start();
    if ((c == '<' || c == '>') && next == '(') {
      size_t close = find_close(i_ + 2);
      size_t end = after(close);
      add_sub(c == '<' ? Sub::ProcessIn : Sub::ProcessOut, std::string(inside(i_ + 2, close)));
      word_.text.append(s_.substr(i_, end - i_));
      in_word_ = true;
      i_ = end;
      return;
    }
    if (c == '<' || c == '>') return read_redirect();
    in_word_ = true;
    if (c == '\\') {
      if (next == '\n') {
        i_ += 2;
        return;
      }
      // An escaped character marks the word as quoted, so \if is taken as a program name and not
      // as the keyword.
      word_.quoted = true;
      if (i_ + 1 < n_) word_.text.push_back(next);
      i_ += 2;
      return;
    }
    if (c == '\'') {
      word_.quoted = true;
      size_t q = s_.find('\'', i_ + 1);
      size_t end = q == std::string_view::npos ? n_ : q;
      word_.text.append(s_.substr(i_ + 1, end - i_ - 1));
      i_ = end < n_ ? end + 1 : n_;
      return;
    }
    if (c == '"') return read_double();
    if (c == '$') return read_dollar(false);
    if (c == '`') return read_backquote();
    word_.text.push_back(c);
    ++i_;
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  int depth_;
  Script& out_;
  size_t& next_pipeline_;
  size_t pipeline_ = 0;
  size_t stage_ = 0;
  Command cmd_;
  Word word_;
  // Kept apart from word_.text because a word can be empty: '' is an argument although it adds no
  // characters.
  bool in_word_ = false;
  // A redirection operator that waits for its target; the next finished word goes to it.
  std::string pending_op_;
  size_t cmd_start_ = std::string_view::npos;
};

bool is_shell(std::string_view prog) {
  return prog == "sh" || prog == "bash" || prog == "zsh" || prog == "dash" || prog == "ksh";
}

// Skips the options of a wrapper from index k; `with_arg` lists those taking the next word.
size_t skip_options(const std::vector<Word>& words, size_t k, std::initializer_list<std::string_view> with_arg) {
  // A lone "-" is an operand and ends the options. If the last option lacks its argument, the
  // result is one past the end, so callers must test it with < and not for equality.
  while (k < words.size()) {
    const std::string& t = words[k].text;
    if (t == "--") return k + 1;
    if (t.size() < 2 || t[0] != '-') return k;
    bool takes = std::find(with_arg.begin(), with_arg.end(), t) != with_arg.end();
    k += takes ? 2 : 1;
  }
  return k;
}

class Collector {
 public:
  explicit Collector(Reading& r) : r_(r) {}

  void code(std::string_view text, int depth) {
    // The depth is also handed to parse, so groups inside a substitution continue the count
    // instead of starting again at zero.
    if (depth > kMaxDepth) {
      r_.too_deep = true;
      return;
    }
    Script script = parse(text, depth);
    if (script.too_deep) r_.too_deep = true;
    for (size_t ci = 0; ci < script.commands.size(); ++ci) command(script, ci, depth);
  }

 private:
  // False when the text is empty or already listed.
  bool add_inner(std::string text) {
    // The text is recorded before it is read, so code that leads back to itself ends here.
    if (text.empty() || !seen_.insert(text).second) return false;
    r_.inner.push_back(std::move(text));
    return true;
  }

  // Shell code that runs as a command of its own. Code met before is not read again, which
  // keeps nested eval "$(…)" from being read once per way of reaching it.
  void nested(const std::string& text, int depth) {
    if (add_inner(text)) code(text, depth + 1);
  }

  // The output of `producer` is run as shell code.
  void executed(std::string_view producer) { add_inner(std::string(producer) + " | sh"); }

  void command(const Script& script, size_t ci, int depth) {
    const Command& cmd = script.commands[ci];
    // Every substitution runs, wherever it stands.
    auto each_sub = [&](const Word& w) {
      for (const auto& s : w.subs) nested(s.body, depth);
    };
    for (const auto& w : cmd.words) each_sub(w);
    for (const auto& rd : cmd.redirects) each_sub(rd.target);
    // The commands inside a group have entries of their own and are handled there. Only the
    // substitutions in words and redirections attached to the group had to be read first.
    if (cmd.group) return;

    size_t k = program_index(cmd.words);
    std::vector<std::string> argv;
    // The argument list starts at the real program: "A=1 sudo -u root rm x" is recorded as rm, x.
    // If only wrappers or assignments exist, nothing is recorded.
    for (size_t j = k; j < cmd.words.size(); ++j) argv.push_back(cmd.words[j].text);
    if (!argv.empty()) r_.commands.push_back(argv);
    if (k >= cmd.words.size()) return;

    const Word& program = cmd.words[k];
    for (const auto& s : program.subs)  // `$(…)` as the program: its output is run
      if (s.kind == Sub::Command) executed(s.body);
    std::string prog = base_name(program.text);
    const std::vector<Word> args(cmd.words.begin() + static_cast<std::ptrdiff_t>(k) + 1, cmd.words.end());

    // Reading its standard input as code: a pipe, a process substitution, a here-string.
    auto stdin_runs = [&] {
      // What a pipe delivers cannot be known from the text, so the producer is listed in the form
      // "producer | sh". A substitution used as code gets the same form, and one rule can match
      // both spellings.
      if (cmd.stage > 0) executed(upstream(script, ci));
      for (const auto& rd : cmd.redirects) {
        if (rd.op == "<" || rd.op == "<>") {
          for (const auto& s : rd.target.subs) executed(s.body);
        } else if (rd.op == "<<<") {
          for (const auto& s : rd.target.subs) executed(s.body);
          nested(rd.target.text, depth);
        }
      }
    };

    if (is_shell(prog)) {
      bool dash_c = false, dash_s = false;
      size_t a = 0;
      while (a < args.size()) {
        const std::string& t = args[a].text;
        if (t == "--" || t == "-") {
          ++a;
          break;
        }
        if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
        if (t[1] == '-') {  // long options; two of bash's take a file
          a += (t == "--rcfile" || t == "--init-file") ? 2 : 1;
          continue;
        }
        size_t extra = 0;
        // Single letters can be bundled, so each one is looked at. An "o" takes the next word as
        // its value: in "bash -eo pipefail -c x" the walk goes from -eo straight to -c, and x is
        // the operand.
        for (size_t q = 1; q < t.size(); ++q) {
          if (t[q] == 'c') dash_c = true;
          if (t[q] == 's') dash_s = true;
          if (t[q] == 'o' || t[q] == 'O') ++extra;
        }
        a += 1 + extra;
      }
      const Word* operand = a < args.size() ? &args[a] : nullptr;
      // With -c the operand is the code and the words after it are only its parameters. Standard
      // input is data in that case, hence the return before stdin_runs.
      if (dash_c) {
        if (!operand) return;
        for (const auto& s : operand->subs)
          if (s.kind == Sub::Command || s.kind == Sub::ProcessIn) executed(s.body);
        nested(operand->text, depth);
        return;
      }
      if (operand)
        for (const auto& s : operand->subs)  // bash <(…), sh "$(…)"
          if (s.kind == Sub::ProcessIn) executed(s.body);
      // Without an operand, or with -s, the shell takes its script from standard input. With a
      // script file the piped text is only data for the script.
      if (!operand || dash_s) stdin_runs();
      return;
    }
    if (prog == "eval") {
      // eval joins its arguments with spaces and reads the result once more, so eval echo 'a; b'
      // has to be parsed as "echo a; b", which is two commands.
      std::string joined;
      for (const auto& w : args) {
        if (!joined.empty()) joined.push_back(' ');
        joined += w.text;
        for (const auto& s : w.subs)
          if (s.kind == Sub::Command) executed(s.body);
      }
      if (!joined.empty()) nested(joined, depth);
      return;
    }
    if (prog == "source" || prog == ".") {
      if (args.empty()) return;
      const Word& file = args[0];
      for (const auto& s : file.subs) executed(s.body);
      if (file.text == "/dev/stdin" || file.text == "/proc/self/fd/0" || file.text == "/dev/fd/0" || file.text == "-")
        stdin_runs();
    }
  }

  // The text of the stages before command ci in its pipeline.
  static std::string upstream(const Script& script, size_t ci) {
    const Command& cmd = script.commands[ci];
    std::string out;
    for (size_t j = 0; j < ci; ++j) {
      const Command& c = script.commands[j];
      // Commands inside a group carry other pipeline numbers and are left out, while the group's
      // own entry supplies their text. For sh in "a | b | sh" the result is "a | b".
      if (c.pipeline != cmd.pipeline || c.stage >= cmd.stage) continue;
      if (!out.empty()) out += " | ";
      out += c.text;
    }
    return out;
  }

  Reading& r_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

Script parse(std::string_view text, int depth) {
  Script script;
  size_t next_pipeline = 0;
  Reader reader(text, depth, script, next_pipeline);
  reader.run();
  return script;
}

// Turns /usr/bin/rm into rm and bin/ into bin. A lone "/" is returned as it is, since the part
// after its slash would be empty.
std::string base_name(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  size_t slash = word.rfind('/');
  if (slash == std::string_view::npos || word.size() == 1) return std::string(word);
  return std::string(word.substr(slash + 1));
}

// Each round removes one layer, so wrappers can be stacked: in "sudo env A=1 nice -n 5 rm x" the
// index goes from 0 to 1, 3 and 6, where rm stands. The result is words.size() when no program is
// left, and callers must check for that before they use it as an index.
size_t program_index(const std::vector<Word>& words) {
  size_t k = 0;
  const size_t n = words.size();
  while (k < n) {
    const Word& w = words[k];
    if (is_env_assignment(w.text)) {
      ++k;
      continue;
    }
    // The reader has already dropped keywords at the start of a command; this catches those behind
    // a wrapper or an assignment, such as time in "sudo time rm x".
    if (!w.quoted && w.subs.empty() && is_keyword(w.text)) {
      ++k;
      continue;
    }
    std::string p = base_name(w.text);
    if (p == "env") {
      ++k;
      while (k < n) {
        const std::string& t = words[k].text;
        if (t == "--") {
          ++k;
          break;
        }
        if (is_env_assignment(t)) {
          ++k;
        } else if (t.size() >= 2 && t[0] == '-') {
          k += (t == "-u" || t == "-C" || t == "--unset" || t == "--chdir") ? 2 : 1;
        } else {
          break;
        }
      }
    } else if (p == "exec") {
      k = skip_options(words, k + 1, {"-a"});
    } else if (p == "command" || p == "builtin" || p == "nohup") {
      k = skip_options(words, k + 1, {});
    } else if (p == "nice") {
      k = skip_options(words, k + 1, {"-n", "--adjustment"});
    } else if (p == "timeout") {
      k = skip_options(words, k + 1, {"-s", "-k", "--signal", "--kill-after"});
      if (k < n) ++k;  // the duration
    } else if (p == "xargs") {
      k = skip_options(words, k + 1,
                       {"-I", "-n", "-P", "-d", "-E", "-L", "-s", "-a", "--arg-file", "--delimiter", "--max-args",
                        "--max-procs", "--max-lines", "--max-chars", "--eof"});
    } else if (p == "sudo" || p == "doas") {
      k = skip_options(words, k + 1, {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-U", "-T", "--user", "--group"});
    } else {
      return k;
    }
  }
  return n;
}

// A cheap test that prefers a false "no": "git push" is not plain because push contains "sh". A
// ">" alone does not count, since a plain output redirection brings in no further code.
bool plain(std::string_view c) {
  return c.find_first_of("$`|<(;&\n\\\"'") == std::string_view::npos && c.find("sh") == std::string_view::npos &&
         c.find("eval") == std::string_view::npos && c.find("source") == std::string_view::npos &&
         c.find(". ") == std::string_view::npos;
}

Reading read(std::string_view command) {
  Reading r;
  // Starts with code and not nested, so the command itself is not entered in inner as if it were
  // code found inside. A new Collector per call also starts with an empty set of seen texts.
  Collector(r).code(command, 0);
  return r;
}

}  // namespace guard::shell
