// Plugin services with real children and engines: the start of python, node, "binary" and
// embedded plugins, takeover of stale ports, the calls into running services, tool dispatch
// with approvals, the owner lookups and the connector calls over the manager.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/args.hpp"
#include "agent/runner/types.hpp"
#include "app_state/app_state.hpp"
#include "app_state/plugin_host.hpp"
#include "canned_server.hpp"
#include "connectors/plugin_connectors.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "core/process.hpp"
#include "executor/exec.hpp"
#include "net/http.hpp"
#include "plugins/calls.hpp"
#include "plugins/helpers.hpp"
#include "plugins/manager.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using core::json::Json;
using plugins::manager::PluginManager;
using testing_support::kTimeScale;
using testing_support::read_file;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// Fetches a URL and parses the body. A failed request and a body that is not JSON both come back
// as null, so a caller sees a mismatch on the fields it expects instead of an exception here. The
// HTTP status is not looked at.
Json get_json(const std::string& url) {
  net::Request r;
  r.url = url;
  r.timeout = std::chrono::milliseconds(10000 * kTimeScale);
  // The URLs are on loopback, so a proxy set in the environment must not take the request.
  r.no_proxy = true;
  auto out = net::perform(r);
  if (!out.ok()) return Json();
  auto v = core::json::parse(out.value().body);
  return v ? *v : Json();
}

// A listener on a free loopback port that accepts nothing (connections wait in its backlog).
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  // The port in the address stays zero, so bind picks a free one and getsockname reads back which.
  // Because the socket listens but nobody accepts, a client's connect succeeds and its wait for an
  // answer goes on until its own timeout.
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The kernel reports the port in network byte order; the tests need it as a plain number.
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// Counts matches, overlapping ones too, because the search resumes one character after the start
// of the last match: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Keeps every manager and every embedded plugin name a test creates, so that TearDown can end
// their children and engines even when an ASSERT left the test early.
class PluginServices : public testing_support::DataDirTest {
 protected:
  fs::path data() { return dir() / "data-dir"; }
  fs::path folder(const std::string& name) { return data() / "config" / "plugins" / name; }
  fs::path fixtures() { return testing_support::fixture_dir() / "services"; }

  // The base goes first because dir() is used right after it. The bundled folder is created empty
  // and lies beside the data folder, so the plugins of a test are the ones it adds itself.
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories(dir() / "bundled");
    ::setenv("TOLVANE_PLUGINS_DIR", (dir() / "bundled").c_str(), 1);
  }
  // Managers shut down first, then the engines, and the base last, so services are told to end
  // before the base cleans up. Engines are stopped by name and not through a manager, since they
  // live in a process-wide registry.
  void TearDown() override {
    for (auto& m : managers_) m->shutdown_all();
    for (auto& n : embedded_) plugins::quickjs::stop(n);
    ::unsetenv("TOLVANE_PLUGINS_DIR");
    DataDirTest::TearDown();
  }

  // A plugin folder: manifest, tools.json, a setup.sh that leaves a mark, and the fixtures'
  // service programs.
  void add(const std::string& name, const std::string& runtime, const std::string& entry,
           const std::string& tools = "[]") {
    // Runtime and entry go into the manifest exactly as given, unchecked, which lets tests write
    // unknown runtimes, odd letter case or an empty entry.
    const fs::path f = folder(name);
    write_file(f / ".claude-plugin" / "plugin.json",
               Json{{"name", name}, {"tolvane", {{"runtime", {{"type", runtime}, {"entry", entry}}}}}}.dump());
    write_file(f / "tools.json", tools);
    // The mark has a relative path, so finding it in the plugin folder also shows that the setup
    // ran with that folder as its working directory.
    write_file(f / "setup.sh", "echo set up > setup.mark\n");
    // All three programs are copied whatever the runtime, so a test chooses between them through
    // the entry alone.
    for (const char* file : {"server.py", "server.js", "serve.sh"}) {
      fs::copy_file(fixtures() / file, f / file, fs::copy_options::overwrite_existing);
    }
    // A "binary" entry is run directly and needs its execute bit; add keeps the permission bits
    // the file already has.
    fs::permissions(f / "serve.sh", fs::perms::owner_all, fs::perm_options::add);
    // Only this kind needs the engine's script and an explicit stop by name. The copy has no
    // overwrite option, so adding the same quickjs plugin twice in one test throws.
    if (runtime == "quickjs") {
      fs::copy_file(testing_support::fixture_dir() / "echo" / "index.js", f / "index.js");
      embedded_.push_back(name);
    }
  }
  // Plugins must be added, and remembered state written, before this call if the new manager is to
  // find them. The pointer is also kept in managers_ for TearDown.
  std::shared_ptr<PluginManager> make() {
    auto m = PluginManager::create(data());
    managers_.push_back(m);
    return m;
  }
  // Zero stands both for a plugin without a record and for a record without a port.
  int port_of(const std::string& name) {
    Json st = state(name);
    return st.is_object() ? st.value("port", 0) : 0;
  }
  // Reads the state file afresh on each call, so the tests check what was saved and not what the
  // manager holds in memory. An unreadable file or an unknown plugin gives null.
  Json state(const std::string& name) {
    auto v = core::json::parse(read_file(data() / "data" / "plugins.json"));
    return v && v->contains(name) ? (*v)[name] : Json();
  }
  // Writes the state file before a manager reads it.
  void remember(const std::string& name, Json record) {
    // The whole file is replaced by this one record; a test that needs records for two plugins has
    // to write the file itself.
    write_file(data() / "data" / "plugins.json", Json{{name, std::move(record)}}.dump());
  }

  std::vector<std::shared_ptr<PluginManager>> managers_;
  std::vector<std::string> embedded_;
};

