// The scripted model of the Zaderurud's tests: rules by prompt text, recorded prompts, and the
// failure of a test in which two model calls run at once.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_provider.hpp"
#include "http_client.hpp"
#include "scripted_model.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeProvider;
using testing_support::ScriptedModel;

test_client::Reply ask(const FakeProvider& fake, const std::string& prompt) {
  test_client::Call c;
  c.method = "POST";
  c.url = fake.base_url() + "/v1/chat/completions";
  c.headers = {"Content-Type: application/json"};
  nlohmann::json body{{"model", "m"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", prompt}}}}};
  c.body = body.dump();
  c.send_body = true;
  return test_client::request(c);
}

TEST(ScriptedModel, AnswersByRuleAndRecordsPrompts) {
  FakeProvider fake;
  ScriptedModel model(fake);
  model.rule("classify", "messenger");  // short replies come in one piece
  model.rule("", "fallback");
  auto r = ask(fake, "please classify this page");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("messenger"), std::string::npos) << r.body;
  EXPECT_NE(ask(fake, "something else").body.find("fallback"), std::string::npos);
  ASSERT_EQ(model.prompts().size(), 2u);
  EXPECT_NE(model.prompts()[0].find("please classify this page"), std::string::npos);
  EXPECT_EQ(model.overlaps(), 0u) << "calls one after another never overlap";
}

TEST(ScriptedModel, TwoCallsAtOnceFailTheTest) {
  FakeProvider fake;
  ScriptedModel model(fake);
  model.rule("", std::string(2000, 'x'));  // long enough to be still streaming
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread first([&] { (void)ask(fake, "first"); });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * testing_support::kTimeScale);
        while (fake.active_streams() == 0 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)ask(fake, "second");
        first.join();
      },
      "two model calls at once");
  EXPECT_EQ(model.overlaps(), 1u);
}

}  // namespace
