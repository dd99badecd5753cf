// A small reader of POSIX shell text for the command guard. It cuts a command line into
// simple commands (with their places in pipelines), their words with quotes and escapes
// resolved, the command and process substitutions inside them, and their redirections.
// From that it finds the shell code a command hands on to a shell however it is spelled:
// `sh -c` strings, eval, substitutions whose output is run, pipes into a shell, `bash <(…)`.
// It never fails: what it cannot read it keeps as plain text. Pure, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace guard::shell {

// A command or process substitution inside a word: $(…) or `…`, <(…), >(…).
struct Sub {
  enum Kind { Command, ProcessIn, ProcessOut };
  Kind kind = Command;
  std::string body;  // the code inside, backquote escapes resolved
};

struct Word {
  std::string text;       // quotes removed and escapes applied; substitutions stay as written
  std::vector<Sub> subs;  // the substitutions this shell expands in the word (not those in single quotes)
  bool quoted = false;    // some part of it was quoted or escaped
};

struct Redirect {
  std::string op;  // "<", "<<<", ">", ">>", "&>", "<&", ">&", "<<", "<>", ">|", "&>>", "<<-"
  Word target;
};

struct Command {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  std::string text;       // the command's own text, trimmed; for a group the whole "( … )"
  bool group = false;     // a "( … )" subshell; the commands inside are listed on their own
  size_t pipeline = 0;    // commands joined by "|" share this number
  size_t stage = 0;       // place in its pipeline, 0 for the first
};

struct Script {
  std::vector<Command> commands;  // in order of appearance; nested groups flattened
  bool too_deep = false;          // nesting went past the reader's limit
};

// How deep groups, substitutions and `sh -c` strings are followed before reading gives up.
inline constexpr int kMaxDepth = 8;

Script parse(std::string_view text, int depth = 0);

// The index of the word that names the program run, after variable assignments, shell
// keywords and the wrappers that run their arguments as a command (env, exec, command,
// nohup, time, nice, timeout, xargs, sudo, doas) with their options; words.size() when none.
size_t program_index(const std::vector<Word>& words);

// The final path component of a word naming a program.
std::string base_name(std::string_view word);

// What a command line hands on to a shell.
struct Reading {
  // Shell code that runs as part of the command, each to be judged as if typed directly:
  // `sh -c` and eval strings, substitution bodies, and "PRODUCER | sh" for every place where
  // the output of PRODUCER is run as shell code (eval "$(…)", bash <(…), `$(…)` as the
  // program, a pipe into a shell however the shell is named).
  std::vector<std::string> inner;
  // Every simple command at every level, from its program word on (see program_index).
  std::vector<std::vector<std::string>> commands;
  bool too_deep = false;
};

Reading read(std::string_view command);

// True when the text cannot hand code on to a shell: no quoting, substitution, separator,
// redirection or grouping character, and no shell, eval or source word. A cheap test that
// lets plain commands skip read().
bool plain(std::string_view command);

}  // namespace guard::shell
