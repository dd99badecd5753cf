/*
 * Decides which zaz subcommand, if there is one, stands for a shell command, and supplies the text
 * helpers for rewriting it. classify_command sorts out shell builtins, normalizes the rest by
 * dropping environment settings, directories, git global options and PHP tool paths, and then runs
 * all row patterns at once through a regex set. The highest matching row gives the answer, so row
 * order is part of the logic. The table, the regexes and the Composer directories are built on
 * first use and kept for the life of the process.
 */
#include "zaz/rules.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include "core/unicode.hpp"
#include "zaz/lexer.hpp"

namespace zaz::discover {

namespace txt = ::core::text;

// Several rows can match one command and classify_command takes the last, so general rows must
// come before specific ones: "npx tsc" matches rows 6 and 12 and becomes "zaz tsc". Within a row,
// a longer prefix must precede a shorter one that it begins with, as "jest run" does "jest". The
// final flag allows rewriting at the end of a pipe and is set for grep and rg alone. The vector is
// constant after construction, so pointers to its rows stay valid.
const std::vector<ZazRule>& RULES() {
  static const std::vector<ZazRule> rules = {
    {R"re(^(?:git|yadm)\s+(?:-[Cc]\s+\S+\s+)*(status|log|diff|show|add|commit|checkout|push|pull|branch|fetch|stash|worktree))re", "zaz git", {"git", "yadm"}, false},  // 0
    {R"re(^gh\s+(pr|issue|run|repo|api|release))re", "zaz gh", {"gh"}, false},  // 1
    {R"re(^glab\s+(mr|issue|ci|pipeline|api|release))re", "zaz glab", {"glab"}, false},  // 2
    {R"re(^cargo\s+(build|test|clippy|check|fmt|install))re", "zaz cargo", {"cargo"}, false},  // 3
    {R"re(^pnpm\s+(exec|i|install|list|ls|outdated|run|run-script))re", "zaz pnpm", {"pnpm"}, false},  // 4
    {R"re(^npm\s+(exec|run|run-script|rum|urn|x)(\s|$))re", "zaz npm", {"npm"}, false},  // 5
    {R"re(^npx\s+)re", "zaz npx", {"npx"}, false},  // 6
    {R"re(^(cat|head|tail)\s+)re", "zaz read", {"cat", "head", "tail"}, false},  // 7
    {R"re(^grep\s+)re", "zaz grep", {"grep"}, true},  // 8
    {R"re(^rg\s+)re", "zaz rg", {"rg"}, true},  // 9
    {R"re(^ls(\s|$))re", "zaz ls", {"ls"}, false},  // 10
    {R"re(^find\s+)re", "zaz find", {"find"}, false},  // 11
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?tsc(\s|$))re", "zaz tsc", {"npm exec tsc", "npm rum tsc", "npm run tsc", "npm run-script tsc", "npm tsc", "npm urn tsc", "npm x tsc", "npx tsc", "pnpm dlx tsc", "pnpm exec tsc", "pnpm run tsc", "pnpm run-script tsc", "pnpm tsc", "pnpx tsc", "tsc"}, false},  // 12
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?(biome|eslint|lint)(\s|$))re", "zaz lint", {"biome", "eslint", "lint", "npm biome", "npm eslint", "npm exec biome", "npm exec eslint", "npm lint", "npm rum biome", "npm rum eslint", "npm rum lint", "npm run biome", "npm run eslint", "npm run lint", "npm run-script biome", "npm run-script eslint", "npm run-script lint", "npm urn biome", "npm urn eslint", "npm urn lint", "npm x biome", "npm x eslint", "npx biome", "npx eslint", "npx lint", "pnpm biome", "pnpm dlx biome", "pnpm dlx eslint", "pnpm eslint", "pnpm exec biome", "pnpm exec eslint", "pnpm lint", "pnpm run biome", "pnpm run eslint", "pnpm run lint", "pnpm run-script biome", "pnpm run-script eslint", "pnpm run-script lint", "pnpx biome", "pnpx eslint", "pnpx lint"}, false},  // 13
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?prettier)re", "zaz prettier", {"npm exec prettier", "npm prettier", "npm rum prettier", "npm run prettier", "npm run-script prettier", "npm urn prettier", "npm x prettier", "npx prettier", "pnpm dlx prettier", "pnpm exec prettier", "pnpm prettier", "pnpm run prettier", "pnpm run-script prettier", "pnpx prettier", "prettier"}, false},  // 14
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?next\s+build)re", "zaz next", {"next build", "npm exec next build", "npm next build", "npm rum next build", "npm run next build", "npm run-script next build", "npm urn next build", "npm x next build", "npx next build", "pnpm dlx next build", "pnpm exec next build", "pnpm next build", "pnpm run next build", "pnpm run-script next build", "pnpx next build"}, false},  // 15
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?jest(\s+run)?(\s|$))re", "zaz jest", {"jest run", "jest", "npm exec jest run", "npm exec jest", "npm jest run", "npm jest", "npm rum jest run", "npm rum jest", "npm run jest run", "npm run jest", "npm run-script jest run", "npm run-script jest", "npm urn jest run", "npm urn jest", "npm x jest run", "npm x jest", "npx jest run", "npx jest", "pnpm dlx jest run", "pnpm dlx jest", "pnpm exec jest run", "pnpm exec jest", "pnpm jest run", "pnpm jest", "pnpm run jest run", "pnpm run jest", "pnpm run-script jest run", "pnpm run-script jest", "pnpx jest run", "pnpx jest"}, false},  // 16
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?vitest(\s+run)?(\s|$))re", "zaz vitest", {"npm exec vitest run", "npm exec vitest", "npm rum vitest run", "npm rum vitest", "npm run vitest run", "npm run vitest", "npm run-script vitest run", "npm run-script vitest", "npm urn vitest run", "npm urn vitest", "npm vitest run", "npm vitest", "npm x vitest run", "npm x vitest", "npx vitest run", "npx vitest", "pnpm dlx vitest run", "pnpm dlx vitest", "pnpm exec vitest run", "pnpm exec vitest", "pnpm run vitest run", "pnpm run vitest", "pnpm run-script vitest run", "pnpm run-script vitest", "pnpm vitest run", "pnpm vitest", "pnpx vitest run", "pnpx vitest", "vitest run", "vitest"}, false},  // 17
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?playwright)re", "zaz playwright", {"npm exec playwright", "npm playwright", "npm rum playwright", "npm run playwright", "npm run-script playwright", "npm urn playwright", "npm x playwright", "npx playwright", "playwright", "pnpm dlx playwright", "pnpm exec playwright", "pnpm playwright", "pnpm run playwright", "pnpm run-script playwright", "pnpx playwright"}, false},  // 18
    {R"re(^((p?np(m|x)|p?npm\s+(exec|run|run-script)|npm\s+(rum|urn|x)|pnpm\s+dlx)\s+)?prisma)re", "zaz prisma", {"npm exec prisma", "npm prisma", "npm rum prisma", "npm run prisma", "npm run-script prisma", "npm urn prisma", "npm x prisma", "npx prisma", "pnpm dlx prisma", "pnpm exec prisma", "pnpm prisma", "pnpm run prisma", "pnpm run-script prisma", "pnpx prisma", "prisma"}, false},  // 19
    {R"re(^docker\s+(ps|images|logs|run|exec|build|compose\s+(ps|logs|build)))re", "zaz docker", {"docker"}, false},  // 20
    {R"re(^kubectl\s+(get|logs|describe|apply))re", "zaz kubectl", {"kubectl"}, false},  // 21
    {R"re(^oc\s+(get|logs|describe|apply|status|adm))re", "zaz oc", {"oc"}, false},  // 22
    {R"re(^tree(\s|$))re", "zaz tree", {"tree"}, false},  // 23
    {R"re(^diff\s+)re", "zaz diff", {"diff"}, false},  // 24
    {R"re(^curl\s+)re", "zaz curl", {"curl"}, false},  // 25
    {R"re(^wget\s+)re", "zaz wget", {"wget"}, false},  // 26
    {R"re(^(python3?\s+-m\s+)?mypy(\s|$))re", "zaz mypy", {"python3 -m mypy", "python -m mypy", "mypy"}, false},  // 27
    {R"re(^ruff\s+(check|format))re", "zaz ruff", {"ruff"}, false},  // 28
    {R"re(^(python[0-9.]*\s+-m\s+)?pytest(\s|$))re", "zaz pytest", {"python3 -m pytest", "python -m pytest", "pytest"}, false},  // 29
    {R"re(^(pip3?|uv\s+pip)\s+(list|outdated|install|show))re", "zaz pip", {"pip3", "pip", "uv pip"}, false},  // 30
    {R"re(^uv\s+run(?:\s|$))re", "zaz uv", {"uv"}, false},  // 31
    {R"re(^go\s+(test|build|vet))re", "zaz go", {"go"}, false},  // 32
    {R"re(^(?:golangci-lint|golangci)\s+(run)(?:\s|$))re", "zaz golangci-lint run", {"golangci-lint run", "golangci run"}, false},  // 33
    {R"re(^sbt\s+["']?(testOnly|testQuick|test|compile|run|clean|assembly|package)(?:[\s"']|$))re", "zaz sbt", {"sbt"}, false},  // 34
    {R"re(^bundle\s+(install|update)\b)re", "zaz bundle", {"bundle"}, false},  // 35
    {R"re(^(?:bundle\s+exec\s+)?(?:bin/)?(?:rake|rails)\s+test)re", "zaz rake", {"bundle exec rails", "bundle exec rake", "bin/rails", "rails", "rake"}, false},  // 36
    {R"re(^(?:bundle\s+exec\s+)?rspec(?:\s|$))re", "zaz rspec", {"bundle exec rspec", "bin/rspec", "rspec"}, false},  // 37
    {R"re(^(?:bundle\s+exec\s+)?rubocop(?:\s|$))re", "zaz rubocop", {"bundle exec rubocop", "rubocop"}, false},  // 38
    {R"re(^php\s+artisan(?:\s|$))re", "zaz php", {"php"}, false},  // 39
    {R"re(^php\s+-l(?:\s|$))re", "zaz php", {"php"}, false},  // 40
    {R"re(^(?:php\s+)?(?:\./)?(?:(?:vendor/)?bin/)?phpunit(?:\s|$))re", "zaz phpunit", {"bin/phpunit", "phpunit"}, false},  // 41
    {R"re(^(?:php\s+)?(?:\./)?(?:(?:vendor/)?bin/)?phpstan\s+analy[sz]e\b)re", "zaz phpstan", {"bin/phpstan", "phpstan"}, false},  // 42
    {R"re(^(?:\./)?(?:vendor/bin/)?pest(?:\s|$))re", "zaz pest", {"pest"}, false},  // 43
    {R"re(^(?:\./)?(?:vendor/bin/)?paratest(?:\s|$))re", "zaz paratest", {"paratest"}, false},  // 44
    {R"re(^(?:\./)?(?:vendor/bin/)?ecs(?:\s|$))re", "zaz ecs", {"ecs"}, false},  // 45
    {R"re(^(?:\./)?(?:vendor/bin/)?pint(?:\s|$))re", "zaz pint", {"pint"}, false},  // 46
    {R"re(^aws\s+)re", "zaz aws", {"aws"}, false},  // 47
    {R"re(^psql(\s|$))re", "zaz psql", {"psql"}, false},  // 48
    {R"re(^ansible-playbook\b)re", "zaz ansible-playbook", {"ansible-playbook"}, false},  // 49
    {R"re(^brew\s+(install|upgrade)\b)re", "zaz brew", {"brew"}, false},  // 50
    {R"re(^composer\s+(install|update|require)\b)re", "zaz composer", {"composer"}, false},  // 51
    {R"re(^df(\s|$))re", "zaz df", {"df"}, false},  // 52
    {R"re(^dotnet\s+build\b)re", "zaz dotnet", {"dotnet"}, false},  // 53
    {R"re(^du\b)re", "zaz du", {"du"}, false},  // 54
    {R"re(^fail2ban-client\b)re", "zaz fail2ban-client", {"fail2ban-client"}, false},  // 55
    {R"re(^gcloud\b)re", "zaz gcloud", {"gcloud"}, false},  // 56
    {R"re(^(?:\./gradlew|gradlew\.bat|gradlew|gradle)(?:\s+(test|build|clean|assemble\w*|install\w*|check|lint\w*|dependencies))?(\s|$))re", "zaz gradlew", {"./gradlew", "gradlew.bat", "gradlew", "gradle"}, false},  // 57
    {R"re(^hadolint\b)re", "zaz hadolint", {"hadolint"}, false},  // 58
    {R"re(^helm\b)re", "zaz helm", {"helm"}, false},  // 59
    {R"re(^iptables\b)re", "zaz iptables", {"iptables"}, false},  // 60
    {R"re(^make\b)re", "zaz make", {"make"}, false},  // 61
    {R"re(^markdownlint\b)re", "zaz markdownlint", {"markdownlint"}, false},  // 62
    {R"re(^mix\s+(compile|format)(\s|$))re", "zaz mix", {"mix"}, false},  // 63
    {R"re(^(?:\./mvnw|mvnw\.cmd|mvnw|mvn)\b(?:\s+\S+)*?\s+(compile|test|integration-test|package|install|verify|deploy)\b)re", "zaz mvn", {"./mvnw", "mvnw.cmd", "mvnw", "mvn"}, false},  // 64
    {R"re(^ping\b)re", "zaz ping", {"ping"}, false},  // 65
    {R"re(^pio\s+run)re", "zaz pio", {"pio"}, false},  // 66
    {R"re(^poetry\s+(install|lock|update)\b)re", "zaz poetry", {"poetry"}, false},  // 67
    {R"re(^pre-commit\b)re", "zaz pre-commit", {"pre-commit"}, false},  // 68
    {R"re(^ps(\s|$))re", "zaz ps", {"ps"}, false},  // 69
    {R"re(^pulumi\s+(preview|up|destroy|refresh|stack)(\s|$))re", "zaz pulumi", {"pulumi"}, false},  // 70
    {R"re(^quarto\s+render)re", "zaz quarto", {"quarto"}, false},  // 71
    {R"re(^rsync\b)re", "zaz rsync", {"rsync"}, false},  // 72
    {R"re(^shellcheck\b)re", "zaz shellcheck", {"shellcheck"}, false},  // 73
    {R"re(^shopify\s+theme\s+(push|pull))re", "zaz shopify", {"shopify"}, false},  // 74
    {R"re(^sops\b)re", "zaz sops", {"sops"}, false},  // 75
    {R"re(^swift\s+(build|test)\b)re", "zaz swift", {"swift"}, false},  // 76
    {R"re(^systemctl\s+status\b)re", "zaz systemctl", {"systemctl"}, false},  // 77
    {R"re(^terraform\s+plan)re", "zaz terraform", {"terraform"}, false},  // 78
    {R"re(^tofu\s+(fmt|init|plan|validate)(\s|$))re", "zaz tofu", {"tofu"}, false},  // 79
    {R"re(^trunk\s+build)re", "zaz trunk", {"trunk"}, false},  // 80
    {R"re(^uv\s+(sync|pip\s+install)\b)re", "zaz uv", {"uv"}, false},  // 81
    {R"re(^yamllint\b)re", "zaz yamllint", {"yamllint"}, false},  // 82
    {R"re(^wc(\s|$))re", "zaz wc", {"wc"}, false},  // 83
    {R"re(^gt\s+)re", "zaz gt", {"gt"}, false},  // 84
    {R"re(^liquibase(?:\s|$))re", "zaz liquibase", {"liquibase"}, false},  // 85
  };
  return rules;
}

