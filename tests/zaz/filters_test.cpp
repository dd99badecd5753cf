/*
 * Checks how strictly filter files are parsed, what the built-in filter text contains, and which
 * files feed the match set that tells whether a command has a filter. That set is built once per
 * process, so its tests start this same program again as a child, pick a probe through an
 * environment variable and read the verdict from the exit code, where 0 is a pass. A sandbox
 * supplies the working, configuration and data folders that the child then sees. The parser tests
 * need no child, and one of them hands the built-in text to Python for a second opinion.
 */
#include <gtest/gtest.h>

#include <map>

#include <unistd.h>

#include "support.hpp"
#include "zaz/filters.hpp"
#include "zaz/trust.hpp"

using namespace zaz::filters;
namespace fs = std::filesystem;

namespace {

// The checks that need a fresh process: the match set is built once per process, so each
// runs in a new run of this test program (ZazMatchSetProbe.Run below) and reports by its
// exit code.
const std::map<std::string, std::function<int()>>& probes() {
  // Each probe returns 0 on success; "builtin" gives each of its checks its own code from 1 to 5,
  // so the exit code tells which one failed.
  static const std::map<std::string, std::function<int()>> m = {
      {"builtin",
       [] {
         // The number 63 also stands in other probes, in BuiltinSet and in the Python script;
         // adding a built-in filter changes them all.
         if (match_set_size() != 63) return 1;
         if (!command_matches_filter("make -j4") || command_matches_filter("makepkg -s")) return 2;
         if (!command_matches_filter("df") || !command_matches_filter("df -h") || command_matches_filter("dfx")) return 3;
         // Both forms of the stack command match but "export" does not, so this pattern has to end
         // after the subcommands it accepts.
         if (!command_matches_filter("pulumi stack") || !command_matches_filter("pulumi stack ls") ||
             command_matches_filter("pulumi stack export"))
           return 4;
         if (!command_matches_filter("tools/bin/liquibase update") || !command_matches_filter("pnpm nx build")) return 5;
         return 0;
       }},
      {"untrusted", [] { return match_set_size() == 63 && !command_matches_filter("frob x") ? 0 : 1; }},
      {"trusted", [] { return match_set_size() == 64 && command_matches_filter("frob x") && command_matches_filter("make") ? 0 : 1; }},
      {"builtin-only", [] { return match_set_size() == 63 && command_matches_filter("make") && !command_matches_filter("frob x") ? 0 : 1; }},
      {"override", [] { return command_matches_filter("frob x") && command_matches_filter("blorp") ? 0 : 1; }},
      {"built-once",
       [] {
         // This first query builds the set while the project file is still untrusted. The file is
         // trusted afterwards, and the second query must give the same answer.
         bool before = command_matches_filter("frob x");
         std::string key = *zaz::hooks::canonical_key(".zaz/filters.toml");
         std::string hash = zaz::hooks::compute_hash_bytes(zaz_test::read_file(".zaz/filters.toml"));
         // Relies on the Sandbox of the parent having set XDG_DATA_HOME; getenv would return null
         // without it, and a string cannot be built from null.
         zaz_test::write_file(std::string(std::getenv("XDG_DATA_HOME")) + "/zaz/trusted_filters.json",
                              "{\"version\": 1, \"trusted\": {\"" + key + "\": {\"sha256\": \"" + hash + "\", \"trusted_at\": \"t\"}}}");
         return !before && !command_matches_filter("frob x") ? 0 : 1;
       }},
  };
  return m;
}

// Runs one probe in a new process and returns its exit code. 100 means the process could not be
// run, a value no probe returns.
int in_child(const std::string& probe, std::vector<std::pair<std::string, std::string>> env = {}) {
  core::process::Options o;
  // The link /proc/self/exe gives the full path of this program, so it is found from inside the
  // sandbox folder. The filter limits the child to the probe test; without it the child would run
  // the match set tests and start children of its own.
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ZazMatchSetProbe.Run"};
  o.cwd = fs::current_path();
  env.emplace_back("ZAZ_PROBE", probe);
  o.env_set = std::move(env);
  auto r = core::process::run(o);
  return r.ok() ? r->status.code : 100;
}

// A working folder with its own HOME and XDG folders, entered for the test.
struct Sandbox {
  core::TempDir dir = std::move(*core::TempDir::create("zazfilt"));
  // Read before the constructor body changes the folder, so it holds the place to return to.
  fs::path old_cwd = fs::current_path();
  zaz_test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir.path() / "cfg").c_str()};
  zaz_test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  Sandbox() { fs::current_path(dir.path()); }
  // A destructor's body runs before the members are destroyed, so the process has left the folder
  // by the time dir goes.
  ~Sandbox() { fs::current_path(old_cwd); }
  // Writes a store that holds this one file, under its canonical path and with the hash of its
  // present bytes. Any later edit to the file makes the entry stale until this is called again.
  void trust(const fs::path& file) {
    std::string key = *zaz::hooks::canonical_key(file);
    std::string hash = zaz::hooks::compute_hash_bytes(zaz_test::read_file(file));
    zaz_test::write_file(dir.path() / "data" / "zaz" / "trusted_filters.json",
                         "{\"version\": 1, \"trusted\": {\"" + key + "\": {\"sha256\": \"" + hash + "\", \"trusted_at\": \"now\"}}}");
  }
};

