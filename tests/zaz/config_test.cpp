/*
 * Checks where the zaz configuration file is looked for, which TOML texts load, and how the
 * command rewriter uses the hook lists. Scoped environment variables point the lookup at a
 * temporary folder, so a developer's own settings play no part. A missing file gives the defaults,
 * while a file that exists but cannot be read or parsed is an error. The rewrite test replaces the
 * file between calls in one process to show that nothing is kept from an earlier read.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "zaz/config.hpp"
#include "zaz/entry.hpp"

using zaz::conf::Config;
namespace fs = std::filesystem;

namespace {
struct ConfigHome {
  // Declared before xdg because xdg's initializer uses its path; members are destroyed in reverse,
  // so the variable's guard goes before the folder does.
  core::TempDir dir = std::move(*core::TempDir::create("zazcfg"));
  zaz_test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().c_str()};
  fs::path file() const { return dir.path() / "zaz" / "config.toml"; }
  void write(const std::string& text) const { zaz_test::write_file(file(), text); }
};
}  // namespace

TEST(ZazConfig, LoadsOrFails) {
  ConfigHome home;
  auto loaded = Config::load();  // no file
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->limits.passthrough_max_chars, 2000u);
  EXPECT_TRUE(loaded->tee.enabled);
  EXPECT_EQ(loaded->tee.max_files, 20u);
  EXPECT_EQ(loaded->filters.ignore_dirs.size(), 6u);
  EXPECT_EQ(loaded->filters.ignore_files, (std::vector<std::string>{"*.lock", "*.min.js", "*.min.css"}));

  // A section may be absent, but one that is present needs its required keys: [limits] with one
  // key fails, with all five it passes, even beside an unknown one. history_days must fit 32
  // unsigned bits, so -1 and 4294967296 (2^32) fail. A repeated key is an error in TOML itself.
  struct Case { std::string text; bool ok; };
  std::vector<Case> cases = {
      {"", true},
      {"# only a comment\n", true},
      {"[hooks]\nexclude_commands = [\"git\"]\n", true},
      {"[limits]\ngrep_max_results = 5\n", false},
      {"[display]\ncolors = true\nemoji = false\n", false},
      {"[tracking]\nenabled = true\nhistory_days = 30\n", true},
      {"[telemetry]\nenabled = true\n", true},
      {"[extra]\nx = 1\n[limits]\ngrep_max_results = 1\ngrep_max_per_file = 2\nstatus_max_files = 3\n"
       "status_max_untracked = 4\npassthrough_max_chars = 5\nunknown = \"x\"\n", true},
      {"[tracking]\nenabled = true\nhistory_days = -1\n", false},
      {"[tracking]\nenabled = true\nhistory_days = 4294967296\n", false},
      {"[telemetry]\nenabled = false\nconsent_date = 2024-01-01\n", false},
      {"hooks = \"x\"\n", false},
      {"display = { colors = false, emoji = true, max_width = 80 }\n", true},
      {"[filters.make]\nmatch_command = \"^make\"\n", false},
      {"[filters]\nignore_dirs = []\nignore_files = [\"*.x\"]\n", true},
      {"[filters]\nignore_dirs = [1]\nignore_files = []\n", false},
      {"[tee]\ndirectory = \"/tmp/x\"\n", false},
      {"[tee]\nenabled = true\nmode = \"sometimes\"\nmax_files = 1\nmax_file_size = 1\n", false},
      {"[tee]\nenabled = true\nmode = \"never\"\nmax_files = 1\nmax_file_size = 1\n", true},
      {"[tee]\nenabled = true\nenabled = false\n", false},
      {"not toml at all =", false},
  };
  for (const auto& c : cases) {
    home.write(c.text);
    EXPECT_EQ(Config::load().ok(), c.ok) << c.text;
  }

  // The loads below check what a partial file leaves behind: lists that are not named stay empty,
  // and absent sections keep their defaults.
  home.write("[hooks]\nexclude_commands = [\"git\"]\n");
  auto h = Config::load();
  EXPECT_EQ(h->hooks.exclude_commands, (std::vector<std::string>{"git"}));
  EXPECT_TRUE(h->hooks.transparent_prefixes.empty());
  EXPECT_EQ(h->display.max_width, 120u);
  home.write("[telemetry]\nenabled = true\n");
  EXPECT_FALSE(Config::load()->telemetry.consent_given.has_value());
  home.write("display = { colors = false, emoji = true, max_width = 80 }\n");
  EXPECT_EQ(Config::load()->display.max_width, 80u);
  // An explicit empty list replaces the six default folders; it does not fall back to them.
  home.write("[filters]\nignore_dirs = []\nignore_files = [\"*.x\"]\n");
  EXPECT_TRUE(Config::load()->filters.ignore_dirs.empty());
  home.write("[tracking]\nenabled = true\nhistory_days = 30\n");
  EXPECT_FALSE(Config::load()->tracking.database_path.has_value());

  // Unreadable: a folder in the file's place, or bytes that are not UTF-8.
  fs::remove(home.file());
  fs::create_directories(home.file());
  EXPECT_FALSE(Config::load().ok());
  fs::remove(home.file());
  home.write("[hooks]\nexclude_commands = [\"\xff\"]\n");
  EXPECT_FALSE(Config::load().ok());
  fs::remove(home.file());
  // Opening a dangling link reports a missing file, so this loads the defaults, unlike the folder
  // and the bad bytes above.
  fs::create_symlink(home.dir.path() / "missing.toml", home.file());
  EXPECT_TRUE(Config::load().ok());
}

TEST(ZazConfig, PathRules) {
  auto tmp = core::TempDir::create("zazpath");
  {
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under HOME.
    zaz_test::ScopedEnv x("XDG_CONFIG_HOME", "relative/dir");
    zaz_test::ScopedEnv h("HOME", tmp->path().c_str());
    EXPECT_EQ(zaz::conf::get_config_path(), tmp->path() / ".config" / "zaz" / "config.toml");
  }
  {
    zaz_test::ScopedEnv x("XDG_CONFIG_HOME", tmp->path().c_str());
    EXPECT_EQ(zaz::conf::get_config_path(), tmp->path() / "zaz" / "config.toml");
  }
}

// The rewriter takes its two lists from the file on every call, and goes on without them
// when the file is broken.
TEST(ZazConfig, RewriteReadsTheListsEachCall) {
  ConfigHome home;
  EXPECT_EQ(zaz::engine::rewrite("time cargo build"), std::nullopt);
  home.write("[hooks]\ntransparent_prefixes = [\"time\"]\nexclude_commands = [\"git\"]\n");
  EXPECT_EQ(zaz::engine::rewrite("time cargo build"), "time zaz cargo build");
  EXPECT_EQ(zaz::engine::rewrite("git status"), std::nullopt);
  // The incomplete [limits] section fails the whole load, so the valid [hooks] lists are lost too:
  // "time" is no longer looked through, and git is no longer excluded.
  home.write("[hooks]\ntransparent_prefixes = [\"time\"]\n[limits]\ngrep_max_results = 1\n");
  EXPECT_EQ(zaz::engine::rewrite("time cargo build"), std::nullopt);
  EXPECT_EQ(zaz::engine::rewrite("git status"), "zaz git status");
}