// Compared with the whole trimmed command, so a bare "cd" or "echo" is caught here, while the
// forms with arguments fall to the prefix list.
const std::array<std::string_view, 10> IGNORED_EXACT = {"cd", "sh", "fi", "pwd", "echo", "true", "wait", "bash", "done", "false"};

// The array size must equal the number of entries. A size too large would leave empty views at the
// end, and an empty view is a prefix of every command, so everything would be ignored. Entries
// that end in a blank require a following argument; "python -c" has none, so it also covers code
// attached directly to the flag.
const std::array<std::string_view, 47> IGNORED_PREFIXES = {
    "cd ", "cd\t", "echo ", "printf ", "export ", "source ", "mkdir ", "rm ", "mv ", "cp ", "chmod ", "chown ",
    "touch ", "which ", "type ", "test ", "true", "false", "sleep ", "wait", "kill ", "set ", "unset ", "sort ",
    "uniq ", "tr ", "cut ", "awk ", "sed ", "python3 -c", "python -c", "node -e", "ruby -e", "zaz ", "pwd",
    "bash ", "sh ", "then\n", "then ", "else\n", "else ", "do\n", "do ", "for ", "while ", "if ", "case "};

// rewrite_segment_inner tries these in order and compares with the literal "uv run" for its
// special case, so a change of that spelling has to be made in both places. No entry begins with
// another one plus a space, so the order is free.
const std::array<std::string_view, 6> BUILTIN_TRANSPARENT_PREFIXES = {"uv run", "noglob", "command", "builtin", "exec", "nocorrect"};

