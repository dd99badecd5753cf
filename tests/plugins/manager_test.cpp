// The plugin manager over a temporary data folder: seeding of bundled plugins and their
// connectors, the registry and its aliases, the state file, list records, enable, stop, setup
// with real bash scripts, uninstall and shutdown with real child processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/process.hpp"
#include "plugins/helpers.hpp"
#include "plugins/manager.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using core::json::Json;
using plugins::manager::PluginManager;
using testing_support::kTimeScale;
using testing_support::matches_golden;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// Builds plugin managers over a bundled folder and a data folder below dir(), both named to the
// code under test through environment variables. A test writes its manifests first and then calls
// make(), because seeding and loading happen while the manager is created; folders written
// afterwards are picked up with reload(). Results are checked on two sides, in memory through
// get() and list_json() and on disk through state_file() and read_file(). sleeper() puts a real
// process into an entry's child slot, standing for a plugin process that is running.
class PluginRegistry : public testing_support::DataDirTest {
 protected:
  fs::path data() { return dir() / "data-dir"; }
  fs::path bundled() { return dir() / "bundled"; }
  fs::path installed(const std::string& folder) { return data() / "config" / "plugins" / folder; }

  // The base runs first because the paths below are built from dir(). The working directory and
  // the variables belong to the whole process; the empty cwd folder keeps relative lookups from
  // finding anything.
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories(dir() / "cwd");
    fs::create_directories(bundled());
    old_cwd_ = fs::current_path();
    fs::current_path(dir() / "cwd");
    ::setenv("TOLVANE_PLUGINS_DIR", bundled().c_str(), 1);
    ::setenv("TOLVANE_DATA_DIR", data().c_str(), 1);
  }
  // Undoes SetUp in reverse: the process leaves the folder below dir() before the base gets its
  // turn.
  void TearDown() override {
    fs::current_path(old_cwd_);
    ::unsetenv("TOLVANE_PLUGINS_DIR");
    DataDirTest::TearDown();
  }

  // A plugin folder with a manifest.
  static void plugin(const fs::path& folder, const std::string& name, const std::string& extra = "") {
    // extra is pasted in unescaped after the name, so it must start with a comma:
    // ,"version":"1.2.0" gives {"name":"older","version":"1.2.0"}.
    write_file(folder / ".claude-plugin" / "plugin.json", "{\"name\":\"" + name + "\"" + extra + "}");
  }
  // Each call makes a new manager over the same folders, so a second call acts as a restart that
  // sees what the first left on disk.
  std::shared_ptr<PluginManager> make() { return PluginManager::create(data()); }
  // An unreadable file is recorded as a test failure and gives a null value, so the caller can
  // carry on.
  Json state_file() {
    auto v = core::json::parse_strict(read_file(data() / "data" / "plugins.json"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : Json();
  }
  // The process is started outside the lock and only stored under child_mu. The reference points
  // into the entry and holds only while the slot keeps this child, so callers copy the pid at
  // once.
  core::process::Child& sleeper(plugins::PluginEntry& e) {
    core::process::Options o;
    o.argv = {"sleep", "30"};
    auto c = core::process::spawn(o);
    EXPECT_TRUE(c.ok());
    std::lock_guard g(e.child_mu);
    e.child = std::move(*c);
    return *e.child;
  }

 private:
  fs::path old_cwd_;
};

TEST_F(PluginRegistry, EmptyStartCreatesThePluginsFolderAndListsNothing) {
  auto m = make();
  EXPECT_TRUE(fs::is_directory(data() / "config" / "plugins"));
  EXPECT_EQ(m->list_json().dump(), R"({"plugins":[]})");
  EXPECT_FALSE(fs::exists(data() / "data" / "plugins.json"));  // a start writes no state
  EXPECT_EQ(plugins::global_manager(), m);
  // The newest manager becomes the global one even while the first is still held here.
  auto second = make();
  EXPECT_EQ(plugins::global_manager(), second);
}

TEST_F(PluginRegistry, SeedingCopiesNewAndNewerBundledPluginsOnly) {
  // Versions compare by number, part by part: 1.10.0 is above 1.2.0, although it sorts below it as
  // text. The installed older stays as it is, and the installed newer is upgraded.
  plugin(bundled() / "older", "older", R"(,"version":"1.2.0")");
  write_file(bundled() / "older" / "new-file", "x");
  plugin(installed("older"), "older", R"(,"version":"1.10.0")");
  plugin(bundled() / "newer", "newer", R"(,"version":"1.10.0")");
  write_file(bundled() / "newer" / "plugin.toml", "dropped");
  write_file(bundled() / "newer" / "node_modules" / "dep.js", "never copied");
  plugin(installed("newer"), "newer", R"(,"version":"1.2.0")");
  // Only the installed folder has this file, so its survival shows that an upgrade copies over the
  // folder and does not replace it.
  write_file(installed("newer") / "setup.log", "kept");
  write_file(bundled() / "fresh" / "tools.json", "[]");
  plugin(bundled() / "fresh", "fresh");
  // Without a manifest the target does not count as installed, so the bundled plugin is seeded
  // into it.
  write_file(installed("fresh") / "leftover.txt", "a folder without manifest");
  fs::create_directories(bundled() / "not-a-plugin");

  // The seeding lines are printed during creation, so the capture has to enclose make().
  testing::internal::CaptureStdout();
  auto m = make();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(installed("older") / "new-file"));
  EXPECT_EQ(m->get("older")->manifest.version, "1.10.0");
  EXPECT_EQ(m->get("newer")->manifest.version, "1.10.0");
  EXPECT_EQ(read_file(installed("newer") / "setup.log"), "kept");
  EXPECT_FALSE(fs::exists(installed("newer") / "plugin.toml"));
  EXPECT_FALSE(fs::exists(installed("newer") / "node_modules"));
  EXPECT_TRUE(fs::exists(installed("fresh") / "tools.json"));
  EXPECT_FALSE(fs::exists(installed("not-a-plugin")));
  EXPECT_NE(out.find("[plugins] seeded bundled plugin 'newer'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[plugins] seeded bundled plugin 'fresh'\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("'older'"), std::string::npos) << out;
}

TEST_F(PluginRegistry, StalePluginIsRemovedWhenItsSuccessorIsBundled) {
  // Both conditions hold here: the old plugin is installed and its successor is in the bundle.
  plugin(installed("mobile"), "mobile");
  plugin(bundled() / "vodirerad-azider", "vodirerad-azider");
  testing::internal::CaptureStdout();
  auto m = make();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(installed("mobile")));
  EXPECT_EQ(m->get("mobile"), nullptr);
  EXPECT_NE(out.find("[plugins] removed stale plugin 'mobile' (renamed to 'vodirerad-azider')\n"), std::string::npos);
  // A folder named mobile holding another plugin stays.
  plugin(installed("mobile"), "something-else");
  // Only the effect on disk matters, so the manager is dropped. The successor is still bundled,
  // which leaves the manifest name as the one thing that spares the folder.
  make();
  EXPECT_TRUE(fs::exists(installed("mobile")));
}

TEST_F(PluginRegistry, ContestedAliasStaysWithTheFirstNameAndIsRecorded) {
  // Both spellings of the key are read, and " crm/ " and "/crm" clash because they are compared in
  // one normal form, /crm. The blank alias of the third plugin claims nothing and is kept as
  // written.
  plugin(installed("zeta"), "b-plugin", R"(,"tolvane":{"apiAlias":" crm/ "})");
  plugin(installed("alpha"), "a-plugin", R"(,"tolvane":{"api_alias":"/crm"})");
  plugin(installed("gamma"), "c-plugin", R"(,"tolvane":{"api_alias":"  "})");
  testing::internal::CaptureStderr();
  auto m = make();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m->get("a-plugin")->manifest.api_alias, "/crm");
  EXPECT_EQ(m->get("b-plugin")->manifest.api_alias, "");
  EXPECT_EQ(m->get("c-plugin")->manifest.api_alias, "  ");
  EXPECT_NE(err.find("[plugins] 'b-plugin': api_alias '/crm' is already claimed by 'a-plugin' — alias dropped (edit "
                     ".claude-plugin/plugin.json tolvane.apiAlias to pick a unique one)\n"),
            std::string::npos)
      << err;
  // The conflict is also written to the log file in the data folder, with advice on how to repair
  // the manifest.
  EXPECT_NE(read_file(data() / "backend-error.log")
                .find("Plugin 'b-plugin': api_alias '/crm' conflicts with plugin 'a-plugin' — the alias was dropped. "
                      "Fix the plugin's .claude-plugin/plugin.json (unique tolvane.apiAlias) and reinstall it.\n"),
            std::string::npos);
  auto list = m->list_json()["plugins"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "a-plugin");
  // The record shows the alias after the conflict was settled, not the text in the manifest.
  EXPECT_EQ(list[1]["api_alias"], "");
}

