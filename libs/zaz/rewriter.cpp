/*
 * Turns a shell command line into one whose commands run through zaz, or returns nullopt when
 * nothing is to change. rewrite_command joins continued lines, refuses shapes it cannot cut up,
 * splits the rest at operators and pipes, and hands each piece to rewrite_segment_inner. That
 * function peels off environment settings, wrapper words and trailing redirections, asks
 * classify_command about the remainder, and puts the peeled parts back around the result. The
 * exclude patterns and wrapper prefixes are prepared once per line and passed down by reference,
 * so no state outlives a call.
 */
#include "zaz/rewriter.hpp"

#include <algorithm>
#include <cstdio>

#include <re2/re2.h>

#include "core/unicode.hpp"
#include "zaz/filters.hpp"
#include "zaz/lexer.hpp"
#include "zaz/rules.hpp"

namespace zaz::discover {

namespace txt = ::core::text;

namespace {

std::string_view trim(std::string_view s) { return txt::trim(s); }
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const re2::RE2& line_continuation_re() {
  static const re2::RE2 re(R"re((?m)[ \t\x0B\x0C]*\\\r?\n[ \t\x0B\x0C]*)re");
  return re;
}

std::string escape_regex(std::string_view s) { return re2::RE2::QuoteMeta(re2::StringPiece(s.data(), s.size())); }

// The blank after the name matters: a command such as "zazoo" is not taken for the reducer.
bool is_reducer_form(std::string_view s) { return s == "zaz" || starts(s, "zaz "); }

std::string first_word(std::string_view s) {
  s = txt::trim_start(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (txt::is_white_space(txt::next_code_point(s, j))) break;
    i = j;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::vector<ExcludePattern> compile_exclude_patterns(const std::vector<std::string>& entries) {
  std::vector<ExcludePattern> out;
  for (const std::string& entry : entries) {
    std::string_view t = trim(entry);
    // A lone "^" would match each command and so exclude everything.
    if (t.empty() || t == "^") {
      std::fprintf(stderr, "zaz: warning: ignoring trivial exclude_commands pattern '%s'\n", entry.c_str());
      continue;
    }
    // A plain entry is quoted and must end at a word boundary: "git" becomes ^git($|\s), which
    // matches "git status" but not "gitk". An entry that starts with "^" is used as an expression
    // unchanged.
    std::string expr = starts(t, "^") ? std::string(t) : "^" + escape_regex(t) + R"(($|\s))";
    re2::RE2::Options opts;
    // The warning below reports a bad expression, so RE2's own log line is turned off.
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(expr, opts);
    if (re->ok()) {
      out.push_back({std::move(re), {}});
    } else {
      std::fprintf(stderr, "zaz: warning: invalid exclude_commands pattern '%s': %s\n", entry.c_str(), re->error().c_str());
      out.push_back({nullptr, std::string(t)});
    }
  }
  return out;
}

bool is_excluded(std::string_view command, const std::vector<ExcludePattern>& patterns) {
  for (const auto& p : patterns) {
    if (p.regex) {
      // PartialMatch lets a pattern cover just the beginning of the command; the "^" that each
      // expression starts with ties it to the front.
      if (re2::RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), *p.regex)) return true;
    } else if (starts(command, p.literal)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> normalize_transparent_prefixes(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) {
    std::string_view t = trim(p);
    if (!t.empty()) out.emplace_back(t);
  }
  // Longest first, because rewrite_segment_inner stops at the first prefix that fits: "docker
  // exec" has to be tried before "docker". The alphabetical tie-break puts equal entries side by
  // side, which std::unique needs to drop duplicates.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_heredoc(std::string_view line) {
  for (const auto& t : tokenize_inner(line))
    if (t.kind == TokenKind::Redirect && t.text.size() >= 2 && starts(t.text, "<<")) return true;
  return false;
}

std::pair<std::string, std::string> strip_disabled_prefix(std::string_view segment) {
  size_t n = env_prefix_len(segment);
  return {std::string(segment.substr(0, n)), std::string(trim(segment.substr(n)))};
}

// An empty string means the command is exactly the prefix, while nullopt means the prefix does not
// apply, so callers must test the optional before the text. "git status" with "git" gives
// "status"; "gitk" gives nullopt.
std::optional<std::string> strip_word_prefix(std::string_view command, std::string_view prefix) {
  if (command == prefix) return std::string();
  if (command.size() > prefix.size() && starts(command, prefix) && command[prefix.size()] == ' ')
    return std::string(txt::trim_start(command.substr(prefix.size() + 1)));
  return std::nullopt;
}

std::optional<std::string> rewrite_segment_inner(std::string_view segment, const std::vector<ExcludePattern>& patterns,
                                                 const std::vector<std::string>& prefixes, bool in_pipe, unsigned depth) {
  std::string_view s = trim(segment);
  // Each peeled environment part or wrapper word costs one level of recursion, and the limit ends
  // long chains such as repeated "command command ...".
  if (s.empty() || depth > 9) return std::nullopt;

  auto [env, rest] = strip_disabled_prefix(s);
  if (!env.empty()) {
    if (env.find("ZAZ_DISABLED=") != std::string::npos) {
      std::fputs("[zaz] ZAZ_DISABLED=1 detected \xE2\x80\x94 skipping filter for this command. "
                 "Remove ZAZ_DISABLED=1 to restore token savings.\n",
                 stderr);
      return std::nullopt;
    }
    // The environment part keeps its trailing whitespace, so plain concatenation is enough: "FOO=1
    // git status" becomes "FOO=1 zaz git status".
    auto r = rewrite_segment_inner(rest, patterns, prefixes, in_pipe, depth + 1);
    if (!r) return std::nullopt;
    return env + *r;
  }

  // Wrapper words stay in front and the command behind them is rewritten.
  auto through_wrapper = [&](std::string_view p, bool& found) -> std::optional<std::string> {
    found = false;
    if (s == p) {
      found = true;
      return std::nullopt;
    }
    if (s.size() > p.size() && starts(s, p) && s[p.size()] == ' ') {
      found = true;
      std::string_view behind = txt::trim_start(s.substr(p.size() + 1));
      if (behind.empty()) return std::nullopt;
      auto r = rewrite_segment_inner(behind, patterns, prefixes, in_pipe, depth + 1);
      if (!r) return std::nullopt;
      return std::string(p) + " " + *r;
    }
    return std::nullopt;
  };
  for (std::string_view p : BUILTIN_TRANSPARENT_PREFIXES) {
    bool found = false;
    auto r = through_wrapper(p, found);
    if (!found) continue;
    if (r) return r;
    // "uv run pytest" becomes "uv run zaz pytest". When the inner command yields nothing, leaving
    // the loop lets the whole text reach classification, where the uv row can match it. The other
    // wrappers end the attempt here.
    if (p == "uv run" && s != p) break;  // the rule table may still take "uv run ..."
    return std::nullopt;
  }
  for (const std::string& p : prefixes) {
    bool found = false;
    auto r = through_wrapper(p, found);
    if (found) return r;
  }

  // Trailing redirections are set apart and put back after the rewrite.
  std::string_view command = s;
  std::string_view suffix;
  {
    auto toks = tokenize_inner(s);
    // The index is signed so that an empty token list gives -1 and the loop is skipped, and so
    // that stepping back by two can pass zero.
    long k = static_cast<long>(toks.size()) - 1;
    long first_aside = -1;
    while (k >= 0) {
      if (toks[k].kind == TokenKind::Redirect) {
        first_aside = k;
        k -= 1;
      } else if (toks[k].kind == TokenKind::Arg && k > 0 && toks[k - 1].kind == TokenKind::Redirect) {
        first_aside = k - 1;
        k -= 2;
      } else {
        break;
      }
    }
    if (first_aside >= 0) {
      command = txt::trim_end(s.substr(0, toks[first_aside].offset));
      // The suffix starts at the trimmed end of the command and so keeps the original spacing
      // before the redirection.
      suffix = s.substr(command.size());
    }
  }
  auto with_suffix = [&](std::string t) { return t + std::string(suffix); };

  if (is_reducer_form(command)) return std::string(s);

  // These forms are settled before the rule table is asked. A shape that rewrite_line_range does
  // not know, such as "tail -f log", stays as written and does not fall through to the general
  // read row.
  if (!in_pipe && ((command.size() >= 6 && starts(command, "head -")) || (command.size() >= 5 && starts(command, "tail ")))) {
    auto r = rewrite_line_range(command);
    if (!r) return std::nullopt;
    return with_suffix(*r);
  }

  if (starts(command, "cat ")) {
    std::string_view rest_cat = txt::trim_start(command.substr(4));
    if (starts(rest_cat, "-") && !(starts(rest_cat, "-n ") || starts(rest_cat, "-n\t"))) return std::nullopt;
  }

  Classification cls = classify_command(command);
  switch (cls.kind) {
    case Classification::Kind::Ignored:
      return std::nullopt;
    case Classification::Kind::Unsupported: {
      if (in_pipe || filters::toml_disabled()) return std::nullopt;
      // Exclusion and filter lookup see the program name without its directory, but the rewritten
      // line keeps the command as the user wrote it.
      std::string p = strip_absolute_path(trim(command));
      if (is_excluded(p, patterns)) return std::nullopt;
      if (filters::is_zaz_reserved_command(first_word(p))) return std::nullopt;
      if (!filters::command_matches_filter(p)) return std::nullopt;
      return with_suffix("zaz " + std::string(command));
    }
    case Classification::Kind::Supported:
      break;
  }
  const std::string& c = cls.zaz_cmd;
  std::string bare(trim(command.substr(env_prefix_len(command))));
  if (is_excluded(bare, patterns)) return std::nullopt;
  const ZazRule* row = nullptr;
  // The first row with this zaz_cmd is used, even if classification matched a later one. Rows that
  // share a zaz_cmd, such as the two for "zaz php", must therefore agree in their prefixes and
  // their pipe flag.
  for (const ZazRule& r : RULES())
    if (c == r.zaz_cmd) {
      row = &r;
      break;
    }
  if (!row) return std::nullopt;
  if (in_pipe && !(row->pipe_tail_ok && pipeline_final_command_is_safe(c, command))) return std::nullopt;
  // Flags may stand before "run", where the "golangci-lint run" prefix in the table cannot match,
  // so this command is put together from its parts.
  if (auto parts = parse_golangci_run_parts(command)) {
    if (parts->first.empty()) return "zaz golangci-lint " + parts->second;
    return "zaz golangci-lint " + parts->first + " " + parts->second;
  }
  if (c == "zaz gh") {
    // With these options the caller has chosen the output format, so the command is left alone.
    // The search covers the whole command, quoted arguments included.
    std::string lower = txt::ascii_lower(command);
    if (lower.find("--json") != std::string::npos || lower.find("--jq") != std::string::npos ||
        lower.find("--template") != std::string::npos)
      return std::nullopt;
  }
  std::string text(command);
  if (c == "zaz ecs" || c == "zaz pest" || c == "zaz pint" || c == "zaz phpunit" || c == "zaz phpstan" || c == "zaz paratest") {
    // "php vendor/bin/phpunit tests" shrinks to "phpunit tests" and leaves as "zaz phpunit tests".
    // Removing "./" separately also helps paths outside the known bin directories: "./bin/phpunit"
    // then fits the "bin/phpunit" prefix.
    text = strip_php_wrapper(text);
    if (starts(text, "./")) text.erase(0, 2);
    text = normalize_php_tool_command(text);
  }
  // The first fitting prefix wins, so the row's order counts: "jest run" precedes "jest", and
  // "jest run src" becomes "zaz jest src". Classification looked at a normalized copy while this
  // loop uses the text at hand, so a supported command may still match no prefix.
  for (const char* prefix : row->rewrite_prefixes) {
    if (auto rest_after = strip_word_prefix(text, prefix)) {
      if (rest_after->empty()) return with_suffix(c);
      return with_suffix(c + " " + *rest_after);
    }
  }
  return std::nullopt;
}

std::optional<std::string> rewrite_command(std::string_view command, const std::vector<std::string>& exclude_commands,
                                           const std::vector<std::string>& transparent_prefixes) {
  std::string joined(command);
  re2::RE2::GlobalReplace(&joined, line_continuation_re(), " ");
  std::string line(trim(joined));
  // A heredoc body or an arithmetic expansion could hold text that looks like separators, so such
  // a line is left whole.
  if (line.empty() || has_heredoc(line) || line.find("$((") != std::string::npos) return std::nullopt;

  auto patterns = compile_exclude_patterns(exclude_commands);
  auto prefixes = normalize_transparent_prefixes(transparent_prefixes);

  // This plain text test may also hit separators inside quotes. That only costs the token walk
  // below, which does the real splitting.
  bool chained = line.find("&&") != std::string::npos || line.find("||") != std::string::npos ||
                 line.find(';') != std::string::npos || line.find('|') != std::string::npos ||
                 line.find(" & ") != std::string::npos;
  if (!chained && is_reducer_form(line)) return line;

  auto toks = tokenize_inner(line);
  bool has_pipe = false, has_group = false;
  for (const auto& t : toks) {
    has_pipe = has_pipe || t.kind == TokenKind::Pipe;
    has_group = has_group || (t.kind == TokenKind::Shellism && (t.text == "(" || t.text == ")" || t.text == "{" || t.text == "}"));
  }
  // The walk below cuts at token positions and keeps no nesting depth, so a pipe combined with a
  // group is refused.
  if (has_pipe && has_group) return std::nullopt;

  std::string out;
  out.reserve(line.size() + 32);
  bool changed = false;
  size_t seg_start = 0;
  std::string_view lv = line;
  auto skip_spaces = [&](size_t at) {
    while (at < line.size() && line[at] == ' ') ++at;
    return at;
  };
  auto piece_of = [&](std::string_view segment) {
    std::string seg(trim(segment));
    auto r = rewrite_segment_inner(seg, patterns, prefixes, false, 0);
    std::string piece = r ? *r : seg;
    if (piece != seg) changed = true;
    return piece;
  };

  for (size_t i = 0; i < toks.size(); ++i) {
    const ParsedToken& t = toks[i];
    // A pipeline is consumed in one step, and its remaining tokens lie before seg_start and are
    // passed over.
    if (t.offset < seg_start) continue;
    bool background = t.kind == TokenKind::Shellism && t.text == "&";
    if (t.kind == TokenKind::Operator || background) {
      out += piece_of(lv.substr(seg_start, t.offset - seg_start));
      if (t.text == ";") {
        out += ';';
        if (t.offset + 1 < line.size()) out += ' ';
      } else {
        out += " " + t.text + " ";
      }
      seg_start = skip_spaces(t.offset + t.text.size());
    } else if (t.kind == TokenKind::Pipe) {
      size_t end = line.size();
      size_t end_tok = toks.size();
      // The pipeline runs up to the next operator or background "&", or to the end of the line.
      for (size_t k = i + 1; k < toks.size(); ++k) {
        if (toks[k].kind == TokenKind::Operator || (toks[k].kind == TokenKind::Shellism && toks[k].text == "&")) {
          end = toks[k].offset;
          end_tok = k;
          break;
        }
      }
      bool ok = true;
      size_t part_start = seg_start;
      size_t last_start = seg_start;
      for (size_t k = i; k < end_tok; ++k) {
        if (toks[k].kind != TokenKind::Pipe) continue;
        // One "|&" or one empty stage keeps the whole pipeline as written.
        if (toks[k].stderr_piped) ok = false;
        if (trim(lv.substr(part_start, toks[k].offset - part_start)).empty()) ok = false;
        part_start = toks[k].offset + toks[k].text.size();
        last_start = part_start;
      }
      std::string_view pipeline = trim(lv.substr(seg_start, end - seg_start));
      std::string_view last = trim(lv.substr(last_start, end - last_start));
      bool appended = false;
      if (ok && !last.empty()) {
        // Only the last stage is rewritten, since the earlier ones feed other programs that expect
        // their full output. "git log | grep fix" becomes "git log | zaz grep fix".
        auto r = rewrite_segment_inner(last, patterns, prefixes, true, 0);
        if (r && *r != last) {
          out += std::string(trim(lv.substr(seg_start, last_start - seg_start))) + " " + *r;
          changed = true;
          appended = true;
        }
      }
      if (!appended) out += std::string(pipeline);
      if (end_tok == toks.size()) return changed ? std::optional<std::string>(out) : std::nullopt;
      // The operator that ended the pipeline is handled next with an empty segment before it, so
      // only the operator itself is added.
      seg_start = end;
    }
  }
  // substr throws when its start lies past the end, hence the min; a start equal to the size gives
  // an empty last piece.
  out += piece_of(lv.substr(std::min(seg_start, line.size())));
  return changed ? std::optional<std::string>(out) : std::nullopt;
}

}  // namespace zaz::discover