namespace {

std::string_view trim(std::string_view s) { return txt::trim(s); }
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Set::Add numbers the patterns from zero in the order they are added, which makes a match index
// equal to the row's position in RULES. Adding must therefore follow the table without skipping a
// row. The set is never deleted and so stays usable while other statics are destroyed at exit. A
// pattern that does not compile raises logic_error on first use, and since the static then stays
// uninitialized, the next call tries again.
const re2::RE2::Set& regex_set() {
  static const re2::RE2::Set* set = [] {
    re2::RE2::Options opts;
    auto* s = new re2::RE2::Set(opts, re2::RE2::UNANCHORED);
    for (const ZazRule& r : RULES()) {
      std::string err;
      if (s->Add(r.pattern, &err) < 0) throw std::logic_error("invalid regex patterns: " + err);
    }
    if (!s->Compile()) throw std::logic_error("invalid regex patterns");
    return s;
  }();
  return *set;
}

// Matches a run of global options, each followed by whitespace, so the match ends right where the
// subcommand begins. For "-C repo --no-pager status" it covers "-C repo --no-pager ". Options that
// take a value list it in both the "=" and the separate form where git accepts both.
const re2::RE2& git_global_opt() {
  static const re2::RE2 re(
      R"re(^(?:(?:-C\s+\S+|-c\s+\S+|--git-dir(?:=\S+|\s+\S+)|--work-tree(?:=\S+|\s+\S+)|--no-pager|--no-optional-locks|--bare|--literal-pathspecs)\s+)+)re");
  return re;
}

// Length of the match of an anchored pattern at the start of `s`, or npos.
size_t anchored_match_len(const re2::RE2& re, std::string_view s) {
  re2::StringPiece m;
  // One submatch is asked for, which is the whole match. As it is anchored at offset 0, its size
  // is also the offset where the rest begins.
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::ANCHOR_START, &m, 1)) return std::string_view::npos;
  return m.size();
}

}  // namespace

