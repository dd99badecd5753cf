/*
 * Checks the diagnostics tool in layers, from single lines of checker output up to real runs of
 * cargo and tsc. The parsing tests feed fixed text to the parser of each checker, which turns it
 * into records of file, line, column, severity and message. The summary test turns such records
 * into the answer text. The remaining tests build a workspace on disk and go through the marker
 * files that select a checker, then the guard, the program lookup and the run itself. Tests that
 * need an installed checker skip themselves where it is absent.
 */
#include <cstdlib>

#include "core/process.hpp"
#include "file_tools_fixture.hpp"
#include "tools/diag.hpp"

using namespace file_tools_test;
namespace diag = tools::diag;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class DiagCheck : public WorkFolder {};

// Flattens a single record to "file|line|column|severity|message". Any other number of records
// gives a text such as "count 2", so a line wrongly dropped or wrongly kept fails the comparison
// and shows how many came out.
std::string one(const std::vector<diag::Diagnostic>& ds) {
  if (ds.size() != 1) return "count " + std::to_string(ds.size());
  const auto& d = ds[0];
  return d.file + "|" + std::to_string(d.line) + "|" + std::to_string(d.column) + "|" + d.severity + "|" + d.message;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(DiagParse, SplitColonAndSeverity) {
  // Blanks around the parts are trimmed, a plus sign before a number is accepted, and only the
  // first three colons split, so the message keeps its own.
  auto s = diag::split_colon(" src/a.rs : +3 : 5 : error: x: y ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file, "src/a.rs");
  EXPECT_EQ(s->line, 3u);
  EXPECT_EQ(s->column, 5u);
  EXPECT_EQ(s->rest, "error: x: y");
  // In order: too few colons, no file, a negative line, a line that is no number, an empty column,
  // a sign without digits, and 4294967296, one more than 32 bits can hold.
  for (const char* bad : {"a:1:2", ":1:2:x", "a:-1:2:x", "a:x:2:x", "a:1::x", "a:+:2:x", "a:4294967296:1:x"})
    EXPECT_FALSE(diag::split_colon(bad)) << bad;
  // The largest 32-bit value is still accepted, and the text after the third colon may be empty.
  EXPECT_TRUE(diag::split_colon("a:4294967295:1:"));

  EXPECT_EQ(diag::severity_of("  Warning: x"), "warning");
  EXPECT_EQ(diag::severity_of("warn"), "warning");
  EXPECT_EQ(diag::severity_of("ERROR[E1]"), "error");
  // Whatever does not start as a warning counts as an error, even a note or an empty text.
  EXPECT_EQ(diag::severity_of("note: x"), "error");
  EXPECT_EQ(diag::severity_of(""), "error");
  EXPECT_EQ(diag::strip_severity_prefix("error[E0425]: cannot find value"), "cannot find value");
  EXPECT_EQ(diag::strip_severity_prefix("warning: a: b"), "a: b");
  // "warn" is enough for severity_of, but strip_severity_prefix leaves "warn:" in the message.
  EXPECT_EQ(diag::strip_severity_prefix("warn: kept"), "warn: kept");
  EXPECT_EQ(diag::strip_severity_prefix("error without colon"), "error without colon");
}

TEST(DiagParse, CheckerLineFormats) {
  // The closing "1 warning emitted" line has no position and must not become a second record; the
  // carriage return must not end up in the message.
  EXPECT_EQ(one(diag::parse_cargo("src/lib.rs:2:9: warning: unused variable: x\r\nwarning: 1 warning emitted\n")),
            "src/lib.rs|2|9|warning|unused variable: x");
  // These lines carry no severity, so they are reported as warnings, and the rule code stays in
  // the message.
  EXPECT_EQ(one(diag::parse_ruff("./pkg/a.py:1:8: F401 `os` imported but unused: see docs\n")),
            "./pkg/a.py|1|8|warning|F401 `os` imported but unused: see docs");
  EXPECT_EQ(one(diag::parse_govet("# example.com/m\n./main.go:10:2: fmt.Printf format %d has arg x\n")),
            "./main.go|10|2|error|fmt.Printf format %d has arg x");
  // The severity comes from the last bracket, which is cut off together with the rule name; the
  // earlier [x] belongs to the message and stays.
  EXPECT_EQ(one(diag::parse_eslint("/p/a.js:1:10: Unexpected [x] here [Warning/no-unused-vars]\n")),
            "/p/a.js|1|10|warning|Unexpected [x] here");
  EXPECT_EQ(one(diag::parse_eslint("/p/a.js:3:1: Bad thing [Error/semi]\n\n3 problems\n")), "/p/a.js|3|1|error|Bad thing");
  EXPECT_EQ(one(diag::parse_tsc("src/a.ts(3,7): error TS2322: Type mismatch.\n")),
            "src/a.ts|3|7|error|Type mismatch.");
  // In order: no colon after the position, no column, no file, a line that is no number, nothing
  // after the position, and a closing total.
  for (const char* bad : {"src/a.ts(3,7) error", "src/a.ts(3): error x", "(3,7): error x", "a.ts(x,7): error y",
                          "a.ts(3,7)", "Found 2 errors."})
    EXPECT_TRUE(diag::parse_tsc(bad).empty()) << bad;
}

TEST(DiagSummary, CountsPathsAndTruncation) {
  std::vector<diag::Diagnostic> ds;
  // Even indexes are errors, so all 201 records hold 101 errors and 100 warnings. The last one,
  // index 200, is an error beyond the limit.
  for (int i = 0; i < 201; ++i)
    ds.push_back({"././src/f.rs", uint32_t(i + 1), 1, i % 2 ? "warning" : "error", "m" + std::to_string(i)});
  std::string out = diag::summarize("cargo", "/w/.", ds);
  // 100 errors, not 101, shows that the counts cover only the 200 records kept. The leading "./"
  // parts of the file are dropped before joining, while the folder "/w/." is used as given.
  EXPECT_TRUE(out.starts_with("tool: cargo\nerrors: 100\nwarnings: 100\ntruncated: true\n/w/./src/f.rs:1:1 error — m0\n"));
  EXPECT_TRUE(out.ends_with("/w/./src/f.rs:200:1 warning — m199"));
  // Exactly 200 records still fit, so the truncated line must be absent.
  ds.resize(200);
  EXPECT_EQ(diag::summarize("cargo", "/w", ds).find("truncated"), std::string::npos);

  // An absolute path is not joined to the folder.
  EXPECT_EQ(diag::summarize("tsc", "/w", {{"/abs/a.ts", 1, 2, "error", "bad"}}),
            "tool: tsc\nerrors: 1\nwarnings: 0\n/abs/a.ts:1:2 error — bad");
  EXPECT_EQ(diag::summarize("ruff", "/w", {}), "tool: ruff\nerrors: 0\nwarnings: 0\ndiagnostics: none");
}

TEST_F(DiagCheck, DetectsTheFirstMarker) {
  write_file(root / "both/Cargo.toml", "");
  write_file(root / "both/package.json", "{}");
  write_file(root / "py/ruff.toml", "");
  fs::create_directories(root / "go/go.mod");  // a folder of that name counts too
  // With both markers in one folder, Cargo.toml wins over package.json.
  EXPECT_EQ(diag::detect_checker(root / "both")->name, "cargo");
  EXPECT_EQ(diag::detect_checker(root / "py")->command,
            (std::vector<std::string>{"ruff", "check", "--output-format=concise", "."}));
  EXPECT_EQ(diag::detect_checker(root / "go")->name, "go vet");
  // The markers made above all lie in subfolders, so none is found here: the search does not go
  // down the tree.
  EXPECT_FALSE(diag::detect_checker(root));
  EXPECT_EQ(handle().diag_check(),
            "no recognized toolchain (Cargo.toml / tsconfig.json / go.mod / pyproject.toml / package.json)");
}

TEST_F(DiagCheck, RefusedOrMissingCheckers) {
  write_file(root / "Cargo.toml", "");
  auto t = handle();
  t.policy = guard::Policy::Deny;
  // The pattern is matched against the program and its arguments as one line, the same line the
  // refusal quotes.
  t.guard = guard_from(R"({"commands": [{"pattern": "^cargo check", "rule": "deny"}]})");
  EXPECT_TRUE(t.diag_check().starts_with("⛔ the guard refused running \"cargo check --message-format=short --quiet\""));

  // The folder does not exist, so no program can be found by name. The old PATH returns when the
  // test ends.
  ScopedEnv path("PATH", (root / "no-programs-here").string());
  EXPECT_EQ(handle().diag_check(""),
            "diag_check: cannot run `cargo` (program not found) — is it installed and on PATH?");
}

// A real crate with a type error and an unused variable, checked by cargo.
TEST_F(DiagCheck, RealCargoCrate) {
  if (core::process::find_program("cargo").empty()) GTEST_SKIP() << "cargo is not installed on this machine";
  write_file(root / "crate/Cargo.toml", "[package]\nname = \"probe\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(root / "crate/src/main.rs", "fn main() {\n    let n: i32 = \"text\";\n    println!(\"{}\", n);\n}\n");
  auto t = handle();
  std::string out = t.diag_check("crate");
  std::string file = (root / "crate/src/main.rs").string();
  EXPECT_TRUE(out.starts_with("tool: cargo\nerrors: 1\n")) << out;
  EXPECT_NE(out.find(file + ":2:18 error — mismatched types"), std::string::npos) << out;

  // The type error is gone and the new variable is never read, so the same crate now gives one
  // warning, at column 9 where the name starts.
  write_file(root / "crate/src/main.rs", "fn main() {\n    let unused = 1;\n}\n");
  out = t.diag_check("crate");
  EXPECT_TRUE(out.starts_with("tool: cargo\nerrors: 0\nwarnings: 1\n")) << out;
  EXPECT_NE(out.find(file + ":2:9 warning — unused variable: `unused`"), std::string::npos) << out;
}

// A TypeScript project with a type error, checked by tsc.
TEST_F(DiagCheck, RealTypeScriptProject) {
  if (core::process::find_program("tsc").empty()) GTEST_SKIP() << "tsc is not installed on this machine";
  // noEmit keeps tsc from writing JavaScript files into the workspace.
  write_file(root / "tsconfig.json", R"({"compilerOptions": {"strict": true, "noEmit": true}, "include": ["src"]})");
  write_file(root / "src/a.ts", "export const ok: number = 1;\nconst n: number = \"text\";\nexport { n };\n");
  std::string out = handle().diag_check();
  // Without an argument the folder is the root joined with ".", and that dot stays in the printed
  // path. Column 7 is where the name n starts in "const n".
  EXPECT_EQ(out, "tool: tsc\nerrors: 1\nwarnings: 0\n" + (root / ".").string() +
                     "/src/a.ts:2:7 error — Type 'string' is not assignable to type 'number'.");
  write_file(root / "src/a.ts", "export const ok: number = 1;\n");
  // A run without findings still gives a full answer with zero counts, not an empty text.
  EXPECT_EQ(handle().diag_check(), "tool: tsc\nerrors: 0\nwarnings: 0\ndiagnostics: none");
}
