/*
 * Turns raw command text into what the guard judges: segments, words, program names, the paths a
 * command names, and a reason when it matches a risky pattern. Text first goes through
 * segments_of, then split resolves the quotes of one segment, and the path collectors work on
 * those words. Code handed to a nested shell comes from shell::read and is put through the same
 * steps. The path helpers work on the spelling alone and never look at the disk, so a symbolic
 * link is not followed. The functions share no state, and a missing result is an empty optional or
 * an empty list.
 */
#include "guard/text.hpp"

#include <algorithm>
#include <cstdio>

#include "core/unicode.hpp"
#include "guard/shell.hpp"

namespace guard {

std::string quoted(std::string_view text) { return core::text::debug_quoted(text); }

// Cuts at separators outside quotes and leaves the quote characters in place, because split has to
// see them again to resolve each segment. "a && b; c 'x;y'" gives "a", "b" and "c 'x;y'". A quote
// that is never closed takes the rest of the line into one segment.
std::vector<std::string> segments_of(std::string_view command) {
  std::vector<std::string> segs;
  std::string cur;
  char quote = 0;
  // Blank pieces are dropped here, so a trailing ";" or two separators in a row add no empty
  // segment.
  auto finish = [&] {
    auto t = core::text::trim(cur);
    if (!t.empty()) segs.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ';' || c == '\n') {
      finish();
    } else if (c == '&' || c == '|') {
      // A doubled "&&" or "||" is consumed as one separator. In "|&" the characters differ, so
      // each ends a segment and the blank one between them is dropped.
      if (i + 1 < command.size() && command[i + 1] == c) ++i;
      finish();
    } else {
      if (c == '\'' || c == '"') quote = c;
      cur.push_back(c);
    }
  }
  finish();
  return segs;
}

// Quotes join with the text around them, so a"b c"d is the single word "ab cd". Fails only on an
// unclosed quote; empty or blank input gives an empty list.
core::Result<std::vector<std::string>> split(std::string_view segment) {
  std::vector<std::string> words;
  std::string cur;
  // Tracks that a word has begun even when cur is still empty, which is how '' becomes an empty
  // word instead of vanishing.
  bool in_word = false;
  char quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    // next_code_point moves i forward, so the start is kept to copy the original bytes of the
    // character rather than encode it again.
    size_t start = i;
    char32_t cp = core::text::next_code_point(segment, i);
    if (quote) {
      if (cp == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        cur.append(segment.substr(start, i - start));
      }
      continue;
    }
    if (cp == '\'' || cp == '"') {
      quote = static_cast<char>(cp);
      in_word = true;
    } else if (core::text::is_white_space(cp)) {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is built in it.
      cur.clear();
      in_word = false;
    } else {
      cur.append(segment.substr(start, i - start));
      in_word = true;
    }
  }
  if (quote) return core::fail("unterminated quote in the command");
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// Accepts a name of ASCII letters, digits and underscores, not starting with a digit, before the
// first "=". "A=" and "A_1=x=y" pass; "=x", "1A=x" and "./a=b" do not.
bool is_env_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The final component of a word naming a program, as a path library would give it:
// trailing slashes and "." components do not count; ".." or the root alone have none.
std::optional<std::string> final_component(const std::string& word) {
  std::string w = word;
  // Removing one kind of ending can expose the other, hence the loop: "/usr/bin/env/./" loses its
  // slash, then "/.", and ends as "/usr/bin/env". The size check keeps a lone "/" intact for the
  // root test below.
  while (true) {
    while (w.size() > 1 && w.back() == '/') w.pop_back();
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, "/.") == 0) {
      w.resize(w.size() - 2);
      continue;
    }
    break;
  }
  if (w.empty() || w == "/" || w == "." ) return std::nullopt;
  size_t slash = w.rfind('/');
  std::string last = slash == std::string::npos ? w : w.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (!core::text::is_valid_utf8(last)) return std::nullopt;
  return last;
}

}  // namespace

// The first word that is not an assignment decides, so "A=1 /usr/bin/git status" gives "git" and
// "sudo rm x" gives "sudo". Empty when the quotes do not close or there are only assignments.
std::optional<std::string> program_of(std::string_view segment) {
  auto words = split(segment);
  if (!words) return std::nullopt;
  for (const auto& w : *words) {
    if (is_env_assignment(w)) continue;
    if (auto last = final_component(w)) return *last;
    // A word with no usable final component, such as "..", is returned whole so that the caller
    // still gets a name.
    return w;
  }
  return std::nullopt;
}

