// The plugin host object `tvp` in a real engine context: its members and their order, the
// plain functions' rules, the log file, the capped sleep and the account summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "auth_tolvane/auth.hpp"
#include "core/json.hpp"
#include "js/engine.hpp"
#include "plugins/quickjs/bindings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace pq = plugins::quickjs;

namespace {

// The context is declared after the runtime it was made from, so it is destroyed first.
class HostObject : public testing_support::DataDirTest {
 protected:
  std::unique_ptr<js::Runtime> rt = js::Runtime::create().value();
  std::unique_ptr<js::Context> cx = js::Context::create(*rt).value();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();

  fs::path log_file() const { return dir() / "plugins" / "demo" / "service.log"; }

  // Has to run before the first eval, since it puts tvp into the context. The log's folder is made
  // here but not the log file itself.
  void install() {
    fs::create_directories(log_file().parent_path());
    pq::BindingInputs in{log_file(), dir(), "tok", "http://127.0.0.1:8095", "demo", 4321, clock};
    ASSERT_TRUE(pq::register_bindings(*cx, in).ok());
  }
  // The value of an expression (awaited), as JSON text; an exception as "THROW <message>".
  std::string eval(const std::string& expr) {
    // The async wrapper lets plain values and promises take the same route. Strings come back with
    // their JSON quotes, so abc is "\"abc\"". undefined has no JSON text and gets its own word.
    // Text that doesn't parse can't reach the catch and ends up under EVAL.
    auto p = cx->eval("(async () => { try { const v = await (" + expr +
                      "); return v === undefined ? 'undefined' : JSON.stringify(v); }"
                      " catch (e) { return 'THROW ' + e.message; } })()");
    if (!p.ok()) return "EVAL " + p.error().message;
    auto t = cx->await_text(p.value());
    return t.ok() ? t.value() : "AWAIT " + t.error().message;
  }
  void SetUp() override {
    // The base class comes first because install builds its paths from dir().
    DataDirTest::SetUp();
    install();
  }
};

TEST_F(HostObject, MembersInOrderAndEnv) {
  // Object.keys lists string keys in the order they were added, so this also pins the order of
  // registration.
  EXPECT_EQ(eval("Object.keys(tvp).join(',')"),
            "\"env,tolvaneAuth,log,__sleep,uuid,b64enc,b64dec,http,sockConnect,sockUpgradeTls,sockRead,"
            "sockWrite,sockClose,wsConnect,wsRecv,wsSend,wsClose,sha256,randomHex,stateRead,stateWrite,configRead\"");
  EXPECT_EQ(eval("Object.keys(tvp.env).join(',')"), "\"name,port,token,hostUrl,dataDir\"");
  EXPECT_EQ(eval("[typeof tvp.env.port, tvp.env.port, tvp.env.name, tvp.env.token, tvp.env.hostUrl]"),
            R"(["number",4321,"demo","tok","http://127.0.0.1:8095"])");
  EXPECT_EQ(eval("tvp.env.dataDir"), core::json::Json(dir().native()).dump());
  // Outside a plugin engine the sockets are not there, the WebSockets are; bad arguments
  // throw at the call.
  EXPECT_EQ(eval("tvp.wsRecv(5, 0)"), R"("{\"ok\":false,\"error\":\"unknown websocket id\"}")");
  // rfind(text, 0) == 0 means "starts with"; the rest of the engine's message is left open.
  EXPECT_EQ(eval("tvp.wsConnect('ws://127.0.0.1:1/', '{}')").rfind("THROW Error converting from js", 0), 0u);
  EXPECT_EQ(eval("tvp.sockRead('a', 1, 1)").rfind("THROW Error converting from js", 0), 0u);
  EXPECT_EQ(eval("tvp.sockClose(3)"), "undefined");
}

TEST_F(HostObject, PlainFunctions) {
  struct Case { std::string expr, want; };
  // b64enc keeps the low byte of a character: U+0141 becomes 0x41, hence QQ==. b64dec trims the
  // ends only; missing padding or an inner space gives "". So does YR==, because the R leaves
  // nonzero bits (0001) after the single byte.
  for (const auto& c : std::vector<Case>{
           {"tvp.b64enc('abc')", "\"YWJj\""},
           {"tvp.b64enc('\\u00ff')", "\"/w==\""},
           {"tvp.b64enc('\\u0141')", "\"QQ==\""},
           {"tvp.b64dec('  YWJj \\n')", "\"abc\""},
           {"tvp.b64dec('YWJ')", "\"\""},
           {"tvp.b64dec('YW Jj')", "\"\""},
           {"tvp.b64dec('YR==')", "\"\""},
           {"tvp.sha256('')", "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""},
           {"tvp.sha256('\\u00e9')", "\"4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c\""},
           {"[0, 16, 1000, 2.9].map(n => tvp.randomHex(n).length)", "[2,32,128,4]"},
           {"/^[0-9a-f]{64}$/.test(tvp.randomHex(32)) && tvp.randomHex(32) !== tvp.randomHex(32)", "true"},
           {"(u => [u.length, u[8], u[13], u[14], u[18], u[23]])(tvp.uuid())", R"([36,"-","-","4","-","-"])"},
           {"tvp.log('info', 'x', 'extra')", "undefined"},
       })
    EXPECT_EQ(eval(c.expr), c.want) << c.expr;
  // A missing argument, a wrong type and a negative count throw, unlike malformed base64, which
  // yields an empty string.
  for (const char* bad : {"tvp.sha256()", "tvp.b64enc(5)", "tvp.randomHex('x')", "tvp.randomHex(-1)", "tvp.stateRead(1)"})
    EXPECT_EQ(eval(bad).rfind("THROW Error converting from js", 0), 0u) << bad;
}

TEST_F(HostObject, StateAndConfigNames) {
  // An unwritten key reads as "", just like an empty value would.
  EXPECT_EQ(eval("tvp.stateRead('counter')"), "\"\"");
  EXPECT_EQ(eval("tvp.stateWrite('counter', '1')"), "true");
  EXPECT_EQ(eval("tvp.stateRead('counter')"), "\"1\"");
  std::ifstream in(dir() / "data" / "counter");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
  EXPECT_EQ(eval("tvp.stateWrite('cache.json', '{}')"), "true");
  // A refused name makes stateWrite return false and does not throw.
  for (const char* bad : {"a/b", "", "caf\\u00e9", "..", "a b"})
    EXPECT_EQ(eval(std::string("tvp.stateWrite('") + bad + "', 'x')"), "false") << bad;
  EXPECT_EQ(eval("tvp.stateRead('..')"), "\"\"");
  EXPECT_EQ(eval("tvp.stateWrite('a..b', 'two dots')"), "true");  // a state key may hold ".."
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(dir() / "data")) files.push_back(e.path().filename());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a..b", "cache.json", "counter"}));  // no temporary left

  fs::create_directories(dir() / "config");
  std::ofstream(dir() / "config" / "app.toml") << "raw = 1\n";
  EXPECT_EQ(eval("tvp.configRead('app.toml')"), "\"raw = 1\\n\"");
  // configRead refuses a..b, which is a valid state key. Refused and missing names both read as
  // "".
  for (const char* bad : {"", "a..b", "../app.toml", "x/app.toml", "missing"})
    EXPECT_EQ(eval(std::string("tvp.configRead('") + bad + "')"), "\"\"") << bad;
}

TEST_F(HostObject, LogGoesToStdoutAndTheLogFile) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(eval("tvp.log('warn', 'disk low')"), "undefined");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[plugin:warn] disk low\n"), std::string::npos);
  // The file gets exactly the same line as stdout, with no timestamp or other prefix.
  std::ifstream in(log_file());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[plugin:warn] disk low\n");
  // A log file that cannot be opened: still undefined.
  fs::remove(log_file());
  // A folder in the log file's place makes opening it fail whatever the user's permissions are.
  fs::create_directories(log_file());
  testing::internal::CaptureStdout();
  EXPECT_EQ(eval("tvp.log('error', 'still')"), "undefined");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[plugin:error] still"), std::string::npos);
}

TEST_F(HostObject, SleepIsCappedAtOneHour) {
  // 5000000 ms would be 1 h 23 min 20 s, well over the cap. String(r) turns the undefined result
  // into text that can be compared.
  auto p = cx->eval("(async () => { const r = await tvp.__sleep(5000000); return String(r); })()");
  ASSERT_TRUE(p.ok());
  auto start = clock->now();
  // await_text blocks this thread, so another one has to move the clock. It first waits until the
  // sleeper has registered; advancing earlier would leave the sleep waiting for a later deadline.
  std::thread pump([&] {
    while (clock->waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(clock->next_deadline() - start, std::chrono::hours(1));
    clock->advance(std::chrono::hours(1));
  });
  auto t = cx->await_text(p.value());
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a joinable thread
  // ends the process.
  pump.join();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), "undefined");
}

TEST_F(HostObject, AccountSummaryFollowsALogin) {
  // tolvaneAuth returns JSON as a string and eval encodes that string once more, hence two parses.
  auto before = core::json::parse(core::json::parse(eval("tvp.tolvaneAuth()")).value().get<std::string>()).value();
  EXPECT_EQ(before["logged_in"], false);
  EXPECT_EQ(before["api_token"], "");
  EXPECT_TRUE(before["user_id"].is_null());
  EXPECT_EQ(before["email"], "");
  auth_tolvane::TolvaneAuth a;
  a.api_token = "secret";
  a.user_id = 77;
  a.email = "a@b.c";
  // The login is saved after the bindings were registered, so the next call has to see the changed
  // account without a new install.
  auth_tolvane::save_auth(dir(), a);
  std::string text = core::json::parse(eval("tvp.tolvaneAuth()")).value().get<std::string>();
  auto after = core::json::parse(text).value();
  EXPECT_EQ(after["logged_in"], true);
  EXPECT_EQ(after["api_token"], "secret");
  EXPECT_EQ(after["user_id"], 77);
  // The keys are compared unsorted: their order is part of the result.
  std::vector<std::string> keys;
  for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"logged_in", "api_token", "api_base", "web", "user_id", "email"}));
}

}  // namespace
