// The provider helpers and probes in process: thinking hints, key masking, the backfill
// gate, the image lookup, staff re-pointing through the staff seam, probe fallbacks and the
// stop of running probes.
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/providers/providers.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::RecordedRequest;
namespace providers = api::providers;

// Grade 2 is matched without regard to case, as "deepseek-REASONER" shows. Look-alikes pin the
// edges: "foo1" counts although "o1" stands inside it, "fo-1" does not, and "o3" counts at the
// start of "o3-mini" but not at the end of "gpt-o3".
TEST(ProviderHelpers, ThinkingHint) {
  const std::pair<const char*, int> cases[] = {
      {"deepseek-REASONER", 2}, {"x-deepseek-v4-pro", 2}, {"gemini-2.5-flash", 1}, {"qwen-thinking", 1},
      {"fo-1", 0},              {"foo1", 1},              {"o3-mini", 1},          {"gpt-o3", 0},
      {"gpt-4o", 0},            {"deepseek-chat", 0},     {"claude-3-5-sonnet-20241022", 0}};
  for (const auto& [id, level] : cases) EXPECT_EQ(providers::model_thinking_hint(id), level) << id;
}

TEST(ProviderHelpers, MaskedKeys) {
  // A key of up to eight characters is hidden whole; from nine on the last four show, so
  // "123456789" ends in "6789". The stars number eight whatever the length, and an empty key stays
  // empty. The umlaut case checks that characters are counted, not bytes: "grün" takes five bytes
  // in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"abc", "********"}, {"12345678", "********"}, {"sk-abcdefghi", "********fghi"},
      {"123456789", "********6789"}, {"schlüssel-grün", "********grün"}};
  for (const auto& [key, masked] : cases) EXPECT_EQ(providers::mask_key(key), masked) << key;
}

// The gate takes no state object, so what it remembers outlives this test; the ids here must not
// be reused by another test in the same process.
TEST(ProviderHelpers, BackfillGateAnswersOncePerJoinedPair) {
  EXPECT_TRUE(api::probe_backfill_should_attempt("gate-p", "m"));
  EXPECT_FALSE(api::probe_backfill_should_attempt("gate-p", "m"));
  EXPECT_TRUE(api::probe_backfill_should_attempt("gate-q:", "m"));
  // "gate-q:" with "m" and "gate-q" with ":m" both join to "gate-q::m", so the second pair is
  // refused although its parts differ.
  EXPECT_FALSE(api::probe_backfill_should_attempt("gate-q", ":m"));  // the same joined key
}

class ProvidersState : public testing_support::DataDirTest {
 protected:
  // Writes providers.json from `providers` (a JSON object keyed by id) and opens the state.
  void open(const ordered_json& providers) {
    std::filesystem::create_directories(dir() / "config");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // state below reads the directory.
    std::ofstream(dir() / "config" / "providers.json") << providers.dump(2);
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
  }
  void TearDown() override {
    // Probes run in the background on this state, so they are stopped before the base teardown.
    // The pointer is null in a test that ended before open().
    if (app_) app_->services.stop_all();
    testing_support::DataDirTest::TearDown();
  }
  // Looks the model up afresh in the store on each call, so a test sees what a finished probe
  // wrote. An unknown provider or model gives nullopt.
  std::optional<models::Model> model(const std::string& pid, const std::string& id) {
    auto p = app_->providers.with([&](stores::providers::ProviderStore& s) { return s.get_provider(pid); });
    if (!p) return std::nullopt;
    for (const auto& m : p->models)
      if (m.id == id) return m;
    return std::nullopt;
  }
  // The id must be stored already, since the result is dereferenced unchecked. The probes take
  // this snapshot as an argument.
  models::Provider provider(const std::string& pid) {
    return *app_->providers.with([&](stores::providers::ProviderStore& s) { return s.get_provider(pid); });
  }

  static ordered_json prov(const std::string& id, const std::string& name, const std::string& base,
                           ordered_json models) {
    return {{"id", id}, {"name", name}, {"base_url", base}, {"api_key", ""}, {"models", std::move(models)},
            {"tools_base_url", ""}, {"tools_key", ""}};
  }
  static ordered_json mdl(const std::string& id, ordered_json extra = ordered_json::object()) {
    ordered_json m = {{"id", id}, {"name", id}, {"enabled", true}, {"tools", ordered_json::array()}};
    // Keys in `extra` replace the defaults above: {"enabled", false} turns the model off, while
    // is_default is simply added.
    m.update(extra);
    return m;
  }

  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
};