// Collects path-like words in order of first appearance, without duplicates. Shell punctuation is
// peeled from both ends first, so "<(/tmp/a)," yields "/tmp/a". A segment whose quotes do not
// close is skipped and the others still count.
std::vector<std::string> named_paths(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  auto is_lead = [](char c) { return c == '`' || c == '<' || c == '>' || c == '$' || c == '&' || c == '(' || c == '{'; };
  auto is_trail = [](char c) { return c == '`' || c == ')' || c == ',' || c == ';' || c == '}'; };
  for (const auto& seg : segments) {
    auto words = split(seg);
    if (!words) continue;
    for (const auto& raw : *words) {
      std::string_view w = raw;
      while (!w.empty() && is_lead(w.front())) w.remove_prefix(1);
      while (!w.empty() && is_trail(w.back())) w.remove_suffix(1);
      // The empty test must come first, since peeling can use up the whole word and front() needs
      // a character.
      if (w.empty() || w.front() == '-' || w.find("://") != std::string_view::npos || is_env_assignment(w))
        continue;
      // A slash anywhere is enough, and a leading "~" counts without one. A plain name such as
      // "notes.txt" is left out.
      bool pathlike = w.front() == '/' || w.front() == '~' || w.starts_with("./") || w.starts_with("../") ||
                      w.find('/') != std::string_view::npos;
      if (!pathlike) continue;
      std::string word(w);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == word;
      if (!seen) out.push_back(std::move(word));
    }
  }
  return out;
}

