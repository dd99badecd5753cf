// Skill files read into records, the skill manager over a real folder with its state file,
// seeding from a catalogue and the file helpers of installation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "skills/manager.hpp"
#include "skills/setup.hpp"
#include "skills/types.hpp"
#include "skills/util.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using skills::SkillManager;
using skills::types::parse_frontmatter;

// Runs the skills library against real files: tests lay out skill folders, state files and
// catalogues, call the parser or the manager, then compare the returned records and the files left
// on disk. put and slurp work in binary, so CRLF endings and exact JSON text survive the trip. A
// manager holds records in memory, so tests that change files behind its back call reload before
// looking, unless finding the change without one is the point. InstallTest adds a replaceable
// setup runner on top of the same folder layout.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SkillsDirTest : public testing_support::DataDirTest {
 protected:
  fs::path skills() const { return dir() / "config" / "ai" / "skills"; }
  void skill(const std::string& folder, const std::string& md) { put(skills() / folder / "SKILL.md", md); }
};

TEST(SkillFrontmatter, Table) {
  // 400 characters exceed the 300 kept from a block description, while the same text on the
  // description line itself comes back whole.
  const std::string long_line(400, 'x');
  // The opening fence has to be the very first bytes: a byte order mark or a blank line before it
  // gives an empty record, and so does a missing closing fence. env is lowercased with its
  // trailing comment kept, and a quoted "true" does not set interactive. In a folded description
  // the line "key: value" is passed over and only the first prose line is taken.
  struct Case {
    std::string text, name, description, env;
    bool interactive;
  } cases[] = {
      {"---\nname: \"weather\"\ndescription: 'Shows it'\n---\nBody", "weather", "Shows it", "", false},
      {"---\nname: a\ndescription: >-\n  key: value\n  First prose.\n  Second prose.\n---\n", "a", "First prose.", "",
       false},
      {"---\r\nname: crlf\r\ndescription: d\r\nenv: PYTHON\r\n---\r\nx", "crlf", "d", "python", false},
      {"\xEF\xBB\xBF---\nname: bom\n---\n", "", "", "", false},
      {"\n---\nname: blank\n---\n", "", "", "", false},
      {"---\nname: open\nno close", "", "", "", false},
      {"---\nname: one\nname: two\n---\n", "two", "", "", false},
      {"---\ninteractive: \"true\"\n---\n", "", "", "", false},
      {"---\ninteractive: true\n---\n", "", "", "", true},
      {"---\ndescription: |\n" + long_line + "\n---\n", "", std::string(300, 'x'), "", false},
      {"---\ndescription: " + long_line + "\n---\n", "", long_line, "", false},
      {"---\n  env: Node # comment\n---\n", "", "", "node # comment", false},
  };
  for (const auto& c : cases) {
    auto fm = parse_frontmatter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
    EXPECT_EQ(fm.env, c.env) << c.text;
    EXPECT_EQ(fm.interactive, c.interactive) << c.text;
  }
  // A repeated version keeps its first value, whereas the repeated name in the table ends up with
  // its last.
  EXPECT_EQ(skills::types::frontmatter_version("---\nversion: '1.0'\nversion: 2\n---\n"), "1.0");
  // Line breaks after the closing fence are dropped too, so the body starts at its first text.
  // Without a closing fence the text comes back untouched.
  EXPECT_EQ(skills::types::strip_frontmatter("---\nname: a\n---\r\n\n\nBody\n"), "Body\n");
  EXPECT_EQ(skills::types::strip_frontmatter("---\nname: open"), "---\nname: open");
  EXPECT_EQ(skills::types::strip_frontmatter(""), "");
  // A longer key that merely begins with the wanted one must not match, or "names: x" would be
  // read as a name.
  EXPECT_FALSE(skills::types::strip_key("names: x", "name"));
}