TEST_F(PluginRegistry, ListRecordGolden) {
  plugin(installed("crm"), "crm",
         R"(,"version":"1.0.0","description":"Customers","icon":"users","tolvane":{"title":"CRM","runtime":)"
         R"({"type":"node","entry":"main.js"},"apiAlias":"crm","ui":{"route":"/crm","labelKey":"nav.crm"}})");
  write_file(installed("crm") / "tools.json", R"([{"name":"crm_find"},{"name":"crm_add","sensitive":true}])");
  write_file(installed("crm") / "nodes.json", R"([{"kind":"crm.lookup","outputs":["found","missing"]}])");
  write_file(installed("crm") / "connectors" / "crm-chat" / "connector.toml", "name = \"crm-chat\"\n");
  write_file(installed("crm") / "skills" / "a.md", "");
  // A manifest with nothing but a name brings the default values of a list record into the same
  // golden file.
  plugin(installed("bare"), "bare");
  auto m = make();
  m->get("crm")->state.port = 4321;  // recorded, but no child runs any more
  EXPECT_TRUE(matches_golden("list.json", core::json::dump_pretty(m->list_json())));
}

TEST_F(PluginRegistry, StateFileReadingAndWriting) {
  plugin(installed("a"), "a");
  plugin(installed("b"), "b");
  auto write_state = [&](const std::string& text) { write_file(data() / "data" / "plugins.json", text); };
  struct Case {
    const char* text;
    // The state expected for plugin a, in the order port, pid, setup_done, enabled, last_error. An
    // empty {} is the default state, which is also what a rejected file gives.
    plugins::PersistedState a;
  } cases[] = {
      {R"({"a":{"enabled":false}})", {0, std::nullopt, false, false, ""}},
      {R"({"a":{"port":7,"pid":null,"setup_done":true,"last_error":"x"},"c":{}})", {7, std::nullopt, true, true, "x"}},
      {R"({"a":[9,12,true]})", {9, 12u, true, true, ""}},
      {R"({"a":{"port":1},"a":{"port":2}})", {2, std::nullopt, false, true, ""}},
      {R"({"a":{"port":65536}})", {}},
      {R"({"a":{"port":-1}})", {}},
      {R"({"a":{"port":1.5}})", {}},
      {R"({"a":{"pid":4294967296}})", {}},
      {R"({"a":{"enabled":false},"b":{"last_error":null}})", {}},
      {R"({"a":{"enabled":1}})", {}},
      {R"({"a":{"port":1,"port":1}})", {}},
      {R"({"a":{"enabled":false}} trailing)", {}},
      {R"([])", {}},
      {"", {}},
  };
  // The file is read when a manager is created, so each case needs a new one. A record may be an
  // object or an array by position: [9,12,true] sets port, pid and setup_done. A repeated plugin
  // name keeps the last record, but a repeated field rejects the file. So do 65536 as port and
  // 4294967296 as pid, each one past its type. Rejection is for the whole file: a null last_error
  // in b also loses the enabled:false of a.
  for (const auto& c : cases) {
    write_state(c.text);
    auto m = make();
    EXPECT_EQ(m->get("a")->state_copy(), c.a) << c.text;
    EXPECT_EQ(m->get("b")->state_copy(), plugins::PersistedState{}) << c.text;
  }
  // The in-memory state wins over an edited file; a record without a plugin goes at the next save.
  write_state(R"({"a":{"port":5},"gone":{"port":6}})");
  auto m = make();
  // Changed behind the manager's back: reload() reads the plugin folders again but keeps port 5
  // from memory.
  write_state(R"({"a":{"port":99}})");
  m->reload();
  EXPECT_EQ(m->get("a")->state_copy().port, 5);
  m->get("a")->state.pid = 77;
  m->save_state();
  const std::string text = read_file(data() / "data" / "plugins.json");
  EXPECT_NE(text.back(), '\n');
  // a and b remain. b gets a record though the file never had one, and gone is left out.
  EXPECT_EQ(state_file().size(), 2u);
  EXPECT_EQ(state_file()["a"].dump(), R"({"port":5,"pid":77,"setup_done":false,"enabled":true,"last_error":""})");
  EXPECT_NE(text.find("\"b\": {\n    \"port\": 0,\n    \"pid\": null,\n"), std::string::npos) << text;
  // No temporary file may be left beside the state file after a save.
  EXPECT_FALSE(fs::exists(data() / "data" / "plugins.tmp"));
}