TEST_F(ProvidersState, ImageLookupAskedProviderDecidesElseFirstWithTheId) {
  open({{"pa", prov("pa", "a", "http://127.0.0.1:1/a", {mdl("m", {{"supports_image", true}})})},
        {"pb", prov("pb", "b", "http://127.0.0.1:1/b", {mdl("m")})},
        {"pc", prov("pc", "c", "http://127.0.0.1:1/c", ordered_json::array())}});
  EXPECT_FALSE(providers::model_supports_image(*app_, "pb", "m"));  // absent counts as false
  EXPECT_TRUE(providers::model_supports_image(*app_, "pc", "m"));   // pc lacks it: pa's flag
  // A blank provider id counts as none asked, so the first provider holding "m" decides, which is
  // pa with its flag set.
  EXPECT_TRUE(providers::model_supports_image(*app_, "  ", "m"));
  // A blank model id is false even though pa exists and has a model with the flag.
  EXPECT_FALSE(providers::model_supports_image(*app_, "pa", " "));
}

// The staff store the state registers: members on a model that is no longer enabled move to
// the default model; members on an enabled model, or following the default, stay.
TEST_F(ProvidersState, RepointingMovesStaleStaffModelsToTheDefault) {
  const auto staff_dir = dir() / "config" / "ai" / "staff";
  // One folder per case: two enabled models, a disabled one, one that no provider has, and an
  // empty value that means following the default.
  for (const auto& [folder, model] : std::map<std::string, std::string>{
           {"a", "on-a"}, {"b", "on-b"}, {"c", "off"}, {"d", "gone"}, {"e", ""}}) {
    std::filesystem::create_directories(staff_dir / folder);
    std::ofstream(staff_dir / folder / "staff.toml") << "name = \"" << folder << "\"\nmodel = \"" << model << "\"\n";
  }
  // pb is written first in the file, so "def-a" winning below shows that the ids are compared and
  // not the file order.
  open({{"pb", prov("pb", "b", "http://127.0.0.1:1/b", {mdl("on-b", {{"is_default", true}})})},
        {"pa", prov("pa", "a", "http://127.0.0.1:1/a",
                    {mdl("on-a"), mdl("off", {{"enabled", false}}), mdl("def-a", {{"is_default", true}})})}});
  auto staff = app_->services.get<providers::StaffModels>(providers::kStaffService);
  ASSERT_TRUE(staff);
  testing::internal::CaptureStderr();
  providers::repoint_staff_models(*app_);
  (void)testing::internal::GetCapturedStderr();
  auto model_of = [&](const std::string& folder) {
    std::ifstream in(staff_dir / folder / "staff.toml");
    // Eight characters, the length of "model = ", are cut off and the quotes stay. An empty model
    // thus reads as two quotes, while a file without the line gives an empty string.
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("model = ", 0) == 0) return line.substr(8);
    return std::string();
  };
  // Both providers have a default: the lower provider id wins.
  EXPECT_EQ(model_of("a"), "\"on-a\"");
  EXPECT_EQ(model_of("b"), "\"on-b\"");
  EXPECT_EQ(model_of("c"), "\"def-a\"");
  EXPECT_EQ(model_of("d"), "\"def-a\"");
  EXPECT_EQ(model_of("e"), "\"\"");  // it follows the default already

  // With nothing enabled the stale members are set to follow the default.
  app_->providers.with([](stores::providers::ProviderStore& s) {
    // "on-a" goes with its provider, so member a, which stayed put in the first run, is stale in
    // the second.
    s.delete_provider("pb");
    s.delete_provider("pa");
  });
  testing::internal::CaptureStderr();
  providers::repoint_staff_models(*app_);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(model_of("a"), "\"\"");
}