// Three ways to have nothing to start: an unknown name, no service, and a runtime the manager does
// not support. Each must give its own message and leave no process, port or log behind.
TEST_F(PluginServices, PluginsWithoutAServiceOrWithAnUnknownRuntimeStartNothing) {
  add("plain", "none", "server.py");
  add("noentry", "python", "");
  add("cap-node", "Node", "server.js");
  add("py3", "python3", "server.py");
  add("deno", "deno", "main.ts");
  auto m = make();
  EXPECT_EQ(m->ensure_started("ghost").error().message, "plugin 'ghost' not found");
  EXPECT_EQ(m->ensure_started("plain").error().message, "plugin 'plain' has no service (runtime = none)");
  // A python plugin with an empty entry is reported just like one whose runtime is none.
  EXPECT_EQ(m->ensure_started("noentry").error().message, "plugin 'noentry' has no service (runtime = none)");
  // Runtime names are matched exactly: "Node" is not "node" and "python3" is not "python".
  for (const std::string name : {"cap-node", "py3", "deno"}) {
    auto r = m->ensure_started(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, "unsupported plugin runtime '" + m->get(name)->manifest.runtime + "'");
    // The pending setup ran first; nothing of the start is recorded.
    EXPECT_TRUE(fs::exists(folder(name) / "setup.mark")) << name;
    EXPECT_EQ(port_of(name), 0) << name;
    // This holds for a missing record as well as for one without a pid, since state gives null for
    // the former.
    EXPECT_TRUE(state(name)["pid"].is_null()) << name;
    EXPECT_FALSE(fs::exists(folder(name) / "service.log")) << name;
  }
}

// One start for each kind of child process. The fixture programs report their environment at /env,
// so the checks see what really arrived in the child and not what the manager meant to send.
TEST_F(PluginServices, PythonNodeAndBinaryChildrenGetTheirPortFolderAndVariables) {
  ::setenv("TOLVANE_SERVER_PASSWORD", "hunter2", 1);
  // Set before the first start, because a child receives the host URL in its environment when it
  // is spawned and keeps that value.
  app_state::set_plugin_host_url("http://127.0.0.1:48123");
  add("py", "python", "server.py");
  add("js", "node", "server.js");
  add("bin", "binary", "serve.sh");
  auto m = make();
  for (const std::string name : {"py", "js", "bin"}) {
    auto url = m->ensure_started(name);
    ASSERT_TRUE(url.ok()) << name << ": " << url.error().message;
    // The record is read after the start has returned, so the port and pid must already be on disk
    // by then.
    const Json st = state(name);
    const uint16_t port = st["port"].get<uint16_t>();
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(st["pid"].is_number()) << st;
    EXPECT_EQ(st["last_error"], "");
    Json env = get_json(*url + "/env");
    EXPECT_EQ(env["ZELM_PLUGIN_NAME"], name);
    EXPECT_EQ(env["ZELM_PLUGIN_PORT"], std::to_string(port));
    EXPECT_EQ(env["ZELM_PLUGIN_DIR"], folder(name).string());
    EXPECT_EQ(env["ZELM_DATA_DIR"], data().string());
    EXPECT_EQ(env["ZELM_HOST_URL"], "http://127.0.0.1:48123");
    {
      auto e = m->get(name);
      // The token is shared state of the plugin entry and may be read only under its own mutex;
      // the block ends the lock before the next plugin is handled.
      std::lock_guard g(e->token_mu);
      EXPECT_EQ(env["ZELM_PLUGIN_TOKEN"], e->token);
      EXPECT_EQ(e->token.size(), 48u);
    }
    // The password was set in this process before the start, so its absence shows that the child's
    // environment is filtered and not simply inherited.
    EXPECT_FALSE(env.contains("TOLVANE_SERVER_PASSWORD")) << env;
  }
  ::unsetenv("TOLVANE_SERVER_PASSWORD");
  // The host URL is global to the process, so it is put back for the tests that follow.
  app_state::set_plugin_host_url(app_state::kDefaultPluginHostUrl);
  // A service token in this process's environment reaches no other child.
  ::setenv("ZELM_PLUGIN_TOKEN", "inherited", 1);
  // Default options stand for any ordinary child. The list holds NAME=value strings, hence the
  // test on the prefix.
  for (const auto& entry : core::process::child_environment(core::process::Options{}))
    EXPECT_FALSE(entry.starts_with("ZELM_PLUGIN_TOKEN=")) << entry;
  ::unsetenv("ZELM_PLUGIN_TOKEN");

  // The python child's own view: its folder as working directory and the common arguments.
  const Json env = get_json(*m->ensure_started("py") + "/env");
  EXPECT_EQ(env["cwd"], folder("py").string());
  const std::string port = std::to_string(state("py")["port"].get<int>());
  // The comparison covers the whole list, so an added argument or a changed order would fail too.
  EXPECT_EQ(env["argv"], Json::array({"--port", port, "--dir", folder("py").string()}));

  // A stopped plugin starts again on its port with a new token that the new child sees.
  const std::string first_token = env["ZELM_PLUGIN_TOKEN"];
  // Stopping drops the child but not the remembered port, which is why the next start can be
  // compared with the first one's port.
  m->stop("py");
  auto again = m->ensure_started("py");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(std::to_string(state("py")["port"].get<int>()), port);
  const Json env2 = get_json(*again + "/env");
  EXPECT_NE(env2["ZELM_PLUGIN_TOKEN"], first_token);
  EXPECT_EQ(env2["ZELM_PLUGIN_TOKEN"].get<std::string>().size(), 48u);
}