TEST_F(SkillsDirTest, ParseSkillAndDetectEnv) {
  skill("weather", "Tells the weather.");
  auto w = skills::types::parse_skill(skills() / "weather");
  // Without frontmatter the folder name serves as the skill's name and a stock description is
  // filled in; a folder that does not exist gives no record at all.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name, "weather");
  EXPECT_EQ(w->description, "Custom skill");
  EXPECT_EQ(w->env, "none");
  EXPECT_FALSE(w->interactive);
  EXPECT_FALSE(skills::types::parse_skill(skills() / "missing"));

  // CRLF and LF give the same record; a server file forces interactive; a setup value with
  // a comment names no file.
  put(skills() / "srv" / "server.py", "");
  skill("srv", "---\r\nname: srv\r\nserver: server.py\r\ninteractive: false\r\nsetup: setup.md # c\r\n---\r\nB");
  put(skills() / "setup.md", "");
  auto s = skills::types::parse_skill(skills() / "srv");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->interactive);
  EXPECT_EQ(s->server_entry, skills() / "srv" / "server.py");
  EXPECT_FALSE(s->setup_md);

  // detect_env: the first rule that holds.
  struct Env {
    // These files are created empty, so their presence alone decides. Text that speaks of Python
    // outranks package.json: the same file gives python beside "uses python here" and node beside
    // "plain". requirements.txt outranks package.json as well.
    std::vector<std::string> files;
    std::string md, want;
  } envs[] = {{{"package.json"}, "uses python here", "python"},
              {{"package.json"}, "plain", "node"},
              {{"requirements.txt", "package.json"}, "plain", "python"},
              {{"pyproject.toml"}, "plain", "python"},
              {{}, "run pip install x", "python"},
              {{}, "plain", "none"}};
  int i = 0;
  for (const auto& e : envs) {
    // A folder per row, env0 to env5, keeps the files of one row from deciding the next.
    fs::path d = dir() / ("env" + std::to_string(i++));
    put(d / "SKILL.md", e.md);
    for (const auto& f : e.files) put(d / f, "");
    EXPECT_EQ(skills::util::detect_env(d), e.want) << e.md;
  }
}

TEST_F(SkillsDirTest, ToJsonGolden) {
  skill("g", "---\nname: g\ndescription: d\nenv: node\nversion: 3\n---\n");
  put(skills() / "g" / "config.json", "{}");
  put(skills() / "g" / "config.values.json", "[1]");
  auto s = skills::types::parse_skill(skills() / "g");
  ASSERT_TRUE(s);
  s->state.status = "installed";
  s->state.port = 4100;
  const std::string d = (skills() / "g").string();
  // The whole string is compared, so key order and the nulls for absent values are part of the
  // contract. server_url follows from the port alone: 4100 gives an address although
  // server_running is false.
  EXPECT_EQ(core::json::dump_compact(s->to_json()),
            "{\"name\":\"g\",\"description\":\"d\",\"env\":\"node\",\"version\":\"3\",\"interactive\":false,"
            "\"has_server\":false,\"server_entry\":null,\"status\":\"installed\",\"error\":null,\"port\":4100,"
            "\"server_url\":\"http://127.0.0.1:4100\",\"server_running\":false,\"builtin_endpoints\":[],"
            "\"setup_done\":false,\"has_config\":true,\"has_adapter\":false,\"adapter_interfaces\":[],"
            "\"updated_at\":\"\",\"dir\":\"" + d + "\"}");
  // Values need not be an object, as this array shows. They are read from disk at each call, so
  // the broken text written next shows through the same record and reads as an empty object
  // instead of an error.
  EXPECT_EQ(s->config_values(), Json::parse("[1]"));
  put(skills() / "g" / "config.values.json", "{bad");
  EXPECT_EQ(s->config_values(), Json::object());
}