// The four backslashes become two in the TOML text and one in the pattern, ^frob\b. The text ends
// inside the [filters.one] table, so a key appended to it in the cases below belongs to that
// filter.
const std::string kOne = "[filters.one]\nmatch_command = \"^frob\\\\b\"\n";

}  // namespace

TEST(ZazFilterFile, Strictness) {
  // The expected patterns are listed by filter name, so aa comes before zz whatever the order in
  // the file. One fault, such as an unknown filter key, a wrong type or an incomplete test,
  // empties the whole result. Unknown top-level entries are tolerated, and a broken regular
  // expression is still returned, since this step does not compile it.
  struct Case { std::string text; std::vector<std::string> want; };
  std::vector<Case> cases = {
      {"schema_version = 1\n", {}},
      {"schema_version = 2\n" + kOne, {}},
      {kOne, {}},
      {"schema_version = -1\n" + kOne, {}},
      {"schema_version = 1\n[filters.zz]\nmatch_command = \"z\"\n[filters.aa]\nmatch_command = \"a\"\n", {"a", "z"}},
      {"schema_version = 1\n[filters.x]\ndescription = \"d\"\n", {}},
      {"schema_version = 1\n" + kOne + "colour = true\n", {}},
      {"schema_version = 1\n" + kOne + "max_lines = -3\n", {}},
      {"schema_version = 1\n" + kOne + "strip_ansi = \"yes\"\n", {}},
      {"schema_version = 1\n" + kOne + "[[tests.one]]\nname = \"n\"\ninput = \"i\"\n", {}},
      {"schema_version = 1\n" + kOne + "match_output = [{ pattern = \"x\" }]\n", {}},
      {"schema_version = 1\n" + kOne + "replace = [{ pattern = \"x\", replacement = \"y\", flags = \"g\" }]\n", {}},
      {"schema_version = 1\nother = 5\n[extra]\nk = 1\n" + kOne, {"^frob\\b"}},
      {"schema_version = 1\n" + kOne + "strip_lines_matching = [\"(unclosed\"]\n", {"^frob\\b"}},
      {"schema_version = 1\n[filters.bad]\nmatch_command = \"(unclosed\"\n", {"(unclosed"}},
      {"schema_version = 1\n" + kOne + "[[tests.nobody]]\nname = \"n\"\ninput = \"i\"\nexpected = \"e\"\n", {"^frob\\b"}},
      {"schema_version = 1\nschema_version = 1\n" + kOne, {}},
      {"schema_version = 1\n" + kOne + "match_output = [{ pattern = \"a\\nb\", message = \"m\", unless = \"u\" }]\n"
       "keep_lines_matching = [\"k\"]\nfilter_stderr = true\non_empty = \"ok\"\nhead_lines = 1\ntail_lines = 2\n"
       "truncate_lines_at = 3\nmax_lines = 4\n", {"^frob\\b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_patterns_in(c.text), c.want) << c.text;
}

TEST(ZazFilterFile, BuiltinSet) {
  auto p = match_patterns_in(builtin_filters_text());
  // Stops the test here if the count is off, because front, back and index 20 below need a filled
  // list.
  ASSERT_EQ(p.size(), 63u);
  EXPECT_EQ(p.front(), "^ansible-playbook\\b");
  EXPECT_EQ(p.back(), "^yamllint\\b");
  EXPECT_EQ(p[20], "(?:^|/)liquibase(?:\\s|$)");
  EXPECT_TRUE(builtin_filters_text().starts_with("schema_version = 1\n\n# --- ansible-playbook.toml ---\n"));
}

// Python's own TOML reader agrees: 63 filters, only the 13 keys, 2 to 4 cases each, the
// cases' keys, and every expected output follows from its filter's rules.
TEST(ZazFilterFile, BuiltinSetReadsWithTomllib) {
  auto tmp = core::TempDir::create("zazpy");
  fs::path file = tmp->path() / "builtin.toml";
  zaz_test::write_file(file, std::string(builtin_filters_text()));
  // The raw string keeps the backslashes of Python's patterns as they are. The script applies
  // strip_ansi, match_output, the strip and keep lists, tail_lines and on_empty, but not replace,
  // head_lines, truncate_lines_at or max_lines; a built-in case that depends on one of those needs
  // the script extended.
  const std::string script = R"PY(
import re, sys, tomllib
d = tomllib.load(open(sys.argv[1], 'rb'))
keys = {"description","match_command","strip_ansi","replace","match_output","strip_lines_matching",
        "keep_lines_matching","truncate_lines_at","head_lines","tail_lines","max_lines","on_empty","filter_stderr"}
assert d["schema_version"] == 1
fs, ts = d["filters"], d["tests"]
assert len(fs) == 63, len(fs)
for n, f in fs.items():
    assert set(f) <= keys, (n, set(f) - keys)
    assert 2 <= len(ts[n]) <= 4, n
    for c in ts[n]:
        assert set(c) == {"name", "input", "expected"}, n
        text = c["input"]
        if f.get("strip_ansi"): text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", text)
        hit = None
        for r in f.get("match_output", []):
            if re.search(r["pattern"], text) and not ("unless" in r and re.search(r["unless"], text)):
                hit = r["message"]; break
        if hit is None:
            lines = text.split("\n") if text else []
            lines = [l for l in lines if not any(re.search(p, l) for p in f.get("strip_lines_matching", []))]
            if "keep_lines_matching" in f:
                lines = [l for l in lines if any(re.search(p, l) for p in f["keep_lines_matching"])]
            if "tail_lines" in f: lines = lines[-f["tail_lines"]:]
            hit = "\n".join(lines)
            if not hit.strip() and "on_empty" in f: hit = f["on_empty"]
        assert hit == c["expected"], (n, c["name"], hit, c["expected"])
print("ok", len(fs))
)PY";
  core::process::Options o;
  o.argv = {"python3", "-c", script, file.string()};
  auto r = core::process::run(o);
  ASSERT_TRUE(r.ok());
  // The script prints this line only after every assertion has held; otherwise its traceback on
  // the error stream is shown with the failure.
  EXPECT_EQ(r->out, "ok 63\n") << r->err;
}

TEST(ZazMatchSetProbe, Run) {
  const char* probe = std::getenv("ZAZ_PROBE");
  if (!probe) GTEST_SKIP() << "runs only as a child of the match set tests";
  // _exit does not flush the standard streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  // Ends the child at once with the probe's own code, so nothing that gtest does afterwards can
  // replace it. An unknown name makes at() throw and never counts as a pass.
  _exit(probes().at(probe)());
}

TEST(ZazMatchSet, BuiltinOnly) {
  Sandbox box;
  EXPECT_EQ(in_child("builtin"), 0);
}

TEST(ZazMatchSet, ProjectAndUserFiles) {
  Sandbox box;
  fs::path project = box.dir.path() / ".zaz" / "filters.toml";
  // This filter shares its name with the built-in make. Once trusted, the set holds 64 patterns:
  // the 63 built-in ones, make among them, plus ^frob. The unclosed pattern is dropped without
  // taking its neighbour along.
  zaz_test::write_file(project, "schema_version = 1\n[filters.make]\nmatch_command = \"^frob\\\\b\"\n"
                                "[filters.bad]\nmatch_command = \"(unclosed\"\n");
  // Untrusted: only the built-in patterns.
  EXPECT_EQ(in_child("untrusted"), 0);
  box.trust(project);
  EXPECT_EQ(in_child("trusted"), 0);
  // One byte changed after trusting: left out again.
  zaz_test::write_file(project, zaz_test::read_file(project) + " ");
  EXPECT_EQ(in_child("untrusted"), 0);
  // A user file with a syntax error adds nothing, the built-in set stays.
  zaz_test::write_file(box.dir.path() / "cfg" / "zaz" / "filters.toml", "schema_version = 1\n[filters.x\n");
  EXPECT_EQ(in_child("builtin-only"), 0);
  // The CI override admits both files without the store.
  zaz_test::write_file(box.dir.path() / "cfg" / "zaz" / "filters.toml", "schema_version = 1\n[filters.u]\nmatch_command = \"^blorp\"\n");
  // The stored hash is still stale, so "frob x" can match only because of these variables. CI
  // counts by being set, even to "false".
  EXPECT_EQ(in_child("override", {{"ZAZ_TRUST_PROJECT_FILTERS", "1"}, {"CI", "false"}}), 0);
  // Built once: trusting the file after the first test changes nothing in that process.
  EXPECT_EQ(in_child("built-once"), 0);
}