TEST_F(PluginRegistry, ConcurrentSavesAlwaysLeaveAWholeFile) {
  for (int i = 0; i < 20; ++i) plugin(installed("p" + std::to_string(i)), "p" + std::to_string(i));
  auto m = make();
  // The file must exist before the reader starts, because a failed open gives empty text, which
  // counts as bad.
  m->save_state();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      std::ifstream in(data() / "data" / "plugins.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto v = core::json::parse_strict(text);
      // A torn file fails to parse, and one that parses but lacks records fails the count of 20.
      if (!v.ok() || v->size() != 20) ++bad;
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 16; ++t)
    savers.emplace_back([&, t] {
      // 16 threads save 25 times each. The modulo makes them meet on the same 20 entries, and the
      // port differs for each change, from 1000 up to 1399 for t = 15 and i = 24, so a lost update
      // shows in the last comparison.
      for (int i = 0; i < 25; ++i) {
        {
          auto e = m->get("p" + std::to_string((t + i) % 20));
          // The inner braces release state_mu before save_state() is called.
          std::lock_guard g(e->state_mu);
          e->state.port = static_cast<uint16_t>(1000 + t * 25 + i);
        }
        m->save_state();
      }
    });
  // The savers are joined before the reader is told to stop, so it watches the file through the
  // last save.
  for (auto& s : savers) s.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The last save wrote the state as it was after every change.
  for (const auto& e : m->list()) EXPECT_EQ(state_file()[e->manifest.name]["port"], e->state_copy().port);
}