// Shows that a second ensure_started on a running child does no health check. Success is the
// proof: a restarted child would answer 500 as well, never become healthy, and the call would
// fail.
TEST_F(PluginServices, ALiveChildIsTrustedWithoutARequest) {
  add("py", "python", "server.py");
  auto m = make();
  auto url = m->ensure_started("py");
  ASSERT_TRUE(url.ok()) << url.error().message;
  // "/" now answers 500: a health request would fail, the live child alone counts.
  write_file(folder("py") / "health", "500");
  auto again = m->ensure_started("py");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *url);
}

// A child that dies during the start must end the wait early, yet the error text and the saved
// state are the same as after a full timeout.
TEST_F(PluginServices, AChildThatExitsAtOnceFailsTheStartAndKeepsItsPort) {
  add("py", "python", "server.py");
  write_file(folder("py") / "exit_now", "");
  auto m = make();
  const std::string log = (folder("py") / "service.log").string();
  // The 20s in the message is fixed text. Here the start returns much sooner, because the wait
  // ends when the child is gone.
  const std::string want = "service did not become healthy within 20s (see " + log + ")";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = m->ensure_started("py");
  ASSERT_FALSE(r.ok());
  // The limit is half of the 20 seconds named in the message, so waiting out the full time would
  // fail at the normal time scale.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10 * kTimeScale));
  EXPECT_EQ(r.error().message, want);
  Json st = state("py");
  EXPECT_TRUE(st["pid"].is_null()) << st;
  EXPECT_EQ(st["last_error"], want);
  // The port is saved even though the start failed; the second start below depends on that.
  const int port = st["port"].get<int>();
  EXPECT_NE(port, 0);
  EXPECT_FALSE(plugins::child_alive(*m->get("py")));

  // The second start reuses the port and appends to the same log.
  auto r2 = m->ensure_started("py");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(state("py")["port"], port);
  // Two lines mean two children wrote to one log. A log cut at each start would hold one line, and
  // a second call that spawned nothing would leave one as well.
  EXPECT_EQ(count_of(read_file(log), "exiting at once as told"), 2u);
}

// Covers both ends of the 2xx range, two error codes and a server that never answers.
TEST_F(PluginServices, HealthIsA2xxAnswerOnly) {
  for (int status : {200, 204, 299}) {
    CannedServer s("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(plugins::probe_healthy(s.port())) << status;
  }
  for (int status : {404, 500}) {
    CannedServer s("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(plugins::probe_healthy(s.port())) << status;
  }
  // The connection succeeds here but no byte follows, so only the probe's own timeout can end the
  // wait. The limit below keeps that timeout short, as callers probe repeatedly while they wait
  // for a start.
  SilentListener silent;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(plugins::probe_healthy(silent.port));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000 * kTimeScale));
}

// Both plugins remember a port that is taken by something that accepts connections but fails the
// health probe. A process plugin keeps the port and fails; an embedded plugin gives it up and
// succeeds.
TEST_F(PluginServices, ARememberedPortHeldByANonHttpProgram) {
  // Answers every connection with a line that is not HTTP and closes it.
  CannedServer server("SSH-2.0-OpenSSH_9.2\r\n");
  const uint16_t held = server.port();
  add("py", "python", "server.py");
  add("js", "quickjs", "index.js");
  // Written by hand because remember() holds just one record. Both records point at the same
  // occupied port.
  write_file(data() / "data" / "plugins.json",
             Json{{"py", {{"port", held}, {"setup_done", true}}}, {"js", {{"port", held}}}}.dump());
  auto m = make();
  // The process road starts its child on the remembered port anyway; the child cannot bind it.
  auto r = m->ensure_started("py");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(state("py")["port"], held);
  // The text comes from the child itself, which shows that a child was really spawned and that its
  // error output goes to service.log.
  EXPECT_NE(read_file(folder("py") / "service.log").find("Address already in use"), std::string::npos);

  // The embedded road moves to a fresh port.
  testing::internal::CaptureStderr();
  auto url = m->ensure_started("js");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_NE(err.find("[plugins] port " + std::to_string(held) + " held by a dead holder — 'js' moves to a fresh port"),
            std::string::npos)
      << err;
  // The new port must be saved as well, or the next start would run into the occupied one again.
  const int fresh = state("js")["port"].get<int>();
  EXPECT_NE(fresh, held);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(fresh));
  EXPECT_EQ(state("js")["last_error"], "");
}