std::vector<int> matching_rows(std::string_view command) {
  std::vector<int> hits;
  regex_set().Match(re2::StringPiece(command.data(), command.size()), &hits);
  // Sorted so that back() is the highest matching row, which classify_command relies on.
  std::sort(hits.begin(), hits.end());
  return hits;
}

// Covers any run of "sudo", "env" and assignments with upper-case names, each followed by
// whitespace. Quoted values may hold blanks and escaped characters: in FOO="a b" sudo git status
// the match is 15 bytes long and ends before "git". A lone "FOO=1" has no whitespace after it and
// does not match.
const re2::RE2& ENV_PREFIX() {
  static const re2::RE2 re(
      R"re(^(?:(?:sudo|env|[A-Z_][A-Z0-9_]*=(?:"(?:[^"\\]|\\(?s:.))*"|'(?:[^'\\]|\\(?s:.))*'|\S*))\s+)+)re");
  return re;
}

// Zero stands for no prefix, so callers can pass the result straight to substr.
size_t env_prefix_len(std::string_view s) {
  size_t n = anchored_match_len(ENV_PREFIX(), s);
  return n == std::string_view::npos ? 0 : n;
}

// Normalization works on a copy and serves matching only; the caller gets the kind and the
// zaz_cmd, not the changed text. For "sudo /usr/bin/git -C repo status" the copy becomes
// "/usr/bin/git -C repo status", then "git -C repo status", then "git status", which row 0 maps to
// "zaz git".
Classification classify_command(std::string_view command) {
  using K = Classification::Kind;
  std::string_view t = trim(command);
  if (t.empty()) return {K::Ignored, {}};
  for (auto e : IGNORED_EXACT)
    if (t == e) return {K::Ignored, {}};
  for (auto p : IGNORED_PREFIXES)
    if (starts(t, p)) return {K::Ignored, {}};
  std::string text(trim(t.substr(env_prefix_len(t))));
  // The directory has to go first, because the git check below expects the text to start with "git
  // ".
  text = strip_absolute_path(text);
  if (starts(text, "git ")) {
    std::string_view rest = std::string_view(text).substr(4);
    size_t n = anchored_match_len(git_global_opt(), rest);
    if (n != std::string_view::npos) rest.remove_prefix(n);
    text = "git " + std::string(trim(rest));
  }
  text = normalize_php_tool_command(text);
  // Flags before "run" are dropped here so that the row pattern, which wants "run" right after the
  // program name, can match.
  if (auto parts = parse_golangci_run_parts(text)) text = "golangci-lint " + parts->second;
  if (starts(text, "cat ") || starts(text, "head ") || starts(text, "tail ")) {
    std::istringstream words(text);
    std::string w;
    words >> w;
    // A read command with a redirection among its words is not a plain file read.
    // rewrite_segment_inner has already set trailing redirections apart, so from there this
    // catches those followed by further arguments, as in "cat > b a". Extraction with >> never
    // yields an empty word, so w[0] is valid.
    while (words >> w)
      if (w[0] == '>' || w == "<") return {K::Unsupported, {}};
  }
  auto rows = matching_rows(text);
  if (rows.empty()) return {K::Unsupported, {}};
  // The last row wins: "uv pip install x" matches rows 30 and 81 and gives "zaz uv".
  return {K::Supported, RULES()[rows.back()].zaz_cmd};
}

// Cuts the directory from the first word, relative ones included: "/usr/bin/git status" becomes
// "git status" and "./gradlew test" becomes "gradlew test". Slashes in later arguments are
// untouched. A command with a leading blank, or whose first word ends in a slash, comes back
// unchanged, since no program name would be left.
std::string strip_absolute_path(std::string_view command) {
  size_t sp = command.find(' ');
  std::string_view first = command.substr(0, sp);
  if (starts(command, " ") || first.find('/') == std::string_view::npos) return std::string(command);
  std::string_view last = first.substr(first.rfind('/') + 1);
  if (last.empty()) return std::string(command);
  std::string out(last);
  if (sp != std::string_view::npos) out.append(command.substr(sp));
  return out;
}

// Takes off one leading "php " without checking what follows, so "php -l a.php" would become "-l
// a.php". rewrite_segment_inner calls it only after the command was classified as one of the PHP
// tools.
std::string strip_php_wrapper(std::string_view command) {
  if (command.size() > 3 && starts(command, "php ")) return std::string(txt::trim_start(command.substr(4)));
  return std::string(command);
}

// Brings Windows and Unix spellings to one form, so that paths can be compared as plain strings:
// ".\vendor\bin\phpunit.bat" becomes "vendor/bin/phpunit". Backslashes must be turned first, or
// the leading ".\" would not be recognized as "./".
std::string normalize_php_tool_path(std::string_view text) {
  std::string p(trim(text));
  for (char& c : p)
    if (c == '\\') c = '/';
  while (starts(p, "./")) p.erase(0, 2);
  // All four extensions have three letters, so one look at the fourth byte from the end finds the
  // dot. The letters are compared without regard to case.
  if (p.size() >= 4 && p[p.size() - 4] == '.') {
    std::string ext = txt::ascii_lower(std::string_view(p).substr(p.size() - 3));
    if (ext == "bat" || ext == "cmd" || ext == "exe" || ext == "ps1") p.resize(p.size() - 4);
  }
  return p;
}

// Accepts the bare tool name, a bin directory followed by the name, or a longer path that ends in
// those two. "/app/vendor/bin/pest" gives "pest".
std::optional<std::string> normalize_php_tool_word(std::string_view word, const std::vector<std::string>& bin_dirs) {
  std::string p = normalize_php_tool_path(word);
  for (const char* name : {"phpunit", "phpstan", "ecs", "pest", "paratest", "pint"}) {
    if (p == name) return std::string(name);
    for (const std::string& d : bin_dirs) {
      std::string q = normalize_php_tool_path(txt::repair_utf8(d)) + "/" + name;
      // The byte before the matched tail must be a slash, so "/app/myvendor/bin/pest" is not taken
      // for the vendor/bin tool. The size test comes first and keeps both the subtraction and the
      // index in range.
      if (p == q || (p.size() > q.size() && p.compare(p.size() - q.size(), q.size(), q) == 0 && p[p.size() - q.size() - 1] == '/'))
        return std::string(name);
    }
  }
  return std::nullopt;
}

namespace {
// Byte offset of the first White_Space character, or the size.
size_t first_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // next_code_point moves j past the character while i stays at its start, so the returned
    // offset never falls inside a multi-byte character.
    if (txt::is_white_space(txt::next_code_point(s, j))) return i;
    i = j;
  }
  return s.size();
}