TEST_F(PluginRegistry, DisableKillsTheChildAndSavesPidNull) {
  plugin(installed("svc"), "svc", R"(,"tolvane":{"runtime":{"type":"python","entry":"main.py"}})");
  auto m = make();
  auto e = m->get("svc");
  // The pid is copied now because disabling empties the child slot.
  const pid_t pid = sleeper(*e).pid();
  {
    std::lock_guard g(e->state_mu);
    e->state.pid = static_cast<uint32_t>(pid);
    e->state.port = 4000;
  }
  EXPECT_TRUE(m->list_json()["plugins"][0]["status"]["running"]);
  ASSERT_TRUE(m->set_enabled("svc", false).ok());
  EXPECT_FALSE(e->child.has_value());
  // Signal 0 only asks whether the process exists. It would still succeed for a killed child that
  // nobody has waited for, so the failure shows that the child was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(state_file()["svc"]["enabled"], false);
  EXPECT_TRUE(state_file()["svc"]["pid"].is_null());
  // Only the pid is cleared; the port stays recorded for the next start.
  EXPECT_EQ(state_file()["svc"]["port"], 4000);
  EXPECT_FALSE(m->list_json()["plugins"][0]["status"]["running"]);
  ASSERT_TRUE(m->set_enabled("svc", true).ok());
  EXPECT_EQ(state_file()["svc"]["enabled"], true);
  EXPECT_EQ(m->set_enabled("nope", true).error().message, "plugin 'nope' not found");

  // Shutdown kills children too, clears pid and leaves the file as it was.
  const pid_t second = sleeper(*e).pid();
  // The pid is saved first so that the file names a live child. After the shutdown memory has no
  // pid while the file still holds the old one, which shows that shutdown_all() does not save.
  e->state.pid = static_cast<uint32_t>(second);
  m->save_state();
  const std::string before = read_file(data() / "data" / "plugins.json");
  m->shutdown_all();
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_FALSE(e->state_copy().pid.has_value());
  EXPECT_EQ(read_file(data() / "data" / "plugins.json"), before);
}