// An engine can be running while the remembered port names another one. The remembered port wins:
// the engine is restarted there instead of the record being corrected to match the engine.
TEST_F(PluginServices, EmbeddedRuntimeOnAStalePortRestarts) {
  add("js", "quickjs", "index.js", R"([{"name":"echo"}])");
  auto m = make();
  auto url = m->ensure_started("js");
  ASSERT_TRUE(url.ok()) << url.error().message;
  const uint16_t first = state("js")["port"].get<uint16_t>();
  EXPECT_TRUE(plugins::quickjs::running("js"));
  EXPECT_EQ(*m->ensure_started("js"), *url);  // running and answering: nothing restarts

  // The remembered port moves away from the engine's: the engine is stale.
  auto other = plugins::find_free_port();
  ASSERT_TRUE(other.ok());
  {
    // The port is changed in memory under the state mutex and not in the file, so this manager
    // sees the difference without being created anew.
    auto e = m->get("js");
    std::lock_guard g(e->state_mu);
    e->state.port = *other;
  }
  testing::internal::CaptureStderr();
  auto moved = m->ensure_started("js");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_NE(err.find("[plugins] 'js' runtime on stale port " + std::to_string(first) + " (persisted " +
                     std::to_string(*other) + ") — restarting"),
            std::string::npos)
      << err;
  EXPECT_EQ(*moved, "http://127.0.0.1:" + std::to_string(*other));
  EXPECT_EQ(plugins::quickjs::bound_port("js"), *other);
  // A call through the normal dispatch shows that the restarted engine serves tools on the new
  // port. The reply is an object and comes back indented, hence the space after the colon in the
  // text searched for.
  const std::string text =
      plugins::dispatch_tool(plugins::run_approval(nullptr, guard::Policy::Allow), *m, "echo", Json{{"a", 1}});
  EXPECT_NE(text.find("\"path\": \"/tools/echo\""), std::string::npos) << text;
}

// A python service started by the test itself, as an earlier program run would have left it.
core::process::Child orphan(const fs::path& plugin_dir, uint16_t port) {
  core::process::Options o;
  o.argv = {"python3", (plugin_dir / "server.py").string(), "--port", std::to_string(port), "--dir", plugin_dir.string()};
  o.cwd = plugin_dir;
  o.out = core::process::Stdio::Null;
  o.err = core::process::Stdio::Null;
  auto c = core::process::spawn(o);
  EXPECT_TRUE(c.ok());
  for (int i = 0; i < 500 * kTimeScale && !plugins::probe_healthy(port); ++i) std::this_thread::sleep_for(20ms);
  return std::move(*c);
}