TEST_F(SkillsDirTest, ManagerDiscoveryStateAndOverview) {
  auto m = SkillManager::create(dir());
  EXPECT_TRUE(m->list_json().empty());
  EXPECT_EQ(m->skill_overview_text(), "\n=== INSTALLED SKILLS ===\n");

  skill("a1", "---\nname: same\ndescription: first\n---\n");
  skill("a2", "---\nname: same\ndescription: second\n---\n");
  skill(".hidden", "---\nname: hidden\n---\n");
  fs::create_directories(skills() / "notaskill" / "SKILL.md");
  m->reload();
  auto names = m->list_json();
  // Four folders give two entries: a1 and a2 share one name and collapse into a single record, and
  // notaskill drops out because its SKILL.md is a directory. A leading dot does not hide a folder.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["name"], "hidden");
  EXPECT_EQ(names[1]["name"], "same");
  EXPECT_EQ(names[0]["status"], "discovered");

  // State-file cases: missing keys default; empty status reads "discovered"; an entry
  // without "status" makes the whole file count as empty.
  put(skills() / "state.json", R"({"same":{"status":"installed","port":7},"hidden":{"status":""}})");
  m->reload();
  EXPECT_EQ(m->get("same")->state.status, "installed");
  EXPECT_EQ(m->get("same")->state.port, 7);
  EXPECT_EQ(m->get("hidden")->state.status, "discovered");
  put(skills() / "state.json", R"({"same":{"port":7}})");
  m->reload();
  EXPECT_EQ(m->get("same")->state.status, "discovered");
  EXPECT_EQ(m->get("same")->state.port, 0);

  // An update of an unknown name still rewrites the file; entries of vanished skills go.
  put(skills() / "state.json", R"({"gone":{"status":"installed"}})");
  m->set_status("nobody", "x", std::nullopt);
  auto saved = Json::parse(slurp(skills() / "state.json"));
  EXPECT_FALSE(saved.contains("gone"));
  EXPECT_EQ(core::json::dump_compact(saved["same"]),
            R"({"status":"discovered","error":null,"port":0,"setup_done":false,"updated_at":""})");

  m->mark_installed("same");
  m->set_server("same", 0, 42u);
  for (int i = 0; i < 301; ++i) m->push_setup_log("same", "line " + std::to_string(i));
  // The saved entry checked above has no key for the process id or the log. A reload that rebuilt
  // records from the files alone would lose both, and with the id the link to a running server.
  m->reload();
  auto same = m->get("same");
  EXPECT_EQ(same->state.status, "installed");
  EXPECT_TRUE(same->state.setup_done);
  EXPECT_EQ(same->server_pid, 42u);
  ASSERT_EQ(same->setup_log.size(), 300u);
  EXPECT_EQ(same->setup_log.front(), "line 1");

  // get finds a folder created after the last reload.
  skill("late", "---\nname: late\n---\n");
  EXPECT_TRUE(m->get("late"));
  EXPECT_FALSE(m->get("never"));
}

TEST_F(SkillsDirTest, OverviewCutsAndCounts) {
  for (int i = 0; i < 20; ++i) {
    char n[8];
    // Zero padding makes text order equal number order, so s19 is the last of the twenty.
    std::snprintf(n, sizeof n, "s%02d", i);
    skill(n, "---\nname: " + std::string(n) + "\ndescription: d" + std::string(n) + "\n---\n");
  }
  // One character over the limit of 200, so the description is cut and gets "...". The capital U
  // sorts before the lowercase s in byte order, which puts this skill first.
  skill("Upper", "---\nname: Upper\ndescription: " + std::string(201, 'y') + "\n---\n");
  auto m = SkillManager::create(dir());
  const std::string text = m->skill_overview_text();
  // Two equal positions mean the full text starts where the entry starts. Both searches would also
  // agree if neither found anything, so the next check rules that out.
  EXPECT_EQ(text.find("\n- Upper: " + std::string(200, 'y') + "...\n- s00: ds00"), text.find("\n- Upper"));
  EXPECT_NE(text.find("\n- Upper: "), std::string::npos);
  // 21 skills exist and 20 are listed, so exactly one, s19, is left for the closing count.
  EXPECT_TRUE(text.ends_with("\n- +1 more skills")) << text;
  EXPECT_EQ(text.find("s19"), std::string::npos);
}

TEST(SkillFolders, CompanySubdirs) {
  EXPECT_EQ(skills::skills_subdir_for("default"), "config/ai/skills");
  EXPECT_EQ(skills::skills_subdir_for("  default "), "config/ai/skills");
  EXPECT_EQ(skills::skills_subdir_for(""), "config/ai/skills");
  // The comparison with "default" is case-sensitive, although surrounding spaces are trimmed
  // first. Any other name becomes a suffix with unsuitable characters removed, as in "Acme Co" to
  // AcmeCo.
  EXPECT_EQ(skills::skills_subdir_for("Default"), "config/ai/skills-Default");
  EXPECT_EQ(skills::skills_subdir_for("Acme Co"), "config/ai/skills-AcmeCo");
  // When no character survives, the suffix falls back to "default", which is still a different
  // folder from the plain config/ai/skills.
  EXPECT_EQ(skills::skills_subdir_for("???"), "config/ai/skills-default");
}