TEST_F(ProvidersState, ProbesOfOtherDialectsFallBackOnTheStoredLevel) {
  FakeProvider fake;
  // c1 has a stored level to fall back on and c2 has none, which separates the two outcomes
  // checked below.
  open({{"an", prov("an", "anthropic", fake.base_url(), {mdl("c1", {{"reasoning_effort", "medium"}}), mdl("c2")})}});
  for (const char* id : {"c1", "c2"}) {
    providers::probe_model_reasoning_effort(st_, "an", id, provider("an"));
    providers::probe_model_image_support(st_, "an", id, provider("an"));
  }
  // The probes finish in the background, so the store is read after they are idle.
  ASSERT_TRUE(providers::wait_probes_idle(*app_, std::chrono::seconds(10)));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(model("an", "c1")->supported_efforts, std::vector<std::string>{"medium"});
  EXPECT_EQ(model("an", "c1")->supports_thinking, true);
  // Without a stored level the list stays unset, meaning unknown, which differs from a known empty
  // list.
  EXPECT_FALSE(model("an", "c2")->supported_efforts.has_value());
  EXPECT_FALSE(model("an", "c2")->supports_image.has_value());
}

TEST_F(ProvidersState, AnInconclusiveLevelDropsTheProbeToTheFallback) {
  FakeProvider fake;
  // The reply depends on the level tried: a 422 that names the field rules that level out and the
  // probe goes on, while a 500 settles nothing and ends it. A request without a level gets a 200.
  fake.on_request([](const RecordedRequest& r) -> std::optional<FakeReply> {
    const auto level = r.json.value("reasoning_effort", std::string());
    if (level == "high") return FakeReply::raw(500, R"({"error":"busy"})", "application/json");
    if (level == "medium") return FakeReply::raw(422, R"({"error":"bad reasoning_effort"})", "application/json");
    return FakeReply::raw(200, "{}", "application/json");
  });
  open({{"p", prov("p", "local", fake.base_url(), {mdl("m", {{"reasoning_effort", "minimal"}})})}});
  providers::probe_model_reasoning_effort(st_, "p", "m", provider("p"));
  ASSERT_TRUE(providers::wait_probes_idle(*app_, std::chrono::seconds(10)));
  EXPECT_EQ(fake.request_count(), 3u);  // low, medium (left out), high (inconclusive): the end
  auto m = model("p", "m");
  // The accepted "low" is discarded with the rest of the unfinished probe: the list holds just the
  // stored "minimal", and the stored level itself is cleared.
  EXPECT_EQ(m->supported_efforts, std::vector<std::string>{"minimal"});
  EXPECT_FALSE(m->reasoning_effort.has_value());
  EXPECT_FALSE(m->effort_format.has_value());

  // A model with a known list (even an empty one) starts no effort probe; a blank id none.
  providers::probe_model_reasoning_effort(st_, "p", "m", provider("p"));
  providers::probe_model_reasoning_effort(st_, "p", "  ", provider("p"));
  providers::probe_model_image_support(st_, "p", "  ", provider("p"));
  ASSERT_TRUE(providers::wait_probes_idle(*app_, std::chrono::seconds(10)));
  // Still the three requests of the first probe, so none of the calls above reached the provider.
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(ProvidersState, StoppingTheServicesCancelsAndJoinsRunningProbes) {
  FakeProvider fake;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake.on_request([&](const RecordedRequest&) -> std::optional<FakeReply> {
    std::unique_lock g(mu);
    // Holds the reply back so that the probe is caught in the middle of its request. The
    // ten-second limit keeps a failed test from hanging here.
    cv.wait_for(g, std::chrono::seconds(10), [&] { return release; });
    return FakeReply::raw(200, "{}", "application/json");
  });
  open({{"p", prov("p", "local", fake.base_url(), {mdl("m")})}});
  providers::probe_model_image_support(st_, "p", "m", provider("p"));
  // Without this wait the stop could come before the probe had sent anything, and no running
  // request would be cancelled.
  ASSERT_TRUE(fake.wait_for_requests(1));

  auto started = std::chrono::steady_clock::now();
  app_->services.stop_all();
  // Three seconds is well under the ten the reply is held, so returning in time shows that the
  // request was cancelled and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A zero timeout passes only if no probe is left at this moment, so stop_all() must have joined
  // it.
  EXPECT_TRUE(providers::wait_probes_idle(*app_, std::chrono::milliseconds(0)));
  EXPECT_FALSE(model("p", "m")->supports_image.has_value());  // no verdict stored

  providers::probe_model_image_support(st_, "p", "m", provider("p"));  // refused once stopped
  EXPECT_TRUE(providers::wait_probes_idle(*app_, std::chrono::milliseconds(0)));
  {
    // The flag changes under the mutex, so the handler cannot miss the wake-up between testing it
    // and going to sleep.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  // The one request is that of the cancelled probe; the refused one sent nothing.
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