// Polls for up to about 5 seconds at time scale 1. The processes are children of the test, so
// try_wait also reaps them; without that an ended one would linger as a zombie.
bool exited(core::process::Child& c) {
  for (int i = 0; i < 500 * kTimeScale; ++i) {
    if (c.try_wait()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The port and the remembered pid disagree here: the orphan holds the port, while the pid belongs
// to an unrelated process, as happens when the system reuses a pid. The pid alone must not be
// enough to kill something.
TEST_F(PluginServices, AnOrphanOnTheRememberedPortIsTakenOverButAForeignPidIsLeftAlone) {
  add("py", "python", "server.py");
  auto port = plugins::find_free_port();
  ASSERT_TRUE(port.ok());
  auto old = orphan(folder("py"), *port);
  ASSERT_TRUE(plugins::probe_healthy(*port));
  // The remembered pid now names a process of another folder: it must survive.
  fs::create_directories(dir() / "elsewhere");
  core::process::Options so;
  so.argv = {"sleep", "30"};
  // The working directory is the one thing that sets this process apart from the helper in the
  // next test, which runs the same command in the plugin folder and is ended.
  so.cwd = dir() / "elsewhere";
  so.out = so.err = core::process::Stdio::Null;
  auto sleeper = core::process::spawn(so);
  ASSERT_TRUE(sleeper.ok());
  // With setup_done set, the start has no pending setup to run first.
  remember("py", {{"port", *port}, {"pid", sleeper->pid()}, {"setup_done", true}});

  auto m = make();
  testing::internal::CaptureStderr();
  auto url = m->ensure_started("py");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_NE(err.find("[plugins] taking over stale service 'py' (orphan on port " + std::to_string(*port) + ")"),
            std::string::npos)
      << err;
  EXPECT_TRUE(exited(old));
  // An empty result means the process is still running.
  EXPECT_FALSE(sleeper->try_wait().has_value());
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(*port));
  const Json st = state("py");
  EXPECT_EQ(st["pid"], static_cast<int>(m->get("py")->child->pid()));
  // The service reports its own pid, so this proves that the new child answers on the port and not
  // the orphan, which would have answered just as well.
  EXPECT_EQ(get_json(*url + "/env")["pid"], st["pid"]);
  ::kill(sleeper->pid(), SIGKILL);
  (void)sleeper->wait();
}

// The counterpart of the test before: the remembered process works in the plugin folder and counts
// as the plugin's own. Two processes must go, the helper found by its pid and the orphan found by
// the port.
TEST_F(PluginServices, ARememberedPidWorkingInThePluginFolderIsSignalled) {
  add("py", "python", "server.py");
  auto port = plugins::find_free_port();
  ASSERT_TRUE(port.ok());
  auto old = orphan(folder("py"), *port);
  core::process::Options so;
  so.argv = {"sleep", "30"};
  so.cwd = folder("py");
  so.out = so.err = core::process::Stdio::Null;
  auto helper = core::process::spawn(so);
  ASSERT_TRUE(helper.ok());
  remember("py", {{"port", *port}, {"pid", helper->pid()}, {"setup_done", true}});
  auto m = make();
  ASSERT_TRUE(m->ensure_started("py").ok());
  EXPECT_TRUE(exited(*helper));
  EXPECT_TRUE(exited(old));
}

// The fixture service echoes each request back as JSON unless replies.json names the path; there
// it holds a pair of status and body.
TEST_F(PluginServices, CallsSendTheMethodBodyAndPathAsGiven) {
  add("py", "python", "server.py");
  add("idle", "python", "server.py");
  add("js", "quickjs", "index.js");
  write_file(folder("py") / "replies.json",
             Json{{"/r500", {500, R"({"ok":false,"error":"boom"})"}},
                  {"/empty", {200, ""}},
                  {"/t250", {200, std::string(50, 'a') + std::string(200, 'z')}},
                  {"/t200", {200, std::string(200, 'q')}}}
                 .dump());
  auto m = make();
  EXPECT_EQ(m->call("ghost", "GET", "/", std::nullopt).error().message, "plugin 'ghost' not found");
  // The plugin exists but was never started. call reports that and does not start it, unlike
  // dispatch_tool.
  EXPECT_EQ(m->call("idle", "GET", "/", std::nullopt).error().message, "plugin 'idle' is not running");
  ASSERT_TRUE(m->ensure_started("py").ok());

  // Methods are compared exactly. POST, PUT and DELETE go out as given, while lower-case "post",
  // PATCH and the empty string are sent as GET.
  const std::vector<std::pair<std::string, std::string>> methods = {
      {"POST", "POST"}, {"post", "GET"}, {"PATCH", "GET"}, {"PUT", "PUT"}, {"DELETE", "DELETE"}, {"", "GET"}};
  for (const auto& [given, sent] : methods) {
    auto r = m->call("py", given, "/x", Json{{"k", 1}});
    ASSERT_TRUE(r.ok()) << given << ": " << r.error().message;
    EXPECT_EQ((*r)["result"]["method"], sent) << given;
  }
  auto with_body = m->call("py", "POST", "/b", Json{{"k", "v"}});
  EXPECT_EQ((*with_body)["result"]["body"], R"({"k":"v"})");
  EXPECT_EQ((*with_body)["result"]["content_type"], "application/json");
  // The call adds no authorization header, though the child was given a token at its start.
  EXPECT_TRUE((*with_body)["result"]["authorization"].is_null());
  auto no_body = m->call("py", "POST", "/b", std::nullopt);
  EXPECT_EQ((*no_body)["result"]["body"], "");
  EXPECT_TRUE((*no_body)["result"]["content_type"].is_null());

  // A status of 500 is not a failed call: the body is JSON, so it is returned and the caller reads
  // the error from it.
  auto err500 = m->call("py", "GET", "/r500", std::nullopt);
  ASSERT_TRUE(err500.ok());
  EXPECT_EQ((*err500)["error"], "boom");
  EXPECT_EQ(m->call("py", "GET", "/empty", std::nullopt).error().message, "plugin 'py' returned non-JSON: ");
  // Long bodies are cut to their last 200 characters behind three dots: of these 250, the 50 a's
  // are dropped and the 200 z's stay.
  EXPECT_EQ(m->call("py", "GET", "/t250", std::nullopt).error().message,
            "plugin 'py' returned non-JSON: ..." + std::string(200, 'z'));
  // Exactly 200 characters is the limit that still fits, so there are no dots.
  EXPECT_EQ(m->call("py", "GET", "/t200", std::nullopt).error().message,
            "plugin 'py' returned non-JSON: " + std::string(200, 'q'));

  // A port is remembered but the child is gone: not running, and call never restarts it.
  m->stop("py");
  EXPECT_NE(state("py")["port"], 0);
  EXPECT_EQ(m->call("py", "GET", "/x", std::nullopt).error().message, "plugin 'py' is not running");
  // An embedded plugin whose runtime stopped is not running either.
  ASSERT_TRUE(m->ensure_started("js").ok());
  ASSERT_TRUE(m->call("js", "POST", "/tools/echo", Json::object()).ok());
  // The engine is stopped without the manager's knowledge, so call has to ask the runtime itself
  // and cannot rely on an earlier successful start.
  plugins::quickjs::stop("js");
  EXPECT_EQ(m->call("js", "POST", "/tools/echo", Json::object()).error().message, "plugin 'js' is not running");
}

// Covers the way from a tool name to the text an agent sees: finding the owner, approval, starting
// the plugin, the request and the reading of the reply.
TEST_F(PluginServices, DispatchTurnsRepliesIntoTextAndAppliesApprovals) {
  const std::string tools = R"([{"name":"done"},{"name":"obj"},{"name":"nores"},{"name":"boom"},{"name":"strok"},
      {"name":"objerr"},{"name":"arr"},{"name":"numerr"},{"name":"a b"},{"name":"a/b"},{"name":"r500"},
      {"name":"dup"}])";
  add("a-first", "python", "server.py", tools);
  add("b-second", "python", "server.py", R"([{"name":"dup"}])");
  add("vault", "python", "server.py", R"([{"name":"secret","sensitive":true}])");
  write_file(folder("a-first") / "replies.json",
             Json{{"/tools/done", {200, R"({"ok":true,"result":"done"})"}},
                  {"/tools/obj", {200, R"({"ok":true,"result":{"a":1}})"}},
                  {"/tools/nores", {200, R"({"ok":true})"}},
                  {"/tools/boom", {200, R"({"ok":false,"error":"boom"})"}},
                  {"/tools/strok", {200, R"({"ok":"true","result":"x"})"}},
                  {"/tools/objerr", {200, R"({"ok":false,"error":{"m":1}})"}},
                  {"/tools/arr", {200, R"([1,2])"}},
                  {"/tools/numerr", {200, R"({"ok":false,"error":7})"}},
                  {"/tools/r500", {500, R"({"ok":false,"error":"server says no"})"}}}
                 .dump());
  auto m = make();
  auto allow = plugins::run_approval(nullptr, guard::Policy::Allow);
  // A reply succeeds only when "ok" is the boolean true; the string "true" and an array both fail.
  // A string result is passed on bare, an object is indented by two, and a missing result reads
  // "null". An error is quoted only if it is a string, otherwise the general text is used.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"done", "done"},
      {"obj", "{\n  \"a\": 1\n}"},
      {"nores", "null"},
      {"boom", "Error: boom"},
      {"strok", "Error: plugin tool failed"},
      {"objerr", "Error: plugin tool failed"},
      {"arr", "Error: plugin tool failed"},
      {"numerr", "Error: plugin tool failed"},
      {"r500", "Error: server says no"},
      {"nothere", "Unknown tool: nothere"},
  };
  for (const auto& [tool, want] : table) EXPECT_EQ(plugins::dispatch_tool(allow, *m, tool, Json::object()), want) << tool;
  // The tool name is percent-encoded into a single path segment. Left as it is, the slash in "a/b"
  // would address a different, deeper path.
  for (const auto& [tool, path] : std::vector<std::pair<std::string, std::string>>{{"a b", "/tools/a%20b"},
                                                                                   {"a/b", "/tools/a%2Fb"}}) {
    auto v = core::json::parse(plugins::dispatch_tool(allow, *m, tool, Json{{"x", 1}}));
    ASSERT_TRUE(v.ok()) << tool;
    EXPECT_EQ((*v)["path"], path);
    EXPECT_EQ((*v)["body"], R"({"x":1})");
  }

  // One tool in two plugins: the first by name owns it, the list holds both.
  EXPECT_EQ(m->tool_owner("dup")->entry->manifest.name, "a-first");
  EXPECT_EQ(core::json::parse(plugins::dispatch_tool(allow, *m, "dup", Json::object())).value()["path"], "/tools/dup");
  size_t dups = 0;
  for (const auto& [plugin, def] : m->agent_tool_defs()) dups += def.name == "dup";
  EXPECT_EQ(dups, 2u);

  // Sensitive tools: refused ones never start the plugin.
  auto confirming = std::make_shared<const guard::Guard>(guard::Guard::compile_from_json(
      R"({"commands": [{"pattern": "plugin tool", "rule": "confirm"}]})", std::nullopt, std::nullopt));
  auto allowing = std::make_shared<const guard::Guard>(guard::Guard());
  // Three refusals for a sensitive tool: the Deny policy, the Confirm policy with a matching rule,
  // and no approval function at all.
  EXPECT_EQ(plugins::dispatch_tool(plugins::run_approval(nullptr, guard::Policy::Deny), *m, "secret", Json::object()),
            "Error: secret not approved");
  EXPECT_EQ(plugins::dispatch_tool(plugins::run_approval(confirming, guard::Policy::Confirm), *m, "secret", Json::object()),
            "Error: secret not approved");
  EXPECT_EQ(plugins::dispatch_tool(nullptr, *m, "secret", Json::object()), "Error: secret not approved");
  // Must be checked before the approved calls below, since those start the plugin.
  EXPECT_EQ(port_of("vault"), 0);
  EXPECT_FALSE(fs::exists(folder("vault") / "service.log"));
  // Three approvals that let the tool through: Confirm with a guard that has no matching rule,
  // Confirm without a guard, and Allow even where the guard asks for a confirmation.
  for (const auto& approve : {plugins::run_approval(allowing, guard::Policy::Confirm),
                              plugins::run_approval(nullptr, guard::Policy::Confirm),
                              plugins::run_approval(confirming, guard::Policy::Allow)}) {
    auto v = core::json::parse(plugins::dispatch_tool(approve, *m, "secret", Json::object()));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["path"], "/tools/secret");
  }
}