namespace {

// The segments of a command line and of the code it hands to shells (`sh -c` strings, eval
// and substitutions).
std::vector<std::string> all_segments(std::string_view command) {
  auto segs = segments_of(command);
  // Plain text has no nested code to find, so the full read is skipped.
  if (shell::plain(command)) return segs;
  // For "sh -c 'cat /etc/hosts'" the outer segment holds the script as one quoted word; the inner
  // code makes "/etc/hosts" a word of its own. Looping over the member directly keeps the
  // temporary Reading alive until the loop ends.
  for (const auto& inner : shell::read(command).inner)
    for (auto& s : segments_of(inner)) segs.push_back(std::move(s));
  return segs;
}

// Programs for which a bare "." or ".." names a place: what a link points to, where a file is
// moved or copied as a link.
bool takes_bare_dots(const std::vector<std::string>& words, size_t program_at) {
  // The caller must make sure that program_at is a valid index.
  std::string_view prog = words[program_at];
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  if (prog == "ln" || prog == "mv") return true;
  if (prog != "cp") return false;
  for (size_t i = program_at + 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--symbolic-link") return true;
    // Finds "s" inside bundled short options such as "-as". Long options are excluded by their
    // second dash, so "--preserve" does not count.
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('s') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> command_paths(std::string_view command) {
  return named_paths(all_segments(command));
}

// Complements command_paths, which passes over "." and ".." because they hold no slash. "ln -s ..
// up" gives "..", and each of the two is listed at most once.
std::vector<std::string> bare_dot_paths(std::string_view command) {
  std::vector<std::string> out;
  for (const auto& seg : all_segments(command)) {
    auto words = split(seg);
    if (!words) continue;
    size_t at = 0;
    while (at < words->size() && is_env_assignment((*words)[at])) ++at;
    // The bounds test has to precede takes_bare_dots, which indexes the word at this position.
    if (at >= words->size() || !takes_bare_dots(*words, at)) continue;
    for (size_t i = at + 1; i < words->size(); ++i) {
      const std::string& w = (*words)[i];
      if ((w == "." || w == "..") && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
  }
  return out;
}

// With home /h, "~/x" becomes /h/x; without a home, a tilde word stays literal and is not joined
// to base. Other relative words are joined to base when there is one. Dot components remain, and
// normalize_join removes them.
Path resolve(std::string_view word, const std::optional<Path>& home, const std::optional<Path>& base) {
  // Both characters of "~/" are cut because joining a path that starts with a slash would replace
  // home instead of extending it.
  if (word.starts_with("~/")) return home ? *home / Path(std::string(word.substr(2))) : Path(std::string(word));
  if (word == "~") return home ? *home : Path(std::string(word));
  Path p{std::string(word)};
  if (p.is_relative() && base) return *base / p;
  return p;
}

Path resolve_cmd_token(std::string word, std::optional<Path> home, std::optional<Path> base) {
  return resolve(word, home, base);
}

// Resolves "." and ".." by spelling: base /w with "../etc/./x" gives /etc/x. An absolute path
// ignores base, and ".." at the root stays at the root.
Path normalize_join(const std::optional<Path>& base, const Path& path) {
  Path start = (path.is_absolute() || !base) ? path : *base / path;
  std::vector<std::string> parts;
  bool absolute = start.is_absolute();
  for (const auto& comp : start) {
    std::string c = comp.string();
    // The root is skipped here and put back when the result is built; a trailing separator shows
    // up as an empty component.
    if (c == "/" || c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  Path out = absolute ? Path("/") : Path();
  for (auto& p : parts) out /= p;
  return out;
}

// Compares whole components, not characters, so /home/ab does not lie under /home/a. A path equal
// to root counts as a match.
bool starts_with_components(const Path& path, const Path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator adds an empty last component
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

// Both sides are normalized before the comparison; otherwise "/w/../etc" would appear to lie under
// /w. Only path is joined to base, root is taken as given.
bool path_within(const Path& path, const Path& root, const std::optional<Path>& base) {
  return starts_with_components(normalize_join(base, path), normalize_join(std::nullopt, root));
}

// Produces lowercase ASCII letters, digits, "_" and "-": " My Key!" becomes "my-key-" and then
// "my-key". Dashes inside are not merged, so two spaces leave two dashes.
std::string tidy_name(std::string_view name) {
  auto t = core::text::trim(name);
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    char32_t cp = core::text::next_code_point(t, i);
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_';
    // Each other character becomes one dash however many bytes it takes, and the cast only ever
    // sees ASCII.
    out.push_back(keep ? static_cast<char>(cp) : '-');
  }
  size_t b = out.find_first_not_of('-');
  // Nothing but dashes, or an empty name, falls back to a fixed word so the result is never empty.
  if (b == std::string::npos) return "secret";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

namespace {

// The end of the text counts as an end too. Closing quotes and brackets are included so that "rm
// -rf /" is still recognized inside a quoted string or a substitution.
bool ends_a_word(std::string_view c, size_t at) {
  return at >= c.size() || std::string_view(" \t\n;&|)\"'`").find(c[at]) != std::string_view::npos;
}

// Whether `fragment` names the root itself ("/", "/*") at `at`, not a folder below it.
bool names_root(std::string_view c, size_t at) {
  if (at < c.size() && c[at] == '*') ++at;
  return ends_a_word(c, at);
}

// Whether the word after the fragment is the home folder itself ("~", "~/", "~/*").
bool names_home(std::string_view c, size_t at) {
  if (at < c.size() && c[at] == '/') ++at;
  if (at < c.size() && c[at] == '*') ++at;
  return ends_a_word(c, at);
}

// Matches fragments against lowercased text, so every table entry must be lowercase too: "chmod -R
// /" is found through "chmod -r /".
std::optional<std::string> listed_risky(std::string_view command) {
  std::string c = core::text::ascii_lower(command);
  auto has = [&](std::string_view f) { return c.find(f) != std::string::npos; };
  enum Condition { None, AlsoDevice, AlsoPipe, Root, Home };
  struct Entry {
    std::string_view fragment;
    std::string_view description;
    Condition condition;
  };
  // Order matters, as the first entry whose condition holds supplies the reason. "curl u | sh" is
  // reported as fetching a script because "curl" stands before "| sh".
  static constexpr Entry kEntries[] = {
      {"mkfs", "formats a filesystem", None},
      {"dd ", "raw disk write", AlsoDevice},
      {" of=/dev/", "raw disk write", None},
      {":(){ :|:& };", "fork bomb", None},
      {"rm -rf /", "deletes the filesystem root", Root},
      {"rm -rf ~", "deletes the home directory", Home},
      {"chmod -r /", "rewrites permissions from the root", Root},
      {"curl", "fetches a remote script", AlsoPipe},
      {"wget", "fetches a remote script", AlsoPipe},
      {"| sh", "pipes remote content into a shell", None},
      {"| bash", "pipes remote content into a shell", None},
      {"sudo", "elevates privileges", None},
      {"git push --force", "force-pushes and can lose history", None},
      {"git push -f", "force-pushes and can lose history", None},
  };
  for (const auto& e : kEntries) {
    if (!has(e.fragment)) continue;
    if (e.condition == AlsoDevice && !has("of=/dev/")) continue;
    if (e.condition == AlsoPipe && !has("| sh") && !has("| bash")) continue;
    if (e.condition == Root || e.condition == Home) {
      // Only the root or the home folder itself, not a folder below it, earns this reason.
      bool hit = false;
      // Every occurrence is tried, since an early harmless one must not hide a later one: in "rm
      // -rf /tmp/a; rm -rf /" the first is followed by "t" and only the second names the root.
      for (size_t at = c.find(e.fragment); at != std::string::npos && !hit; at = c.find(e.fragment, at + 1)) {
        size_t after = at + e.fragment.size();
        hit = e.condition == Root ? names_root(c, after) : names_home(c, after);
      }
      if (!hit) continue;
    }
    if (e.condition == AlsoPipe) return "it " + std::string(e.description);
    return "it " + std::string(e.description) + " (" + std::string(e.fragment) + ")";
  }
  return std::nullopt;
}

// True for a flag alone or in a bundle, so 'f' is found in "-fd" but not in "--force". Case
// counts, which keeps "-S" apart from "-s".
bool short_flags_with(std::string_view word, char flag) {
  return word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find(flag, 1) != std::string_view::npos;
}

// git commands that throw away work that exists nowhere else.
std::optional<std::string> git_risky(const std::vector<std::string>& argv) {
  if (argv.empty() || shell::base_name(argv[0]) != "git") return std::nullopt;
  size_t k = 1;
  while (k < argv.size()) {  // git's own options before the subcommand
    const std::string& t = argv[k];
    // These options take their value as the next word, so both are skipped: "git -C /repo reset
    // --hard" reaches "reset" at index 3. The joined form "--git-dir=/x" is a single word and
    // takes the branch below.
    if (t == "-C" || t == "-c" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" ||
        t == "--super-prefix" || t == "--config-env") {
      k += 2;
    } else if (t.starts_with("-")) {
      ++k;
    } else {
      break;
    }
  }
  // The step of two can pass the end when a value is absent, so this check must stay ahead of the
  // access to the subcommand.
  if (k >= argv.size()) return std::nullopt;
  const std::string& sub = argv[k];
  std::vector<std::string_view> opts, operands;
  bool after_dashes = false;
  for (size_t j = k + 1; j < argv.size(); ++j) {
    std::string_view t = argv[j];
    // Everything after "--" is an operand even with a leading dash, so a file named "-f" is not
    // taken for a flag. A lone "-" is an operand as well.
    if (after_dashes || t.size() < 2 || t[0] != '-') operands.push_back(t);
    else if (t == "--") after_dashes = true;
    else opts.push_back(t);
  }
  auto any = [&](auto pred) { return std::any_of(opts.begin(), opts.end(), pred); };
  const std::string lost = "it discards uncommitted work for good";
  if (sub == "reset" && any([](std::string_view o) { return o == "--hard"; })) return lost + " (git reset --hard)";
  if (sub == "clean") {
    bool force = any([](std::string_view o) { return o == "--force" || short_flags_with(o, 'f'); });
    bool dry = any([](std::string_view o) { return o == "--dry-run" || short_flags_with(o, 'n'); });
    // A dry run deletes nothing, so "-nfd" passes here while "-fd" is reported.
    if (force && !dry) return std::string("it deletes untracked files for good (git clean -f)");
  }
  if (sub == "checkout") {
    // Paths after "--", or "." (never a branch name), are overwritten from the index or a commit.
    bool paths = false;
    // Scans argv again because the "--" itself was put in neither list. At least one word must
    // follow it.
    for (size_t j = k + 1; j < argv.size(); ++j) paths = paths || (argv[j] == "--" && j + 1 < argv.size());
    bool dot = std::find(operands.begin(), operands.end(), ".") != operands.end();
    if (paths || dot) return lost + " (git checkout --)";
  }
  if (sub == "restore" && !operands.empty()) {
    bool staged = any([](std::string_view o) { return o == "--staged" || short_flags_with(o, 'S'); });
    bool worktree = any([](std::string_view o) { return o == "--worktree" || short_flags_with(o, 'W'); });
    // With --staged alone git restores only the index and leaves the files as they are. Without
    // it, or with --worktree added as in "-SW", the files are overwritten.
    if (!staged || worktree) return lost + " (git restore)";
  }
  // Catches forms the fragment list cannot, such as "git push origin -f", where other words stand
  // between.
  if (sub == "push" && any([](std::string_view o) { return o == "--force" || short_flags_with(o, 'f'); }))
    return std::string("it force-pushes and can lose history (git push --force)");
  return std::nullopt;
}

}  // namespace

// Returns the first reason found, going from the text as typed to the nested code and then to the
// parsed git commands. An empty result means only that none of these checks matched.
std::optional<std::string> builtin_risky(std::string_view command) {
  if (auto r = listed_risky(command)) return r;
  // The same list over the code the command hands on to a shell, however it is spelled:
  // `eval "$(curl …)"` reads as "curl … | sh".
  shell::Reading reading = shell::read(command);
  for (const auto& inner : reading.inner)
    if (auto r = listed_risky(inner)) return r;
  for (const auto& argv : reading.commands)
    if (auto r = git_risky(argv)) return r;
  // Comes last so that a specific reason found in the part that was read wins over this general
  // one.
  if (reading.too_deep) return std::string("it nests shell code too deeply to check");
  return std::nullopt;
}

}  // namespace guard
