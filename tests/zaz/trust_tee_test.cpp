/*
 * Checks two things against real files: the verdict a filter file gets from the trust store, and
 * the tee files that keep a command's full output along with the hint that points to them. Except
 * for the hash test, each test first builds a Dirs, and the code under test finds its store,
 * config and tee directory through the environment that Dirs sets. The tests then rewrite the
 * store or config between calls, so a check depends on the writes before it and the order of
 * statements matters. Where a shell tool can judge the result, bash does: sha256sum for digests,
 * cat and tail for the hints.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.hpp"
#include "zaz/tee.hpp"
#include "zaz/trust.hpp"

namespace fs = std::filesystem;
using K = zaz::hooks::TrustStatus::Kind;

namespace {
// Member order matters. The directory comes first because the variables below are built from its
// path, and since members are destroyed in reverse, the environment is put back before the
// directory object goes. The three nullptr members unset their variables, so settings in the
// caller's shell cannot change a result. No subdirectory is created here, so a test that needs
// home must make it.
struct Dirs {
  core::TempDir dir = std::move(*core::TempDir::create("zaztt"));
  zaz_test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir.path() / "cfg").c_str()};
  zaz_test::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  zaz_test::ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  zaz_test::ScopedEnv t1{"ZAZ_TRUST_PROJECT_FILTERS", nullptr};
  zaz_test::ScopedEnv t2{"ZAZ_TEE", nullptr};
  zaz_test::ScopedEnv t3{"ZAZ_TEE_DIR", nullptr};
  fs::path store() const { return dir.path() / "data" / "zaz" / "trusted_filters.json"; }
  // Replaces the whole store, so it holds one entry at a time and an earlier key is gone after the
  // next call. The key goes into the JSON unescaped and must not contain quotes or backslashes.
  void store_entry(const std::string& key, const std::string& hash) const {
    zaz_test::write_file(store(), "{\"version\": 1, \"trusted\": {\"" + key + "\": {\"sha256\": \"" + hash + "\", \"trusted_at\": \"t\"}}}");
  }
};
// The mask drops the file-type bits but keeps setuid, setgid and sticky, so a regular file with
// st_mode 0100600 compares equal to 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(ZazTrust, HashMatchesSha256sum) {
  // The last input has an explicit length of 3, since otherwise the string would end at its NUL
  // byte. cut keeps the 64 hex digits and ends the line, hence the newline added to the computed
  // hash.
  for (std::string bytes : {std::string(), std::string("schema_version = 1\n"), std::string("\xff\x00z", 3)}) {
    std::string want = zaz_test::bash("sha256sum | cut -c1-64", bytes);
    EXPECT_EQ(zaz::hooks::compute_hash_bytes(bytes) + "\n", want);
  }
}

TEST(ZazTrust, Verdicts) {
  // On a CI machine these would make the override below count, and the check that expects it to be
  // ignored would fail.
  for (const char* v : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "JENKINS_URL", "BUILDKITE"}) ::unsetenv(v);
  Dirs d;
  fs::path f = d.dir.path() / "proj" / "filters.toml";
  zaz_test::write_file(f, "schema_version = 1\n");
  std::string hash = zaz::hooks::compute_hash_bytes("schema_version = 1\n");
  // canonical needs an existing file, so this comes after the write. It also resolves links in the
  // temporary directory's own path, which the store key must not contain.
  std::string key = fs::canonical(f).string();

  // This capture runs up to the empty-string check below, so it shows that a missing store, a
  // changed hash and an unknown path are all reported without a warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zaz::hooks::check_trust_with_content(f)->status.kind, K::Untrusted);  // no store
  d.store_entry(key, hash);
  auto ok = zaz::hooks::check_trust_with_content(f);
  EXPECT_EQ(ok->status.kind, K::Trusted);
  EXPECT_EQ(ok->content, "schema_version = 1\n");
  // The stored hash belongs to other text, so the verdict carries the hash of the bytes now on
  // disk and the content is withheld.
  d.store_entry(key, zaz::hooks::compute_hash_bytes("schema_version = 2\n"));
  auto changed = zaz::hooks::check_trust_with_content(f);
  EXPECT_EQ(changed->status.kind, K::ContentChanged);
  EXPECT_EQ(changed->status.actual, hash);
  EXPECT_FALSE(changed->content.has_value());
  std::string upper = hash;
  // The same digest in upper case is a mismatch, because the hashes are compared as text.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  d.store_entry(key, upper);
  EXPECT_EQ(zaz::hooks::check_trust_with_content(f)->status.kind, K::ContentChanged);
  // A link is keyed by its target: an entry under the link's own path does not count.
  fs::path link = d.dir.path() / "link.toml";
  fs::create_symlink(f, link);
  d.store_entry(link.string(), hash);
  EXPECT_EQ(zaz::hooks::check_trust_with_content(link)->status.kind, K::Untrusted);
  d.store_entry(key, hash);
  EXPECT_EQ(zaz::hooks::check_trust_with_content(link)->status.kind, K::Trusted);
  // Same content elsewhere needs its own entry.
  fs::path other = d.dir.path() / "other.toml";
  zaz_test::write_file(other, "schema_version = 1\n");
  EXPECT_EQ(zaz::hooks::check_trust_with_content(other)->status.kind, K::Untrusted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A store without "version", or with a key twice: unreadable, one warning per check.
  zaz_test::write_file(d.store(), "{\"trusted\": {}}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zaz::hooks::check_trust_with_content(f)->status.kind, K::Untrusted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zaz] WARNING: trust store unreadable (Failed to parse trust store: " + d.store().string() +
                "), treating all filters as untrusted\n");
  // Both sha256 values are the correct hash, so the repeated key alone is what makes the store
  // unreadable.
  zaz_test::write_file(d.store(), "{\"version\": 1, \"trusted\": {\"" + key + "\": {\"sha256\": \"" + hash +
                                      "\", \"sha256\": \"" + hash + "\", \"trusted_at\": \"t\"}}}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zaz::hooks::check_trust_with_content(f)->status.kind, K::Untrusted);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("trust store unreadable"), std::string::npos);

  // Trusted bytes that are not UTF-8.
  zaz_test::write_file(f, "a\xff");
  // The stored hash matches, so the check gets past the comparison and the verdict depends on the
  // encoding alone.
  d.store_entry(key, zaz::hooks::compute_hash_bytes("a\xff"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(zaz::hooks::check_trust_with_content(f)->status.kind, K::Untrusted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zaz] WARNING: trusted filter " + f.string() + " is not valid UTF-8 \xE2\x80\x94 treating as untrusted\n");
  zaz_test::write_file(f, "schema_version = 1\n");

  // The override: only inside CI, whatever the CI variable's value.
  {
    zaz_test::ScopedEnv o("ZAZ_TRUST_PROJECT_FILTERS", "1");
    testing::internal::CaptureStderr();
    // This file has no entry in the store, so any acceptance in this block can come only from the
    // override.
    EXPECT_EQ(zaz::hooks::check_trust_with_content(other)->status.kind, K::Untrusted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zaz] WARNING: ZAZ_TRUST_PROJECT_FILTERS=1 ignored (CI environment not detected)\n");
    zaz_test::ScopedEnv ci("CI", "false");
    auto over = zaz::hooks::check_trust_with_content(other);
    EXPECT_EQ(over->status.kind, K::EnvOverride);
    EXPECT_EQ(over->content, "schema_version = 1\n");
    // The override does not replace reading the file: a missing one gives an error, not a verdict.
    auto missing = zaz::hooks::check_trust_with_content(d.dir.path() / "none.toml");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Failed to read filter: " + (d.dir.path() / "none.toml").string());
  }
  {
    // CI is present here, so only the value differs: "true" does not enable the override and,
    // unlike "1" outside CI, draws no warning.
    zaz_test::ScopedEnv o("ZAZ_TRUST_PROJECT_FILTERS", "true");
    zaz_test::ScopedEnv ci("CI", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(zaz::hooks::check_trust_with_content(other)->status.kind, K::Untrusted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  auto gated = zaz::hooks::gated_filter_paths_labeled();
  ASSERT_EQ(gated.size(), 2u);
  EXPECT_EQ(gated[0], (std::pair<std::string, fs::path>{"project", ".zaz/filters.toml"}));
  EXPECT_EQ(gated[1].second, d.dir.path() / "cfg" / "zaz" / "filters.toml");
}

TEST(ZazTee, WritesNamesAndCleansUp) {
  Dirs d;
  fs::create_directories(d.dir.path() / "home");
  EXPECT_EQ(zaz::tee::force_tee_hint("", "x"), std::nullopt);
  {
    zaz_test::ScopedEnv off("ZAZ_TEE", "0");
    EXPECT_EQ(zaz::tee::force_tee_hint("out", "x"), std::nullopt);
  }
  // Blanks, the colon and é each become one underscore, so é counts as one character although it
  // is two bytes in UTF-8. The blank and é at the end give the two underscores before ".log".
  auto p = zaz::tee::force_tee_path("full output", "cargo test: failures é");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->parent_path(), d.dir.path() / "data" / "zaz" / "tee");
  EXPECT_TRUE(p->filename().string().ends_with("_cargo_test__failures__.log")) << *p;
  EXPECT_EQ(zaz_test::read_file(*p), "full output");
  EXPECT_EQ(mode_of(*p), 0600u);
  EXPECT_EQ(mode_of(p->parent_path()), 0700u);
  EXPECT_EQ(mode_of(p->parent_path().parent_path()), 0700u);  // created by this call
  EXPECT_EQ(zaz::tee::sanitize_slug(std::string(50, 'a')).size(), 40u);

  // Same label, same second: a second file, the first one kept.
  auto q = zaz::tee::write_tee_file("second", "same", d.dir.path() / "t", 100, 20);
  auto r = zaz::tee::write_tee_file("third", "same", d.dir.path() / "t", 100, 20);
  ASSERT_TRUE(q && r);
  // Names start with the time in seconds, ten digits. If the clock ticks between the two calls the
  // names differ anyway and no "_2" is added, so the suffix is checked only when the prefixes
  // agree.
  if (q->filename().string().substr(0, 10) == r->filename().string().substr(0, 10)) {
    EXPECT_TRUE(r->filename().string().ends_with("_same_2.log")) << *r;
  }
  EXPECT_EQ(zaz_test::read_file(*q), "second");
  EXPECT_EQ(zaz_test::read_file(*r), "third");

  // Size cap on a character boundary.
  fs::path cap = d.dir.path() / "cap";
  EXPECT_EQ(zaz_test::read_file(*zaz::tee::write_tee_file("12345", "a", cap, 5, 20)), "12345");
  // The cap limits the kept text, not the file: the marker is added after it. Exactly 5 bytes stay
  // untouched, while 6 bytes are cut to 5 and marked.
  EXPECT_EQ(zaz_test::read_file(*zaz::tee::write_tee_file("123456", "b", cap, 5, 20)), "12345\n\n--- truncated at 5 bytes ---");
  EXPECT_EQ(zaz_test::read_file(*zaz::tee::write_tee_file("x", "c", cap, 0, 20)), "\n\n--- truncated at 0 bytes ---");
  // é occupies bytes 5 and 6, so a cap of 5 falls inside it. The cut moves forward to the end of
  // the character, and 6 bytes are kept.
  EXPECT_EQ(zaz_test::read_file(*zaz::tee::write_tee_file("1234\xC3\xA9z", "d", cap, 5, 20)),
            "1234\xC3\xA9\n\n--- truncated at 5 bytes ---");

  // Retention: the smallest names go; a name beginning with a letter sorts last.
  fs::path ret = d.dir.path() / "ret";
  fs::create_directories(ret);
  // These are 1000000010 to 1000000029, all below the current time, so the new file sorts after
  // them. With notes.log and the new file there are 22 logs against a limit of 20, and the two
  // smallest go.
  for (int i = 0; i < 20; ++i) zaz_test::write_file(ret / ("10000000" + std::to_string(10 + i) + "_x.log"), "x");
  zaz_test::write_file(ret / "notes.log", "n");
  zaz_test::write_file(ret / "keep.txt", "k");
  ASSERT_TRUE(zaz::tee::write_tee_file("new", "n", ret, 100, 20));
  EXPECT_FALSE(fs::exists(ret / "1000000010_x.log"));
  EXPECT_FALSE(fs::exists(ret / "1000000011_x.log"));
  EXPECT_TRUE(fs::exists(ret / "notes.log"));
  EXPECT_TRUE(fs::exists(ret / "keep.txt"));
}

TEST(ZazTee, ConfigAndDirectoryRules) {
  Dirs d;
  fs::create_directories(d.dir.path() / "home");
  fs::path cfg = d.dir.path() / "cfg" / "zaz" / "config.toml";
  zaz_test::write_file(cfg, "[tee]\ndirectory = \"" + (d.dir.path() / "x").string() + "\"\n");
  EXPECT_EQ(zaz::tee::force_tee_path("out", "l"), std::nullopt);  // table without its required keys
  zaz_test::write_file(cfg, "[tee]\nenabled = false\nmode = \"always\"\nmax_files = 3\nmax_file_size = 9\n");
  EXPECT_EQ(zaz::tee::force_tee_path("out", "l"), std::nullopt);
  zaz_test::write_file(cfg, "[tee]\nenabled = true\nmode = \"never\"\nmax_files = 3\nmax_file_size = 9\ndirectory = \"" +
                                (d.dir.path() / "cfgdir").string() + "\"\n");
  // The mode "never" does not stop the forced call, whereas enabled = false above did.
  auto p = zaz::tee::force_tee_path("out", "l");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), d.dir.path() / "cfgdir");
  // The config file still names cfgdir, so this shows that the variable wins over it.
  zaz_test::ScopedEnv env("ZAZ_TEE_DIR", (d.dir.path() / "envdir").c_str());
  EXPECT_EQ(zaz::tee::force_tee_path("out", "l")->parent_path(), d.dir.path() / "envdir");

  // A tee directory right inside an existing folder leaves that folder's mode alone.
  fs::path home = d.dir.path() / "home";
  // Set explicitly because the mode from create_directories depends on the umask.
  fs::permissions(home, fs::perms(0755));
  zaz_test::ScopedEnv env2("ZAZ_TEE_DIR", (home / "tee").c_str());
  ASSERT_TRUE(zaz::tee::force_tee_path("out", "l"));
  EXPECT_EQ(mode_of(home), 0755u);
  EXPECT_EQ(mode_of(home / "tee"), 0700u);
}

// The hint, pasted into bash, reads the file back, for awkward paths inside and outside
// the home directory.
TEST(ZazTee, HintsReadBackInBash) {
  Dirs d;
  fs::path home = d.dir.path() / "home";
  fs::create_directories(home);
  EXPECT_EQ(zaz::tee::display_shell_path(home), "~/");
  EXPECT_EQ(zaz::tee::display_shell_path(home / "a" / "b.log"), "~/a/b.log");
  // A tilde is not expanded inside double quotes, so a path under home that needs quoting is
  // written with $HOME instead.
  EXPECT_EQ(zaz::tee::display_shell_path(home / "a b"), "\"$HOME/a b\"");
  // home2 begins with the same letters as home but is not inside it, so a plain string-prefix
  // comparison would shorten it wrongly.
  EXPECT_EQ(zaz::tee::display_shell_path(d.dir.path() / "home2" / "x"), (d.dir.path() / "home2" / "x").string());
  EXPECT_EQ(zaz::tee::display_shell_path("/tmp/a$b"), "\"/tmp/a\\$b\"");
  EXPECT_EQ(zaz::tee::display_shell_path("/tmp/~%+,:=@^"), "/tmp/~%+,:=@^");

  for (std::string name : {"plain", "with blank", "dollar$HOME", "quote\"d", "single'q", "back`tick`", "all $ \" ` \\ ! *"}) {
    for (bool inside : {true, false}) {
      fs::path dir = (inside ? home : d.dir.path() / "out") / name;
      zaz_test::ScopedEnv env("ZAZ_TEE_DIR", dir.c_str());
      auto hint = zaz::tee::force_tee_hint("content of " + name, "lbl");
      ASSERT_TRUE(hint) << name;
      ASSERT_TRUE(hint->starts_with("[full output: ") && hint->ends_with("]")) << *hint;
      // Drops the 14 characters of "[full output: " and the closing bracket. What remains is
      // already quoted for the shell, so it is appended to cat as it stands.
      std::string shown = hint->substr(14, hint->size() - 15);
      // HOME is passed so that ~ and $HOME in the hint expand to the test's home.
      EXPECT_EQ(zaz_test::bash("cat " + shown, "", {{"HOME", home.string()}}), "content of " + name) << shown;
      auto tail = zaz::tee::force_tee_tail_hint("l1\nl2\nl3", "lbl", 2);
      ASSERT_TRUE(tail);
      ASSERT_TRUE(tail->starts_with("[see remaining: tail -n +2 ")) << *tail;
      // Here the hint holds a complete command, so only the 16 characters of "[see remaining: "
      // and the bracket are removed. tail -n +2 starts at the second line, which leaves l2 and l3.
      std::string cmd = tail->substr(16, tail->size() - 17);
      EXPECT_EQ(zaz_test::bash(cmd, "", {{"HOME", home.string()}}), "l2\nl3") << cmd;
    }
  }
}