// A writer killed at random points never leaves a state file that does not parse.
TEST_F(SkillsDirTest, KilledWriterNeverTearsTheStateFile) {
  for (int i = 0; i < 40; ++i) skill("k" + std::to_string(i), "---\nname: k" + std::to_string(i) + "\n---\n");
  {
    // This first save puts a complete file in place. Without it, a child killed before its first
    // write would leave nothing to parse in round 0.
    auto m = SkillManager::create(dir());
    m->set_status("k0", "installed", std::nullopt);
  }
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto m = SkillManager::create(dir());
      // The loop has no exit, so the child never returns into the test framework and ends only by
      // the signal. With 500 characters of error for each of 40 skills the file grows to some 20
      // KB, which gives each write more time to be interrupted.
      for (int i = 0;; ++i) m->set_status("k" + std::to_string(i % 40), "error", std::string(500, 'e'));
    }
    // The delay grows from 5 to 24 ms over the rounds, moving the kill to different points of the
    // child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure no writer is left before the file is read.
    waitpid(pid, nullptr, 0);
    auto parsed = core::json::parse_strict(slurp(skills() / "state.json"));
    ASSERT_TRUE(parsed.ok()) << "round " << round;
    // Parsing alone would accept a valid but shortened file; the count shows that every skill is
    // still in it.
    EXPECT_EQ(parsed->size(), 40u);
  }
}

