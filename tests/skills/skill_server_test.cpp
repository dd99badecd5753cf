// External skill servers as real child processes: a Python server that answers 404 until a
// marker file appears, the Node interpreter choice, a program that exits at once, overlapping
// starts and the full stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/background.hpp"
#include "core/process.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using skills::SkillManager;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Answers 404 until the file "ready" exists in its folder, then 200; POST echoes its path.
constexpr const char* kServer = R"PY(
import http.server, os, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
folder = sys.argv[sys.argv.index("--dir") + 1]
with open(os.path.join(folder, "starts"), "a") as f: f.write("s")
with open(os.path.join(folder, "env"), "w") as f:
    f.write(os.environ.get("TOLVANE_SERVER_PASSWORD", "-") + " " + os.environ.get("SKILL_TEST_VAR", "-"))
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        ok = os.path.exists(os.path.join(folder, "ready"))
        self.send_response(200 if ok else 404)
        self.end_headers()
        with open(os.path.join(folder, "probes"), "a") as f: f.write("x")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n)
        if self.path == "/api/boom":
            self.send_response(500); self.end_headers(); self.wfile.write(b"boom"); return
        if self.path == "/api/empty":
            self.send_response(204); self.end_headers(); return
        self.send_response(200)
        self.end_headers()
        self.wfile.write(self.path.encode() + b" " + body)
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
)PY";

class SkillServerTest : public testing_support::DataDirTest {
 protected:
  fs::path skills() const { return dir() / "config" / "ai" / "skills"; }
  void server_skill(const std::string& name, const std::string& program, bool ready = true,
                    const std::string& extra = "") {
    put(skills() / name / "SKILL.md", "---\nname: " + name + "\nserver: server.py\n" + extra + "---\nUse it.");
    put(skills() / name / "server.py", program);
    if (ready) put(skills() / name / "ready", "");
  }
  bool process_exists(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
};

TEST_F(SkillServerTest, ProbesUntilHealthyThenReusesTheRunningServer) {
  server_skill("py", kServer, false);
  auto m = SkillManager::create(dir());
  // The server gets the program's environment, but never the server password.
  setenv("TOLVANE_SERVER_PASSWORD", "hunter2", 1);
  setenv("SKILL_TEST_VAR", "kept", 1);
  // The marker appears once the server has answered a probe with 404.
  std::thread marker([&] {
    for (int i = 0; i < 1000 * testing_support::kTimeScale && !fs::exists(skills() / "py" / "probes"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    put(skills() / "py" / "ready", "");
  });
  auto url = skills::server::ensure_server(m, "py");
  marker.join();
  ASSERT_TRUE(url.ok()) << url.error().message;
  ASSERT_TRUE(url.value());
  std::ifstream probes(skills() / "py" / "probes");
  std::string seen((std::istreambuf_iterator<char>(probes)), {});
  EXPECT_GE(seen.size(), 2u);  // the 404 answers were probed again
  auto rec = m->get("py");
  ASSERT_TRUE(rec->server_pid);
  EXPECT_EQ(*url.value(), "http://127.0.0.1:" + std::to_string(rec->state.port));
  EXPECT_TRUE(fs::exists(skills() / "py" / "server.log"));
  unsetenv("TOLVANE_SERVER_PASSWORD");
  unsetenv("SKILL_TEST_VAR");
  std::ifstream env(skills() / "py" / "env");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(env)), {}), "- kept");

  // The second call answers the same URL without a new process.
  auto again = skills::server::ensure_server(m, "py");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again.value(), *url.value());
  EXPECT_EQ(m->get("py")->server_pid, rec->server_pid);

  const uint32_t pid = *rec->server_pid;
  EXPECT_EQ(m->list_json()[0]["server_running"], true);
  // A server killed from outside is not listed as running.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  bool listed_dead = false;
  for (int i = 0; i < 500 * testing_support::kTimeScale && !listed_dead; ++i) {
    listed_dead = m->list_json()[0]["server_running"] == false;
    if (!listed_dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listed_dead);
  m->shutdown_all();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(m->get("py")->state.port, 0);
  EXPECT_FALSE(m->get("py")->server_pid);
}

TEST_F(SkillServerTest, AProgramThatExitsFailsEarlyAndKeepsThePort) {
  server_skill("quits", "import sys\nsys.exit(3)\n");
  auto m = SkillManager::create(dir());
  const auto start = std::chrono::steady_clock::now();
  auto r = skills::server::ensure_server(m, "quits");
  ASSERT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5 * testing_support::kTimeScale));
  auto rec = m->get("quits");
  const std::string url = "http://127.0.0.1:" + std::to_string(rec->state.port);
  EXPECT_NE(rec->state.port, 0);
  EXPECT_FALSE(rec->server_pid);
  EXPECT_EQ(r.error().message, "Skill 'quits' server at " + url + " did not become healthy within 15s. Check the log at " +
                                   (skills() / "quits" / "server.log").string());
  EXPECT_FALSE(m->child_alive("quits"));
  // The recorded port is tried again by the next start.
  const uint16_t port = rec->state.port;
  (void)skills::server::ensure_server(m, "quits");
  EXPECT_EQ(m->get("quits")->state.port, port);
}