TEST_F(PluginRegistry, TheServiceStopKillsEveryChild) {
  plugin(installed("a"), "a");
  plugin(installed("b"), "b");
  app_state::Services services;
  ASSERT_TRUE(services.add(plugins::registration(data())).ok());
  // The lookup goes by service name and type, and the object it returns is also the global
  // manager.
  auto m = services.get<PluginManager>(app_state::service_name::plugins);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(plugins::global_manager(), m);
  const pid_t a = sleeper(*m->get("a")).pid(), b = sleeper(*m->get("b")).pid();
  // Stopping the services is the only call made here, so it must reach the children of both
  // plugins through the manager.
  services.stop_all();
  EXPECT_NE(::kill(a, 0), 0);
  EXPECT_NE(::kill(b, 0), 0);
}

TEST_F(PluginRegistry, RunningFollowsALiveEmbeddedRuntime) {
  plugin(installed("js"), "js", R"(,"tolvane":{"runtime":{"type":"quickjs","entry":"index.js"}})");
  // The promise never settles, so main does not finish and the runtime stays alive until it is
  // stopped.
  write_file(installed("js") / "index.js", "globalThis.main = () => new Promise(() => {});\n");
  auto m = make();
  auto port = plugins::find_free_port();
  ASSERT_TRUE(port.ok());
  // Started directly and not through the manager, so the port has to be put into the entry by
  // hand. The entry holds no child process, and running can only come from the embedded runtime.
  auto st = plugins::quickjs::start(plugins::quickjs::StartArgs{"js", installed("js"), "index.js", *port, "tok",
                                                                 "http://127.0.0.1:1", data()});
  ASSERT_TRUE(st.ok()) << st.error().message;
  m->get("js")->state.port = *port;
  EXPECT_TRUE(m->list_json()["plugins"][0]["status"]["running"]);
  // stop() finds the runtime by the plugin name, so it ends one that the manager did not start.
  m->stop("js");
  EXPECT_FALSE(plugins::quickjs::running("js"));
  EXPECT_FALSE(m->list_json()["plugins"][0]["status"]["running"]);
}

TEST_F(PluginRegistry, SetupFailureKeepsTailsAndRunsAgain) {
  plugin(installed("s"), "s");
  // printf repeats its format for each of the 999 arguments and prints one x each time, as %.0s
  // shows nothing of the argument. With the line feed of echo that makes 1,000 bytes. The line
  // added to runs counts the executions.
  write_file(installed("s") / "setup.sh",
             "echo run >> \"$ZELM_PLUGIN_DIR/runs\"\nprintf 'x%.0s' $(seq 1 999)\necho\nexit 3\n");
  auto m = make();
  auto r = m->setup("s");
  ASSERT_FALSE(r.ok());
  const std::string log = read_file(installed("s") / "setup.log");
  ASSERT_EQ(log.size(), 1001u);  // 1,000 bytes of output, the line feed, no error output
  // The caller gets more of the log than the state keeps: 800 bytes, here 798 x and two line
  // feeds, against 300 in last_error. Both are cut at the front and start with "...".
  EXPECT_EQ(r.error().message, "setup failed:\n" + plugins::tail(log, 800));
  auto state = m->get("s")->state_copy();
  EXPECT_EQ(state.last_error, "setup failed: " + plugins::tail(log, 300));
  EXPECT_FALSE(state.setup_done);
  EXPECT_EQ(state_file()["s"]["last_error"], state.last_error);
  // A failure leaves setup_done false, so the script runs again, and runs holds two lines.
  EXPECT_FALSE(m->setup("s").ok());
  EXPECT_EQ(read_file(installed("s") / "runs"), "run\nrun\n");
}