// Words split at White_Space, each with its byte offset.
std::vector<std::pair<size_t, std::string_view>> split_ws(std::string_view s) {
  std::vector<std::pair<size_t, std::string_view>> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t cp = txt::next_code_point(s, j);
    if (txt::is_white_space(cp)) {
      i = j;
      continue;
    }
    // The character at i is not a space, so the end lies beyond i and the loop always advances.
    size_t end = i + first_space(s.substr(i));
    words.emplace_back(i, s.substr(i, end - i));
    i = end;
  }
  return words;
}
}  // namespace

// Only the first word is replaced; everything from the first space on is copied with its spacing.
// A word that is no known tool, or an empty command, gives back the same text.
std::string normalize_php_tool_command(std::string_view command) {
  size_t end = first_space(command);
  if (auto name = normalize_php_tool_word(command.substr(0, end), utils::composer_bin_dirs()))
    return *name + std::string(command.substr(end));
  return std::string(command);
}

// Gives the flags before "run" and the text from "run" onward, or nullopt for another program or
// subcommand. "golangci-lint -c a.yml -v run ./..." yields "-c a.yml -v" and "run ./...". Both
// parts are cut from the command by word offset, so inner spacing survives.
std::optional<std::pair<std::string, std::string>> parse_golangci_run_parts(std::string_view command) {
  auto words = split_ws(command);
  if (words.empty() || (words[0].second != "golangci" && words[0].second != "golangci-lint")) return std::nullopt;
  for (size_t k = 1; k < words.size(); ++k) {
    std::string_view w = words[k].second;
    if (w == "run") {
      // When "run" is the second word both offsets are equal and the flags come out empty.
      // words[1] exists because k starts at 1.
      std::string flags(trim(command.substr(words[1].first, words[k].first - words[1].first)));
      return std::make_pair(flags, std::string(trim(command.substr(words[k].first))));
    }
    // A word that is not a flag names some other subcommand, and "--" ends the flags, so "run" can
    // no longer follow as the subcommand.
    if (!starts(w, "-") || w == "--") return std::nullopt;
    std::string_view name = w;
    bool attached = false;
    if (starts(w, "--") && w.find('=') != std::string_view::npos) {
      name = w.substr(0, w.find('='));
      attached = true;
    }
    bool takes_value = name == "-c" || name == "--color" || name == "--config" || name == "--trace-path" ||
                       name == "--cpu-profile-path" || name == "--mem-profile-path";
    // Skips the separate value of the flag. Without this, the "a.yml" in "-c a.yml" would look
    // like a subcommand and end the parse. In "--config=a.yml" the value is part of the same word
    // and nothing is skipped.
    if (w == "-c" || (takes_value && !attached)) ++k;
  }
  return std::nullopt;
}