// The callers race to start the same plugin. One must spawn the child and the others must wait for
// it, so that all twenty get an answer.
TEST_F(PluginServices, TwentyConcurrentDispatchesOnAStoppedPluginStartOneChild) {
  add("py", "python", "server.py", R"([{"name":"echo"}])");
  auto m = make();
  auto allow = plugins::run_approval(nullptr, guard::Policy::Allow);
  std::vector<std::string> texts(20);
  testing::internal::CaptureStdout();
  {
    // The threads join when this block ends, which must happen before the captured output and the
    // texts are read. Each thread writes only its own element of a vector that never grows, so no
    // lock is needed.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < texts.size(); ++i)
      threads.emplace_back([&, i] { texts[i] = plugins::dispatch_tool(allow, *m, "echo", Json{{"i", i}}); });
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "[plugins] started 'py' on "), 1u) << out;
  for (const auto& t : texts) EXPECT_NE(t.find("/tools/echo"), std::string::npos) << t;
  const Json st = state("py");
  ASSERT_TRUE(st["pid"].is_number());
  // The saved pid and the child held in memory must be the same process; a second spawn could
  // leave them apart.
  EXPECT_EQ(st["pid"], static_cast<int>(m->get("py")->child->pid()));
}

// Covers which plugin answers for a runtime, a node kind or a connector, both on a manager and
// through the global slot that the newest manager fills.
TEST_F(PluginServices, OwnerLookupsAndTheGlobalManager) {
  {
    // Earlier tests in the same process may have left a manager in the slot. It is emptied under
    // its mutex so that the lookups without a manager can be checked first.
    std::lock_guard g(plugins::GLOBAL.mu);
    plugins::GLOBAL.manager.reset();
  }
  EXPECT_EQ(plugins::global_manager(), nullptr);
  EXPECT_EQ(plugins::runtime_owner_global("plugin:mobile2"), nullptr);
  EXPECT_EQ(plugins::plugin_for_connector("chat"), nullptr);

  add("vodirerad-azider", "none", "");
  add("mobile2", "none", "");
  write_file(folder("mobile2") / "nodes.json", R"([{"kind":"ping","routes":["out"]}])");
  write_file(folder("mobile2") / "connectors" / "chat" / "connector.toml", "name = \"chat\"\n");
  auto m = make();
  EXPECT_EQ(plugins::global_manager(), m);
  // Two fixed names, "plugin:mobile" and "remote_ws", lead to one particular plugin. Otherwise the
  // text after "plugin:" must be the exact name of a known plugin: "plugin:mobile2" finds mobile2
  // and is not taken for the fixed name, while a different case, a missing colon or an unknown
  // name finds nothing.
  const std::vector<std::pair<std::string, std::string>> owners = {
      {"plugin:mobile", "vodirerad-azider"}, {"remote_ws", "vodirerad-azider"}, {"plugin:mobile2", "mobile2"},
      {"plugin:", ""}, {"Plugin:mobile2", ""}, {"plugin", ""}, {"remote_ws2", ""}, {"plugin:ghost", ""}};
  for (const auto& [runtime, want] : owners) {
    auto e = m->runtime_owner(runtime);
    EXPECT_EQ(e ? e->manifest.name : "", want) << runtime;
    auto g = plugins::runtime_owner_global(runtime);
    EXPECT_EQ(g ? g->manifest.name : "", want) << runtime;
  }
  EXPECT_EQ(m->node_owner("ping")->manifest.name, "mobile2");
  EXPECT_EQ(m->node_owner("Ping"), nullptr);
  ASSERT_NE(plugins::plugin_for_connector("chat"), nullptr);
  EXPECT_EQ(plugins::plugin_for_connector("chat")->manifest.name, "mobile2");
  EXPECT_EQ(plugins::plugin_for_connector("chatx"), nullptr);

  // A second manager over another folder takes the slot.
  fs::remove_all(folder("mobile2"));
  auto second = make();
  EXPECT_EQ(plugins::global_manager(), second);
  EXPECT_EQ(plugins::plugin_for_connector("chat"), nullptr);
  EXPECT_EQ(plugins::runtime_owner_global("plugin:mobile")->manifest.name, "vodirerad-azider");
}