TEST_F(PluginRegistry, SetupSeesItsVariablesButNotTheServerPassword) {
  plugin(installed("s"), "s");
  // ${NAME-unset} prints unset only for a variable that does not exist. An empty one would print
  // nothing, so the check shows that the password was removed and not just blanked.
  write_file(installed("s") / "setup.sh",
             "echo \"dir=$ZELM_PLUGIN_DIR data=$ZELM_DATA_DIR pw=${TOLVANE_SERVER_PASSWORD-unset} cwd=$PWD\"\n"
             "echo warn >&2\n");
  ::setenv("TOLVANE_SERVER_PASSWORD", "hunter2", 1);
  auto m = make();
  auto r = m->setup("s");
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::string d = installed("s").string();
  // The result is standard output, a line feed, then standard error, hence the blank line before
  // warn. The working directory is compared in canonical form because the shell may report it with
  // links resolved.
  EXPECT_EQ(*r, "dir=" + d + " data=" + data().string() + " pw=unset cwd=" + fs::canonical(d).string() + "\n\nwarn\n");
  EXPECT_EQ(read_file(installed("s") / "setup.log"), *r);
  EXPECT_TRUE(m->get("s")->state_copy().setup_done);
  EXPECT_TRUE(state_file()["s"]["setup_done"]);
  // Once setup_done is true, a further call returns this fixed text and not the script's output.
  EXPECT_EQ(*m->setup("s"), "already set up");
  EXPECT_EQ(m->setup("x").error().message, "plugin 'x' not found");
  // After the reload the plugin is known but has no script, which gives a different error from an
  // unknown name.
  plugin(installed("none"), "none");
  m->reload();
  EXPECT_EQ(m->setup("none").error().message, "no setup.sh in " + installed("none").string());

  // Without bash on the search path the script does not run and nothing is recorded.
  plugin(installed("nobash"), "nobash");
  write_file(installed("nobash") / "setup.sh", "exit 0\n");
  m->reload();
  // The value is copied before setenv changes it, and the null test is needed because a string
  // cannot be built from a null pointer.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir() / "cwd").c_str(), 1);
  auto failed = m->setup("nobash");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("failed to run setup: ", 0), 0u) << failed.error().message;
  // A script that could not be started leaves no last_error and no log, unlike one that ran and
  // failed.
  EXPECT_EQ(m->get("nobash")->state_copy(), plugins::PersistedState{});
  EXPECT_FALSE(fs::exists(installed("nobash") / "setup.log"));
}