TEST_F(SkillServerTest, NodeIsTheInterpreterForNodeSkills) {
  // A node script that records its arguments, then serves.
  put(skills() / "nd" / "SKILL.md", "---\nname: nd\nenv: node\nserver: server.js\n---\n");
  put(skills() / "nd" / "server.js",
      "const fs=require('fs');const a=process.argv;fs.writeFileSync(a[a.indexOf('--dir')+1]+'/argv',"
      "JSON.stringify(a.slice(1)));require('http').createServer((q,s)=>{s.end('ok')})"
      ".listen(+a[a.indexOf('--port')+1],'127.0.0.1');");
  if (core::process::find_program("node").empty()) GTEST_SKIP() << "node is not installed";
  auto m = SkillManager::create(dir());
  auto r = skills::server::ensure_server(m, "nd");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::ifstream argv(skills() / "nd" / "argv");
  std::string seen((std::istreambuf_iterator<char>(argv)), {});
  const auto port = std::to_string(m->get("nd")->state.port);
  EXPECT_EQ(seen, "[\"" + (skills() / "nd" / "server.js").string() + "\",\"--port\",\"" + port + "\",\"--dir\",\"" +
                      (skills() / "nd").string() + "\"]");
  m->shutdown_all();
}

TEST_F(SkillServerTest, OverlappingStartsStartOneProcess) {
  server_skill("many", kServer);
  put(skills() / "plain" / "SKILL.md", "---\nname: plain\ninteractive: true\n---\n");
  auto m = SkillManager::create(dir());
  auto none = skills::server::ensure_server(m, "plain");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  EXPECT_EQ(skills::server::ensure_server(m, "ghost").error().message, "Skill 'ghost' not found.");

  std::vector<std::string> urls(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      auto r = skills::server::ensure_server(m, "many");
      if (r.ok() && r.value()) urls[i] = *r.value();
    });
  for (auto& t : threads) t.join();
  for (const auto& u : urls) EXPECT_EQ(u, urls[0]);
  std::ifstream starts(skills() / "many" / "starts");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(starts)), {}), "s");
  EXPECT_TRUE(m->child_alive("many"));
  const auto pid = *m->get("many")->server_pid;
  m->shutdown_all();
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace

namespace {

// A skill with built-in endpoints is served by the built-in server, never by its program; the
// server's port is recorded for the skill.
TEST_F(SkillServerTest, BuiltinEndpointsWinOverTheServerProgram) {
  server_skill("both", kServer);
  put(skills() / "both" / "server" / "endpoints" / "hello.js", "return 1;");
  auto m = SkillManager::create(dir());
  EXPECT_EQ(m->get("both")->to_json()["builtin_endpoints"], core::json::Json::parse(R"(["hello"])"));
  auto r = skills::server::ensure_server(m, "both");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r.value());
  EXPECT_EQ(*r.value(), "http://127.0.0.1:" + std::to_string(m->get("both")->state.port));
  EXPECT_FALSE(fs::exists(skills() / "both" / "starts"));
  EXPECT_FALSE(m->get("both")->server_pid);
  skills::embedded::stop("both");
}

}  // namespace


namespace {

// At boot only installed external servers start.
TEST_F(SkillServerTest, BootStartsInstalledExternalServersOnly) {
  server_skill("on", kServer);
  server_skill("off", kServer);
  put(skills() / "state.json", R"({"on":{"status":"installed"},"off":{"status":"Installed"}})");
  auto m = SkillManager::create(dir());
  skills::server::spawn_boot_servers(m);
  ASSERT_TRUE(core::background::join_all(std::chrono::seconds(20 * testing_support::kTimeScale)));
  EXPECT_TRUE(m->get("on")->server_pid);
  EXPECT_TRUE(m->child_alive("on"));
  EXPECT_FALSE(m->get("off")->server_pid);
  EXPECT_FALSE(fs::exists(skills() / "off" / "starts"));
  m->shutdown_all();
}

}  // namespace

namespace {

// A start that comes after the process began to stop (a send still under way) leaves no
// server behind: it is refused, and a server whose start was already past that check is
// ended as soon as its handle is handed over.
TEST_F(SkillServerTest, NothingStartsOnceTheStopBegan) {
  server_skill("late", kServer);
  auto root = SkillManager::create(dir());
  root->begin_shutdown();
  root->shutdown_all();
  auto r = skills::server::ensure_server(root, "late");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Skill 'late' server was not started: the manager is shutting down");
  EXPECT_FALSE(root->child_alive("late"));
  // A company's manager made after the stop is stopped too.
  EXPECT_TRUE(root->for_company("acme")->shutting_down());

  core::process::Options o;
  o.argv = {"/bin/sh", "-c", "sleep 300"};
  o.in = o.out = o.err = core::process::Stdio::Null;
  auto child = core::process::spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const pid_t pid = child->pid();
  root->store_child("late", std::move(*child));
  EXPECT_FALSE(root->child_alive("late"));
  EXPECT_FALSE(process_exists(uint32_t(pid)));
}

}  // namespace
