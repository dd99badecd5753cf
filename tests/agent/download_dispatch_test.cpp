// The download_file tool through native dispatch: the download's text as the result, its
// failure after "Error: ", and the guard's judgement of the destination before any request.
#include <gtest/gtest.h>

#include "agent/dispatch/native.hpp"
#include "core/json.hpp"
#include "guard/guard.hpp"
#include "range_server.hpp"
#include "test_support.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;

class DownloadDispatchTest : public testing_support::DataDirTest {
 protected:
  // Each call gets a new Tools and guard, so only the policy and the arguments differ between
  // calls. The arguments are dumped to JSON text, and success and failure both come back in the
  // result's text.
  std::string call(guard::Policy policy, const Json& args) {
    auto t = std::make_shared<tools::Tools>(tools::ToolContext{work(), std::nullopt}, nullptr, nullptr, "s", "m");
    t->guard = std::make_shared<const guard::Guard>();
    t->policy = policy;
    agent::dispatch::NativeRun run;
    run.tools = t;
    return agent::dispatch::exec_native_tool(run, llm::ToolCallRef::make("id", "download_file", args.dump())).text;
  }
  // fs::canonical needs an existing path, so dir() must have been set up first. Resolving it keeps
  // symlinks out of the path that the expected message spells out.
  fs::path work() { return fs::canonical(dir()) / "activity" / "workspaces" / "p"; }
  void SetUp() override {
    DataDirTest::SetUp();
    fs::create_directories(work());
  }
};

TEST_F(DownloadDispatchTest, ResultsAndErrors) {
  testing_support::RangeServer server("hello");
  // X-B carries a number instead of a string; the download still succeeds and that header alone is
  // left out.
  std::string ok = call(guard::Policy::Allow, Json{{"url", server.url()}, {"path", "sub/f.txt"}, {"headers", {{"X-A", "1"}, {"X-B", 2}}}});
  EXPECT_EQ(ok, "Downloaded " + server.url() + " -> " + (work() / "sub/f.txt").string() + " (5 bytes)");
  EXPECT_EQ(testing_support::read_file(work() / "sub/f.txt"), "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers.at("x-a"), "1");
  EXPECT_EQ(server.requests()[0].headers.count("x-b"), 0u);

  EXPECT_EQ(call(guard::Policy::Allow, Json{{"url", "ftp://127.0.0.1/x"}, {"path", "g.txt"}}),
            "Error: request failed: unsupported URL scheme ftp");
  // The message counts attempts, not retries: 0 retries still makes 1 attempt.
  server.set_status(404);
  EXPECT_EQ(call(guard::Policy::Allow, Json{{"url", server.url()}, {"path", "h.txt"}, {"retries", 0}}),
            "Error: download failed after 1 attempts: server returned HTTP 404 Not Found");
}

TEST_F(DownloadDispatchTest, GuardJudgesTheDestinationFirst) {
  testing_support::RangeServer server("hello");
  // A sibling of "activity" under the data folder, hence outside work().
  fs::path outside = fs::canonical(dir()) / "outside" / "f.txt";
  std::string refused = call(guard::Policy::Deny, Json{{"url", server.url()}, {"path", outside.string()}});
  EXPECT_NE(refused.find("\u26d4 the guard refused"), std::string::npos) << refused;
  // An empty request log proves the order: the refusal came before the server was contacted, not
  // after a discarded download.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(outside));
  // Inside the workspace the same call goes through.
  std::string inside = call(guard::Policy::Deny, Json{{"url", server.url()}, {"path", "in.txt"}});
  EXPECT_EQ(inside.rfind("Downloaded ", 0), 0u) << inside;
}

}  // namespace