TEST(SkillDependencies, Table) {
  // Names count only inside fences under a level-two heading spelled with its space, and the next
  // heading ends the section. Quotes and commas are stripped. Several fences add up without
  // duplicates in first-seen order: "a b" then "b c" gives a, b, c.
  struct Case {
    std::string md;
    std::vector<std::string> want;
  } cases[] = {
      {"## Dependencies\n```\npip install requests pyyaml\n```\n", {"requests", "pyyaml"}},
      {"## Dependencies\n```\npython -m pip install a\n```\n", {"python", "-m", "a"}},
      {"## Dependencies\n```\npip3 'pyyaml>=6', \"x\"\n```\n", {"3", "pyyaml>=6", "x"}},
      {"## Dependencies\nrequests\n", {}},
      {"### Dependencies\n```\na\n```\n", {}},
      {"##Dependencies\n```\na\n```\n", {}},
      {"## Dependencies\n```\na\n```\n## Other\n```\nb\n```\n", {"a"}},
      {"  ## Dependencies  \r\n```\r\na b\r\n```\r\n```\r\nb c\r\n```\r\n", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(skills::util::extract_dependencies(c.md), c.want) << c.md;
}

TEST(SkillDependencies, SetupDocuments) {
  // The extracted names go into a single pip command. With none found, the second form sends the
  // reader to SKILL.md for the runtime instead.
  EXPECT_EQ(skills::util::setup_md_text("## Dependencies\n```\npip install a b\n```\n"),
            "# Environment setup\n\nProvision an isolated Python environment for this skill inside this directory.\n"
            "Steps:\n1. `python3 -m venv env/.venv`\n2. `env/.venv/bin/pip install --quiet a b`\n"
            "3. Verify the installed modules import cleanly with env/.venv/bin/python.\n"
            "4. Finish with `final_answer(\"env ready\")`.");
  EXPECT_EQ(skills::util::setup_md_text("nothing"),
            "# Environment setup\n\nNo Python/Node dependencies were detected in SKILL.md.\n"
            "Create the isolated environment for this skill inside this directory:\n"
            "1. `python3 -m venv env/.venv`\n2. Read SKILL.md and install any runtime the skill needs into the venv.\n"
            "3. Finish with `final_answer(\"env ready\")`.");
}

TEST_F(SkillsDirTest, SeedingCopiesOnlyWhatIsMissing) {
  const fs::path cat = dir() / "catalogue";
  put(cat / "fresh" / "SKILL.md", "---\nname: fresh\n---\n## Dependencies\n```\npip install rich\n```\n");
  put(cat / "fresh" / "setup.md", "shipped");
  // A directory named exactly env is left out at every depth, here at the top and under lib. Names
  // that only begin with env, such as env.txt and env2, are copied.
  put(cat / "fresh" / "env" / "x", "venv");
  put(cat / "fresh" / "lib" / "env" / "y", "deep");
  put(cat / "fresh" / "lib" / "env.txt", "file");
  put(cat / "fresh" / "env2", "a file named env2");
  put(cat / "kept" / "SKILL.md", "catalogue copy");
  put(cat / "empty-target" / "SKILL.md", "---\nname: empty-target\n---\n");
  put(cat / "plain.txt", "");
  skill("kept", "user's own");
  fs::create_directories(skills() / "empty-target");
  setenv("TOLVANE_PLUMETH_SKILLS", cat.c_str(), 1);
  auto other = SkillManager::new_with_dir(dir() / "config" / "ai" / "skills-acme");
  // A manager on a folder with a company suffix takes nothing from the catalogue, even while the
  // variable points to it.
  EXPECT_EQ(other->seed_plumeth(dir()), 0u);
  auto m = SkillManager::create(dir());
  // The two are fresh and empty-target, whose folder existed but held nothing. kept already has
  // its own SKILL.md, and plain.txt is not a folder.
  EXPECT_EQ(m->seed_plumeth(dir()), 2u);
  unsetenv("TOLVANE_PLUMETH_SKILLS");
  EXPECT_EQ(slurp(skills() / "kept" / "SKILL.md"), "user's own");
  EXPECT_FALSE(fs::exists(skills() / "fresh" / "env"));
  EXPECT_FALSE(fs::exists(skills() / "fresh" / "lib" / "env"));
  EXPECT_TRUE(fs::exists(skills() / "fresh" / "lib" / "env.txt"));
  EXPECT_TRUE(fs::exists(skills() / "fresh" / "env2"));
  EXPECT_FALSE(fs::exists(skills() / "plain.txt"));
  // The setup.md is generated from the dependencies in SKILL.md and replaces the "shipped" text of
  // the catalogue.
  EXPECT_NE(slurp(skills() / "fresh" / "setup.md").find("--quiet rich`"), std::string::npos);
  EXPECT_EQ(m->get("fresh")->state.status, "discovered");
  EXPECT_TRUE(m->get("empty-target"));
}

class InstallTest : public SkillsDirTest {
 protected:
  void TearDown() override {
    // The runner outlives a single test, and the one set below captures locals by reference. Left
    // in place, a later install would call it after those locals are gone.
    skills::setup::set_runner(nullptr);
    SkillsDirTest::TearDown();
  }
};

TEST_F(InstallTest, OneSetupAtATimeAndAStaleInstallingIsNoBar) {
  skill("tool", "---\nname: tool\n---\n");
  // An "installing" left by an earlier process does not refuse a new install.
  put(skills() / "state.json", R"({"tool":{"status":"installing"}})");
  auto m = SkillManager::create(dir());
  EXPECT_EQ(m->install(nullptr, "nope", {}).error().message, "Skill 'nope' not found");

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  skills::setup::set_runner([&](auto, std::shared_ptr<SkillManager> mgr, const std::string& n, const auto&) {
    std::unique_lock l(mu);
    ++runs;
    cv.wait(l, [&] { return release; });
    mgr->mark_installed(n);
  });
  std::vector<core::Status> results(2);
  std::thread a([&] { results[0] = m->install(nullptr, "tool", {}); });
  std::thread b([&] { results[1] = m->install(nullptr, "tool", {}); });
  // Both joins return although the runner is still blocked, because install only starts the setup
  // and does not wait for it.
  a.join();
  b.join();
  // Exactly one call may succeed, but which thread wins is open, so the refused result is picked
  // afterwards.
  EXPECT_NE(results[0].ok(), results[1].ok());
  const auto& refused = results[0].ok() ? results[1] : results[0];
  EXPECT_EQ(refused.error().message, "Skill 'tool' is already being installed");
  EXPECT_EQ(m->get("tool")->state.status, "installing");
  {
    // release changes under the mutex the runner waits with, so the wake-up cannot slip between
    // its check and its sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  // Polls every 10 ms for up to 5 seconds, stretched by kTimeScale, and goes on to the checks even
  // if the setup has not ended.
  for (int i = 0; i < 500 * testing_support::kTimeScale && m->setup_running("tool"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m->get("tool")->state.status, "installed");
  EXPECT_EQ(runs, 1);

  // Without a setup agent the background setup records why it could not run.
  skills::setup::set_runner(nullptr);
  // An installed skill may be installed again. The call itself succeeds, and the failure shows
  // only later in the skill's state.
  ASSERT_TRUE(m->install(nullptr, "tool", {}).ok());
  for (int i = 0; i < 500 * testing_support::kTimeScale && m->setup_running("tool"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m->get("tool")->state.status, "error");
  EXPECT_EQ(m->get("tool")->state.error, "Skill setup is not available in this build.");
}

}  // namespace