std::optional<std::string> rewrite_line_range(std::string_view command) {
  static const re2::RE2 head_n(R"re(^head\s+-(\d+)\s+(\S+)$)re");
  static const re2::RE2 head_lines(R"re(^head\s+--lines=(\d+)\s+(\S+)$)re");
  static const re2::RE2 tail_n(R"re(^tail\s+-(\d+)\s+(\S+)$)re");
  static const re2::RE2 tail_n_space(R"re(^tail\s+-n\s+(\d+)\s+(\S+)$)re");
  static const re2::RE2 tail_lines_eq(R"re(^tail\s+--lines=(\d+)\s+(\S+)$)re");
  static const re2::RE2 tail_lines_space(R"re(^tail\s+--lines\s+(\d+)\s+(\S+)$)re");
  re2::StringPiece in(command.data(), command.size());
  std::string count, file;
  // Each pattern captures the count first and the file second, which lets one pair of outputs
  // serve them all. A new pattern has to keep that order.
  for (const re2::RE2* re : {&head_n, &head_lines})
    if (re2::RE2::FullMatch(in, *re, &count, &file)) return "zaz read " + file + " --max-lines " + count;
  if (command.size() > 5 && starts(command, "head -")) return std::nullopt;
  for (const re2::RE2* re : {&tail_n, &tail_n_space, &tail_lines_eq, &tail_lines_space})
    if (re2::RE2::FullMatch(in, *re, &count, &file)) return "zaz read " + file + " --tail-lines " + count;
  return std::nullopt;
}

