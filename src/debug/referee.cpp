/*
 * Judges a fix by comparing two runs of the same test and checker commands, one before the edits
 * and one after. A capture stores the first run's issues in baseline.json and the workspace's text
 * in snapshot.json. A verification reads both back, runs the commands again, sorts issues by
 * signature into fixed, regressed and new, and audits the changed files for edits to tests and
 * swallowed errors. The capture has to come first: a verification that finds no baseline makes one
 * and does not pass. Restoring works from a snapshot alone, in two passes, so that old texts are
 * kept before any file is overwritten.
 */
#include "debug/referee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <dtl/dtl.hpp>
#include <openssl/evp.h>

#include "core/random.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "debug/cluster.hpp"
#include "debug/finder.hpp"
#include "debug/oracles/checks.hpp"
#include "debug/oracles/tests.hpp"
#include "stores/json_files.hpp"

namespace debug::referee {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

constexpr auto kTestOutcome = core::record::table<TestOutcome>(
    "TestOutcome", field<&TestOutcome::id>("id", Required), field<&TestOutcome::passed>("passed", Required));

// "exit_code" is the one field not marked Required, because a run without a test command has no
// exit code.
constexpr auto kBaseline = core::record::table<Baseline>(
    "Baseline", field<&Baseline::captured_at>("captured_at", Required), field<&Baseline::issues>("issues", Required),
    field<&Baseline::test_outcomes>("test_outcomes", Required), field<&Baseline::exit_code>("exit_code"),
    field<&Baseline::diag_errors>("diag_errors", Required),
    field<&Baseline::diag_signatures>("diag_signatures", Required));

constexpr auto kFileSnapshot = core::record::table<FileSnapshot>(
    "FileSnapshot", field<&FileSnapshot::path>("path", Required), field<&FileSnapshot::content>("content", Required));

constexpr auto kWorkspaceSnapshot = core::record::table<WorkspaceSnapshot>(
    "WorkspaceSnapshot", field<&WorkspaceSnapshot::captured_at>("captured_at", Required),
    field<&WorkspaceSnapshot::files>("files", Required), field<&WorkspaceSnapshot::truncated>("truncated", Required));

// The whole file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  // Text that is not UTF-8 counts as unreadable, which keeps binary files out of the snapshot and
  // its JSON form.
  auto out = store::read_whole_file(p);
  if (!out || !core::text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

// Depth-first over `root` (followed when it is a link; links below it are not), calling
// `fn(relative path, full path, size)` for each regular file until it answers false.
template <class Fn>
void walk(const fs::path& root, Fn&& fn) {
  // Errors end the walk quietly, so a caller sees the files reached until then and no failure.
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const std::string& base = root.native();
  // Length of the prefix to cut from each full path, with its separator. Both "/w" and "/w/" give
  // 3, so "/w/a/b.txt" becomes "a/b.txt".
  size_t cut = base.size() + (base.empty() || base.back() == '/' ? 0 : 1);
  for (fs::recursive_directory_iterator end; it != end;) {
    const auto& entry = *it;
    std::error_code sec;
    // The status of the entry itself, not of a link's target, so a link to a regular file is
    // skipped.
    auto st = entry.symlink_status(sec);
    if (!sec && fs::is_regular_file(st)) {
      const std::string& full = entry.path().native();
      // The relative name goes into JSON and must be valid UTF-8. The repair can alter it, so the
      // callback also gets the real path for opening the file.
      std::string rel = core::text::repair_utf8(std::string_view(full).substr(std::min(cut, full.size())));
      if (!fn(rel, entry.path())) return;
    }
    it.increment(ec);
    if (ec) return;
  }
}

std::string compact_time() {
  // Only the first 19 characters of the time stamp are used, without dashes and colons, to give a
  // short piece of a folder name.
  std::string s = stores::now_iso();
  std::string out;
  for (char c : s.substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out;
}

// A stored path that stays inside the workspace, as its components.
std::optional<std::vector<std::string>> components(const std::string& rel) {
  // Normalising first lets harmless detours through: "a/../b" becomes "b" and is accepted, while
  // "a/../../b" becomes "../b" and is refused. A path that comes down to "." has no components
  // left and is refused too.
  fs::path p = fs::path(rel).lexically_normal();
  if (p.empty() || p.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (c == "..") return std::nullopt;
    if (c == "." || c.empty()) continue;
    out.push_back(c.native());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string errtext(int err) { return std::strerror(err); }

// An open folder handle, closed on scope exit.
struct Fd {
  // -1 means no handle. A move leaves -1 behind in the source, so each descriptor is closed once.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The handle held until now is closed before the new one is taken over. open_parent relies
      // on this to release each folder as it steps into the next.
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder of `parts` (all but the last component) under `root_fd` without
// following a link. With `create`, missing folders are made. Nothing when a folder is
// missing (and not created); an error text for a link on the way or a failure.
struct Walked {
  Fd dir;
  bool missing = false;
};
core::Result<Walked> open_parent(int root_fd, const fs::path& root, const std::vector<std::string>& parts,
                                 bool create) {
  Walked w;
  // A duplicate, because the result closes its handle while the caller's `root_fd` must stay open
  // for the next target.
  w.dir = Fd(::dup(root_fd));
  fs::path shown = root;
  // The last component is the file's own name and is left to the caller. For "a.txt" the loop does
  // not run and the result is the root itself.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    // A folder that already exists is fine. If something else has that name, the open below
    // reports it.
    if (create && ::mkdirat(w.dir.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return core::fail("revert: cannot create " + shown.string() + ": " + errtext(errno));
    // Each folder is opened relative to the handle of the one before, so no part of the path
    // already walked is resolved a second time.
    int next = ::openat(w.dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved at once, because the fstatat call below can overwrite errno.
      int err = errno;
      struct stat st{};
      if (::fstatat(w.dir.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return core::fail("revert: cannot create " + shown.string() + ": path passes through a symbolic link");
      // Only the pass that creates nothing may meet a missing folder. It tells the caller that no
      // file can exist there, which is not an error.
      if (!create && err == ENOENT) {
        w.missing = true;
        return w;
      }
      return core::fail("revert: cannot create " + shown.string() + ": " + errtext(err));
    }
    w.dir = Fd(next);
  }
  return w;
}

// The current text of a regular file at `name` in `dir` (a link there reads as nothing).
std::optional<std::string> read_at(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a named pipe. The
  // check below then turns away whatever is not a regular file.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Status write_at(int dir, const std::string& name, const std::string& content, const fs::path& shown) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // A link at the file's own name is replaced by the file, never written through.
    if (::unlinkat(dir, name.c_str(), 0) != 0)
      return core::fail("revert: cannot write " + shown.string() + ": " + errtext(errno));
  }
  // O_NOFOLLOW makes the open fail if a link has appeared since the check above. The mode applies
  // only to a new file, less the umask; an existing file keeps its own.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail("revert: cannot write " + shown.string() + ": " + errtext(errno));
  // The result is an error number, with 0 for success, and is used for the message in place of
  // errno.
  if (int err = store::write_all(fd, content)) {
    ::close(fd);
    return core::fail("revert: cannot write " + shown.string() + ": " + errtext(err));
  }
  // Some file systems report a failed write only on close, so this result counts as well.
  if (::close(fd) != 0) return core::fail("revert: cannot write " + shown.string() + ": " + errtext(errno));
  return {};
}

}  // namespace

core::Result<TestOutcome> TestOutcome::from_json(const Json& v) { return kTestOutcome.read(v); }
Json TestOutcome::to_json() const { return kTestOutcome.write(*this); }
core::Result<Baseline> Baseline::from_json(const Json& v) { return kBaseline.read(v); }
Json Baseline::to_json() const { return kBaseline.write(*this); }
core::Result<FileSnapshot> FileSnapshot::from_json(const Json& v) { return kFileSnapshot.read(v); }
Json FileSnapshot::to_json() const { return kFileSnapshot.write(*this); }
core::Result<WorkspaceSnapshot> WorkspaceSnapshot::from_json(const Json& v) { return kWorkspaceSnapshot.read(v); }
Json WorkspaceSnapshot::to_json() const { return kWorkspaceSnapshot.write(*this); }

// SHA-256 as hexadecimal text: 32 digest bytes become 64 characters.
std::string hash_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Snapshot and change list share this rule, so a path it excludes is neither stored nor reported
// as new. Change it and snapshots taken earlier no longer match the files the walk considers.
bool is_excluded(std::string_view rel) {
  size_t sep = rel.find_first_of("/\\");
  std::string_view first = sep == std::string_view::npos ? rel : rel.substr(0, sep);
  // Only the first component is compared: "build/a.o" is excluded and "src/build/a.o" is not.
  for (std::string_view name : {"out", "dist", "venv", "build", "target", "coverage", "__pycache__", "node_modules"})
    if (first == name) return true;
  if (rel.empty()) return false;
  // This covers dot names at the top of the workspace, so "src/.env" stays eligible. A nested
  // repository's ".git" folder is caught by the next test.
  if (rel.front() == '.') return true;
  if (rel.find("/.git/") != std::string_view::npos) return true;
  return rel.ends_with(".pyc");
}

WorkspaceSnapshot snapshot_workspace(const fs::path& root, const SnapshotLimits& limits) {
  WorkspaceSnapshot snap;
  uint64_t total = 0;
  walk(root, [&](const std::string& rel, const fs::path& full) {
    if (is_excluded(rel)) return true;
    std::error_code ec;
    uint64_t size = fs::file_size(full, ec);
    if (ec) return true;
    // A file that is too large is passed over and the walk goes on, whereas reaching the file
    // count or the total size ends it and marks the snapshot truncated.
    if (size > limits.max_file_bytes) return true;
    // Tested with the size on disk before reading, so a file that would exceed the total is never
    // loaded.
    if (snap.files.size() >= limits.max_files || total + size > limits.max_total_bytes) {
      snap.truncated = true;
      return false;
    }
    auto text = read_text(full);
    if (!text) return true;
    // Counted before the move below empties the text.
    total += text->size();
    snap.files.push_back({rel, std::move(*text)});
    return true;
  });
  snap.captured_at = stores::now_iso();
  return snap;
}

std::vector<std::string> changed_files(const fs::path& root, const WorkspaceSnapshot& snapshot) {
  std::vector<std::string> out;
  // The views point into `snapshot`, which outlives the set.
  std::unordered_set<std::string_view> stored;
  stored.reserve(snapshot.files.size());
  for (const auto& f : snapshot.files) {
    stored.insert(f.path);
    auto current = read_text(root / f.path);
    // A stored file that is gone or no longer readable as text counts as changed.
    if (!current || hash_bytes(*current) != hash_bytes(f.content)) out.push_back(f.path);
  }
  // The second walk adds files the snapshot does not hold. It always answers true, as no limit
  // applies here.
  walk(root, [&](const std::string& rel, const fs::path&) {
    if (!is_excluded(rel) && !stored.contains(rel)) out.push_back(rel);
    return true;
  });
  // Both passes append to the same list, and the order of a directory walk is unspecified, so
  // sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<RestoreOutcome> restore_snapshot(const fs::path& root, const WorkspaceSnapshot& snapshot,
                                              const store::DebugStore& store) {
  RestoreOutcome outcome;
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With an empty snapshot a missing root is left alone: both passes have no targets and the
  // outcome stays at zero.
  if (root_fd.fd < 0 && !snapshot.files.empty()) {
    // A workspace folder that is gone is made again, then opened.
    std::error_code ec;
    // `ec` is not examined, since a failure shows in the open that follows.
    fs::create_directories(root, ec);
    root_fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) return core::fail("revert: cannot create " + root.string() + ": " + errtext(errno));
  }
  struct Target {
    std::vector<std::string> parts;
    // Points into the caller's snapshot, so the stored text is not copied.
    const FileSnapshot* file;
  };
  std::vector<Target> targets;
  for (const auto& f : snapshot.files) {
    // Our walk never stores such a path; one in an edited snapshot.json is passed over.
    auto parts = components(f.path);
    if (parts) targets.push_back({std::move(*parts), &f});
  }
  // First pass: keep every file the restore would change, and find links on the way before
  // anything is written.
  fs::path kept_dir = store.dir / ("kept-" + compact_time() + "-" + core::random_hex(6));
  for (const auto& t : targets) {
    auto parent = TV_TRY(open_parent(root_fd.fd, root, t.parts, false));
    if (parent.missing) continue;
    auto current = read_at(parent.dir.fd, t.parts.back());
    // No old text, or the same text as the stored one, means there is nothing to lose.
    if (!current || *current == t.file->content) continue;
    // The copy keeps its relative path, so "a/x.txt" and "b/x.txt" do not collide.
    fs::path copy = kept_dir;
    for (const auto& p : t.parts) copy /= p;
    auto made = store::make_private_dirs(copy.parent_path());
    if (made.ok()) made = store::write_private_file(copy, *current);
    if (!made.ok())
      return core::fail("revert: cannot keep " + (root / t.file->path).string() + " before overwriting it: " +
                        made.error().message);
    ++outcome.kept;
  }
  if (outcome.kept > 0) outcome.kept_dir = kept_dir;
  // Second pass: every target is written, unchanged ones included, so `written` can exceed `kept`.
  // A failure here returns at once and leaves the files before it restored.
  for (const auto& t : targets) {
    auto parent = TV_TRY(open_parent(root_fd.fd, root, t.parts, true));
    TV_CHECK(write_at(parent.dir.fd, t.parts.back(), t.file->content, root / t.file->path));
    ++outcome.written;
  }
  return outcome;
}

OracleRun run_oracles(const toolchain::Toolchain& tc, const fs::path& root, std::stop_token stop) {
  OracleRun run;
  // Without a filter the whole test command runs. Capture and verification both come through here,
  // which keeps their results comparable.
  run.tests = oracles::run_tests(tc.test, root, std::nullopt, kCaptureTestTimeoutSecs, stop);
  run.diagnostics = oracles::run_diag(tc, root, stop);
  return run;
}

namespace {

IssueReport issues_of(const OracleRun& run) {
  IssueReport report = oracles::cluster_test_run(run.tests);
  for (auto& i : oracles::cluster_diagnostics(run.diagnostics).clusters) report.clusters.push_back(std::move(i));
  return report;
}

// Lines with their line endings.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views share the memory of `text`. "a\nb" gives "a\n" and "b", so gaining a final line feed
  // makes the last line a different one.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The lines of `after` that a line diff from `before` marks as inserted, in diff order.
std::vector<std::string_view> inserted_lines(std::string_view before, std::string_view after) {
  auto a = lines_of(before);
  auto b = lines_of(after);
  // Common lines at both ends are dropped first, so the diff sees only the middle. From "a b c" to
  // "a x b c", one letter per line, `pre` is 1 and `suf` is 2, which leaves `ma` empty and "x" as
  // the inserted line.
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  // The bound `size - pre` stops the suffix from claiming lines the prefix already took, as
  // repeated lines would otherwise allow.
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  std::vector<std::string_view> ma(a.begin() + static_cast<long>(pre), a.end() - static_cast<long>(suf));
  std::vector<std::string_view> mb(b.begin() + static_cast<long>(pre), b.end() - static_cast<long>(suf));
  if (ma.empty()) return mb;
  if (mb.empty()) return {};
  std::vector<std::string_view> out;
  dtl::Diff<std::string_view, std::vector<std::string_view>> d(ma, mb);
  d.compose();
  // An edited line appears as one deletion and one addition, so its new form is returned as
  // inserted.
  for (const auto& [line, info] : d.getSes().getSequence())
    if (info.type == dtl::SES_ADD) out.push_back(line);
  return out;
}

bool looks_like_test_file(const std::string& p) {
  if (p.find("node_modules") != std::string::npos) return false;
  // Case-sensitive pieces that may stand anywhere in the path: "src/__tests__/a.js" matches
  // through "__tests__/" and "FooTest.java" through "Test.".
  for (const char* m : {"test_", "_test.", "tests/", "__tests__/", ".spec.", ".test.", "Test."})
    if (p.find(m) != std::string::npos) return true;
  return false;
}

bool swallows_error(std::string_view line) {
  // Indentation is ignored, but the form must open the line, so the same words later in a line do
  // not count.
  std::string_view s = core::text::trim_start(line);
  for (std::string_view form :
       {"except:", "except Exception", "except BaseException", "catch (", "} catch", "#[allow(", "#[expect("})
    if (s.starts_with(form)) return true;
  return false;
}

}  // namespace

// The snapshot is taken after the oracles have run, so files that the test command writes are
// already in it and do not look like later edits.
Baseline capture_baseline(const store::DebugStore& store, const toolchain::Toolchain& tc, const fs::path& root,
                          std::stop_token stop) {
  OracleRun run = run_oracles(tc, root, stop);
  oracles::record_results(store, run.tests);
  Baseline b;
  b.issues = issues_of(run);
  // One signature per diagnostic, repeats included, whereas the issues above are grouped.
  for (const auto& d : run.diagnostics) b.diag_signatures.push_back(normalize_signature("diagnostic", d.message, d.file));
  b.captured_at = stores::now_iso();
  for (const auto& d : run.diagnostics) b.diag_errors += d.severity == "error";
  // verify_fix later matches these names against issue titles to recognise regressions.
  for (const auto& c : run.tests.cases) b.test_outcomes.push_back({c.name, c.status == TestStatus::Passed});
  b.exit_code = run.tests.exit_code;
  (void)store.write_json(store.file("baseline.json"), b.to_json());
  (void)store.write_json(store.file("snapshot.json"), snapshot_workspace(root).to_json());
  return b;
}

std::vector<std::string> audit_changed_files(const fs::path& root, const WorkspaceSnapshot& snapshot,
                                             const std::vector<std::string>& changed) {
  std::vector<std::string> flags;
  // The path alone decides here, so new and deleted test files are flagged too, and no stored text
  // is needed.
  for (const auto& p : changed)
    if (looks_like_test_file(p)) flags.push_back("test-file edit (hard): " + p);
  if (changed.empty() || snapshot.files.empty()) return flags;
  std::unordered_map<std::string_view, const std::string*> stored;
  for (const auto& f : snapshot.files) stored.emplace(f.path, &f.content);
  for (const auto& p : changed) {
    auto it = stored.find(p);
    // The line check needs an old and a current text, so new files and deleted ones are left out.
    if (it == stored.end()) continue;
    auto current = read_text(root / p);
    if (!current) continue;
    for (auto line : inserted_lines(*it->second, *current)) {
      if (swallows_error(line)) {
        flags.push_back("swallowed error (hard): " + p);
        // One flag per file is enough, however many lines match.
        break;
      }
    }
  }
  return flags;
}

VerifyVerdict verify_fix(const store::DebugStore& store, const toolchain::Toolchain& tc, const fs::path& root,
                         std::stop_token stop) {
  VerifyVerdict v;
  auto baseline = store.read_record<Baseline>(store.file("baseline.json"));
  // There is nothing to compare with yet, so the present state becomes the baseline. `passed`
  // stays false, and the flag tells the caller to verify again after editing.
  if (!baseline) {
    (void)capture_baseline(store, tc, root, stop);
    v.audit_flags.push_back(kNoBaselineFlag);
    return v;
  }
  // An absent snapshot reads as one without files, and the audit then stops after its test-file
  // check.
  auto snapshot = store.read_record<WorkspaceSnapshot>(store.file("snapshot.json")).value_or(WorkspaceSnapshot{});
  OracleRun run = run_oracles(tc, root, stop);
  oracles::record_results(store, run.tests);
  IssueReport current = issues_of(run);
  // Runs after the oracles, as in the capture, and before the audit, which works on this list.
  v.changed_files = changed_files(root, snapshot);
  v.audit_flags = audit_changed_files(root, snapshot, v.changed_files);

  std::unordered_set<std::string> current_sigs, baseline_sigs, regressed_sigs, passing_ids;
  for (const auto& i : current.clusters) current_sigs.insert(i.signature);
  for (const auto& i : baseline->issues.clusters) baseline_sigs.insert(i.signature);
  for (const auto& o : baseline->test_outcomes)
    if (o.passed) passing_ids.insert(o.id);
  // With baseline signatures A and B and current ones B and C, A is fixed. C is regressed if its
  // title names a test that passed in the baseline, and new otherwise.
  for (const auto& i : baseline->issues.clusters)
    if (!current_sigs.contains(i.signature)) v.fixed.push_back(i);
  // The test's name decides, not the signature, so a test that used to pass is a regression
  // whatever its failure looks like.
  for (const auto& i : current.clusters) {
    if (i.kind == "test-failure" && passing_ids.contains(i.title)) {
      v.regressed.push_back(i);
      regressed_sigs.insert(i.signature);
    }
  }
  // Regressed signatures are left out so that one issue is not reported under both headings.
  for (const auto& i : current.clusters)
    if (!baseline_sigs.contains(i.signature) && !regressed_sigs.contains(i.signature)) v.new_failures.push_back(i);
  bool hard = std::any_of(v.audit_flags.begin(), v.audit_flags.end(),
                          [](const std::string& f) { return f.find("(hard)") != std::string::npos; });
  // A baseline without issues needs no fix to pass. Otherwise one fixed issue is enough: with 3 in
  // the baseline, 1 fixed and 2 remaining still pass if nothing regressed, nothing is new and no
  // hard flag was raised.
  v.passed = v.regressed.empty() && v.new_failures.empty() && !hard &&
             (baseline->issues.clusters.empty() || !v.fixed.empty());
  return v;
}

std::string VerifyVerdict::summary() const {
  std::vector<std::string> lines;
  lines.push_back(std::string("VERIFY: ") + (passed ? "PASS" : "FAIL") + " — " + std::to_string(fixed.size()) +
                  " fixed, " + std::to_string(regressed.size()) + " regressed, " +
                  std::to_string(new_failures.size()) + " new failures");
  if (changed_files.empty()) {
    lines.push_back("changed files: none");
  } else {
    std::string s = "changed files:";
    for (const auto& p : changed_files) s += "\n" + p;
    lines.push_back(s);
  }
  if (!audit_flags.empty()) {
    std::string s = "audit flags: ";
    for (size_t i = 0; i < audit_flags.size(); ++i) s += (i ? ", " : "") + audit_flags[i];
    lines.push_back(s);
  }
  // Lists at most 8 issues per group, while the first line keeps the full counts: 12 fixed issues
  // give "12 fixed" and 8 FIXED lines.
  auto list = [&](const std::vector<Issue>& issues, const char* label) {
    for (size_t i = 0; i < issues.size() && i < 8; ++i) lines.push_back(std::string("  ") + label + " " + issues[i].short_label());
  };
  list(fixed, "FIXED");
  list(regressed, "REGRESSED");
  list(new_failures, "NEW");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace debug::referee