TEST_F(PluginRegistry, UninstallRemovesTheFolderAndRecordButNotAVanishedOne) {
  plugin(installed("keep"), "keep");
  plugin(installed("gone"), "gone");
  auto m = make();
  m->save_state();
  // The folder disappears behind the manager's back, and the next reload keeps the entry all the
  // same.
  fs::remove_all(installed("gone"));
  m->reload();
  ASSERT_NE(m->get("gone"), nullptr);
  // With no folder to remove the call fails and the entry stays, so a failed uninstall does not
  // drop the plugin from the registry.
  auto r = m->uninstall("gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("failed to remove " + installed("gone").string() + ": ", 0), 0u);
  EXPECT_NE(m->get("gone"), nullptr);

  // Success clears three places: the folder, the entry in memory and the record in the saved file.
  ASSERT_TRUE(m->uninstall("keep").ok());
  EXPECT_FALSE(fs::exists(installed("keep")));
  EXPECT_EQ(m->get("keep"), nullptr);
  EXPECT_FALSE(state_file().contains("keep"));
  EXPECT_EQ(m->uninstall("keep").error().message, "plugin 'keep' not found");
}

TEST_F(PluginRegistry, ReloadCarriesStateChildAndTokenIntoTheNewEntry) {
  plugin(installed("p"), "p");
  auto m = make();
  // Holding the old entry keeps it alive across the reload, so it can be compared with its
  // replacement.
  auto old = m->get("p");
  old->state.port = 12;
  old->token = "t";
  const pid_t pid = sleeper(*old).pid();
  write_file(installed("p") / "tools.json", R"([{"name":"added"}])");
  m->reload();
  auto now = m->get("p");
  ASSERT_NE(now, old);
  EXPECT_EQ(now->tools.size(), 1u);
  EXPECT_EQ(now->state_copy().port, 12);
  EXPECT_EQ(now->token, "t");
  // The child is moved, so just one entry owns the process and the old one has nothing left to
  // end.
  EXPECT_FALSE(old->child.has_value());
  ASSERT_TRUE(now->child.has_value());
  // The same pid means that the process went on running through the reload.
  EXPECT_EQ(now->child->pid(), pid);
  // Two folders with one manifest name give one plugin.
  plugin(installed("p-copy"), "p");
  m->reload();
  EXPECT_EQ(m->list().size(), 1u);
  // Ends the sleeping child now, which would otherwise run on for up to 30 seconds.
  m->shutdown_all();
}

TEST_F(PluginRegistry, ConnectorsOfPluginsAreSeededByVersion) {
  // Writes a connector inside plugin c. The body follows the name line as it is, so each of its
  // lines needs its own line feed.
  auto connector = [&](const std::string& name, const std::string& body) {
    write_file(installed("c") / "connectors" / name / "connector.toml", "name = \"" + name + "\"\n" + body);
  };
  const fs::path defs = data() / "config" / "ai" / "connectors";
  plugin(installed("c"), "c");
  connector("fresh", "version = \"1.0\"\n");
  connector("older", "version = \"1.0\"\n");
  // The definition in place is newer, 2.0 against 1.0, so it must stay untouched.
  write_file(defs / "older" / "connector.toml", "name = \"older\"\nversion = \"2.0\"\n");
  connector("unversioned", "version = \"1.0\"\n");
  // A definition without a version loses to a bundled one that has a version.
  write_file(defs / "unversioned" / "connector.toml", "name = \"unversioned\"\n");
  connector("numeric", "version = \"0.1\"\n");
  // The version is a number here, not a string, and counts as missing. That is why 0.1 replaces it
  // although 2 is larger.
  write_file(defs / "numeric" / "connector.toml", "name = \"numeric\"\nversion = 2\n");
  connector("sneaky", "");
  // Overwrites the file just made with a name that steps out of the connectors folder. Used as a
  // folder name it would land in config/ai/x, the place that the two checks below name in
  // different ways.
  write_file(installed("c") / "connectors" / "sneaky" / "connector.toml", "name = \"../x\"\n");
  testing::internal::CaptureStdout();
  make();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(defs / "fresh" / "connector.toml"), "name = \"fresh\"\nversion = \"1.0\"\n");
  EXPECT_EQ(read_file(defs / "older" / "connector.toml"), "name = \"older\"\nversion = \"2.0\"\n");
  EXPECT_EQ(read_file(defs / "unversioned" / "connector.toml"), "name = \"unversioned\"\nversion = \"1.0\"\n");
  EXPECT_EQ(read_file(defs / "numeric" / "connector.toml"), "name = \"numeric\"\nversion = \"0.1\"\n");
  EXPECT_FALSE(fs::exists(data() / "config" / "ai" / "x"));
  EXPECT_FALSE(fs::exists(defs / ".." / "x"));
  EXPECT_NE(out.find("[plugins] seeded connector 'fresh' from plugin 'c'\n"), std::string::npos) << out;
  // A connector that is kept is not reported, so the output lists only real copies.
  EXPECT_EQ(out.find("'older'"), std::string::npos) << out;
}

}  // namespace