// Asked only for the last stage of a pipe. With -f or --file grep reads its patterns from a file,
// which can be the piped input itself, so such a command is not rewritten there. Other subcommands
// pass without a look at their words.
bool pipeline_final_command_is_safe(std::string_view zaz_cmd, std::string_view command) {
  if (zaz_cmd != "zaz grep" && zaz_cmd != "zaz rg") return true;
  auto words = shell_split(command);
  // Starts at 1 to pass over the program name. shell_split has removed the quotes, so a quoted
  // option is seen like a bare one.
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& w = words[k];
    // After "--" the words are patterns and files, even if they begin with a dash.
    if (w == "--") break;
    if (w == "--file" || starts(w, "--file=")) return false;
    // Short options can be bundled, so an "f" anywhere in the word counts, as in "-nf". This also
    // refuses "-efoo", where the "f" belongs to the pattern; the cost is only a missed rewrite.
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('f', 1) != std::string::npos) return false;
  }
  return true;
}

}  // namespace zaz::discover

namespace zaz::utils {

// The list is worked out once, on the first call, so later changes to the environment variable,
// the working directory or composer.json go unnoticed. A usable COMPOSER_BIN_DIR comes first and
// keeps composer.json from being read; otherwise its config.bin-dir is used. "vendor/bin" is added
// unless already present, so the result is never empty.
std::vector<std::string> composer_bin_dirs() {
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    const char* env = std::getenv("COMPOSER_BIN_DIR");
    if (env && ::core::text::is_valid_utf8(env) && !::core::text::is_blank(env)) {
      out.emplace_back(::core::text::trim(env));
    } else {
      std::ifstream in("composer.json", std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object,
        // and the default below applies.
        auto j = nlohmann::json::parse(ss.str(), nullptr, false);
        // Each level is checked before it is indexed, since indexing a non-object would throw and
        // indexing a missing key would insert a null.
        if (j.is_object() && j.contains("config") && j["config"].is_object() && j["config"].contains("bin-dir") &&
            j["config"]["bin-dir"].is_string()) {
          std::string v = j["config"]["bin-dir"].get<std::string>();
          if (!::core::text::is_blank(v)) out.emplace_back(::core::text::trim(v));
        }
      }
    }
    bool has = false;
    for (const auto& d : out)
      has = has || std::filesystem::path(d).lexically_normal() == std::filesystem::path("vendor/bin").lexically_normal() ||
            std::filesystem::path(d).lexically_normal() == std::filesystem::path("vendor/bin/").lexically_normal();
    if (!has) out.emplace_back("vendor/bin");
    return out;
  }();
  return dirs;
}

}  // namespace zaz::utils