// Takes the connector's side: calls reach the plugin through the app's registered host, and
// replies shrink to a plain result or an error text.
TEST_F(PluginServices, ConnectorCallsThroughTheManagerHost) {
  add("py", "python", "server.py");
  write_file(folder("py") / "replies.json",
             Json{{"/connector/send", {200, R"({"ok":true,"result":{"id":9}})"}},
                  {"/connector/call", {200, R"({"ok":false,"error":""})"}}}
                 .dump());
  auto app = app_state::AppState::new_in_dir(data());
  // No host registered yet: the call fails before any network activity.
  auto none = connectors::plugin_dispatch(*app, "py", "/connector/send", Json::object());
  EXPECT_EQ(none.error().message, "plugin host not initialized");
  EXPECT_EQ(port_of("py"), 0);

  auto m = app->services.get<PluginManager>(app_state::service_name::plugins);
  ASSERT_NE(m, nullptr);
  // This manager belongs to the app and did not come from make(), so it is added by hand for
  // TearDown.
  managers_.push_back(m);
  ASSERT_TRUE(app->services.add(plugins::host_registration(m)).ok());
  EXPECT_EQ(connectors::runtime_owner(*app, "plugin:py"), "py");
  EXPECT_EQ(connectors::runtime_owner(*app, "plugin:ghost"), std::nullopt);
  auto sent = connectors::plugin_dispatch(*app, "py", "/connector/send", Json{{"to", "7"}, {"text", "hi"}});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // An object result is returned as compact JSON here, whereas dispatch_tool indents it.
  EXPECT_EQ(*sent, R"({"id":9})");
  auto called = connectors::plugin_dispatch(*app, "py", "/connector/call", Json::object());
  ASSERT_FALSE(called.ok());
  // An empty error string is still a string and is passed on unchanged; the general text replaces
  // only a missing or non-string error.
  EXPECT_EQ(called.error().message, "");
  // The answers a connector call reduces to a result or an error text.
  const std::vector<std::tuple<std::string, bool, std::string>> answers = {
      {R"({"ok":true,"result":"sent"})", true, "sent"},
      {R"({"ok":true})", true, "null"},
      {R"({"ok":"true","result":"x"})", false, "plugin call failed"},
      {R"({"ok":1,"error":"one"})", false, "one"},
      {R"({"ok":false,"error":3})", false, "plugin call failed"},
      {R"([true])", false, "plugin call failed"},
      {R"("ok")", false, "plugin call failed"},
      {R"(not json)", false, "plugin 'py' returned non-JSON: not json"},
  };
  Json replies = Json::object();
  // Each answer gets its own path, /c0, /c1 and so on, as a pair of status 200 and raw body. One
  // round of calls can then run through the whole table.
  for (size_t i = 0; i < answers.size(); ++i) replies["/c" + std::to_string(i)] = {200, std::get<0>(answers[i])};
  // The service is already running at this point, so the loop depends on the fixture reading its
  // replies again after the start.
  write_file(folder("py") / "replies.json", replies.dump());
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto& [answer, ok, text] = answers[i];
    auto r = connectors::plugin_dispatch(*app, "py", "/c" + std::to_string(i), Json::object());
    EXPECT_EQ(r.ok(), ok) << answer;
    EXPECT_EQ(r.ok() ? *r : r.error().message, text) << answer;
  }
  // An unknown plugin gives the manager's own message, with no connector wording around it.
  EXPECT_EQ(connectors::plugin_dispatch(*app, "ghost", "/connector/send", Json::object()).error().message,
            "plugin 'ghost' not found");
  app->services.stop_all();
}

// The registration is how the rest of the program gets the plugin tools, so this test goes through
// its hooks and not through the manager's methods.
TEST_F(PluginServices, TheRegistrationGivesRunsAndTheInterpreterThePluginTools) {
  add("py", "python", "server.py", R"([{"name":"greet","description":"Says hello.","parameters":{"type":"object"}},
      {"name":"vaulted","sensitive":true}])");
  auto service = plugins::registration(data());
  // The registration holds its object without a type, so the cast is valid only because it was
  // created as a PluginManager.
  auto m = std::static_pointer_cast<PluginManager>(service.object);
  managers_.push_back(m);
  agent::runner::RunHooks hooks;
  service.contribute(hooks);
  ASSERT_TRUE(hooks.plugin_tool_defs && hooks.plugin_call_tool);
  auto defs = hooks.plugin_tool_defs();
  // Sensitive tools are listed like the others; approval is decided at the call and not in the
  // list.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].first, "py");
  EXPECT_EQ(defs[0].second.name, "greet");
  EXPECT_EQ(defs[0].second.description, "Says hello.");
  EXPECT_EQ(defs[0].second.parameters, Json({{"type", "object"}}));
  // After contribute, the interpreter and the argument code recognise the declared names too,
  // although no plugin service has been started yet.
  EXPECT_TRUE(executor::exec::is_tool_name("greet"));
  EXPECT_TRUE(agent::args::plugin_declares_tool("vaulted"));
  EXPECT_FALSE(executor::exec::is_tool_name("nobody_declares_this"));

  EXPECT_EQ(hooks.plugin_call_tool("vaulted", Json::object(), nullptr, guard::Policy::Deny), "Error: vaulted not approved");
  // The same Deny policy that refused "vaulted" lets "greet" through, because only sensitive tools
  // need approval. This call also starts the plugin, which gives stop below a child to end.
  auto v = core::json::parse(hooks.plugin_call_tool("greet", Json{{"who", "you"}}, nullptr, guard::Policy::Deny));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["body"], R"({"who":"you"})");
  service.stop();
  EXPECT_FALSE(plugins::child_alive(*m->get("py")));
}

}  // namespace
