// The Zaderurud's model gate and model choice against the fake provider on loopback: one call
// at a time in arrival order, retries with their waits on a manual clock, the pre-flight, and
// which model, effort and token limit a call carries.
#include <gtest/gtest.h>

#include <thread>

#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "scripted_model.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/ops/office.hpp"
#include "secretary/ops/state.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"

namespace {

using namespace secretary::drive;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::kTimeScale;
using Steady = std::chrono::steady_clock;

// Fixture for the gate tests: a loopback provider, an app state in a temporary directory and one
// provider with the model "m1", which is thereby the default. Tests script replies on fake and
// read the recorded requests back.
class DriveGate : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    state = app_state::AppState::new_in_dir(dir());
    provider_id = add_provider("fake", "m1");
  }
  // Whatever its name, a provider added here points at the same loopback server. The name still
  // matters: "anthropic" selects another request path. An empty key is resolved as no key.
  std::string add_provider(const std::string& name, const std::string& model, const std::string& key = "sk-test") {
    return state->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider(name, fake.base_url(), key);
      s.add_model(p.id, model, model);
      return p.id;
    });
  }
  void set_thinking_mode(const std::string& mode) {
    auto m = secretary::manager_of(*state);
    // Loads the stored settings and changes the one field, so the others are saved back as they
    // were.
    auto cfg = m->load();
    cfg.thinking_mode = mode;
    ASSERT_TRUE(m->save_for("default", cfg).ok());
  }
  static std::vector<llm::ChatRequestMessage> ask(const std::string& text) {
    return {llm::ChatRequestMessage::simple("system", "You are a test."), llm::ChatRequestMessage::simple("user", text)};
  }

  // Declared before state and therefore destroyed after it: the server outlives the app state that
  // holds its address.
  FakeProvider fake;
  std::shared_ptr<app_state::AppState> state;
  std::string provider_id;
};

// Runs `call` on a thread and moves the manual clock to each wait's end until it returns; the
// waits in the order they were passed.
template <class F>
std::vector<int64_t> pump(core::ManualClock& clock, F call) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  std::vector<int64_t> waits;
  const auto until = Steady::now() + std::chrono::seconds(30 * kTimeScale);
  while (!done && Steady::now() < until) {
    if (clock.waiters() > 0) {
      const auto next = clock.next_deadline();
      // Skips two cases: a wait without a time limit, whose deadline is the maximum, and a
      // deadline already reached whose thread has not woken yet. The latter would be recorded a
      // second time as a wait of 0.
      if (next != core::Clock::time_point::max() && next > clock.now()) {
        // Stored as a length from the current manual time, not as a point in time, so 10 s, 10 s
        // and 30 s appear as 10000, 10000, 30000 and not as running totals.
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.now()).count());
        clock.advance_to_next_deadline();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // After the join the caller may read what `call` wrote without a lock.
  t.join();
  return waits;
}

TEST_F(DriveGate, TwoCallsTakeTurnsInArrivalOrder) {
  std::mutex mu;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> served;
  fake.on_request([&](const testing_support::RecordedRequest&) -> std::optional<FakeReply> {
    const auto start = Steady::now();
    // Holding each answer back for 100 ms leaves room for a second request to arrive early if the
    // gate let it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard g(mu);
    served.emplace_back(start, Steady::now());
    // Numbered under the lock by order of completion, so "answer 1" goes to the call that was
    // served first.
    return FakeReply::text("answer " + std::to_string(served.size()));
  });
  // Both start as failures, so a thread that stored nothing cannot pass for a success.
  core::Result<std::string> first = core::fail(""), second = core::fail("");
  std::thread a([&] { first = generate_selected(*state, ask("first")); });
  // The second starts while the first holds the permit.
  const auto until = Steady::now() + std::chrono::seconds(5 * kTimeScale);
  while (fake.request_count() == 0 && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] { second = generate_selected(*state, ask("second")); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "answer 1");
  EXPECT_EQ(*second, "answer 2");
  ASSERT_EQ(served.size(), 2u);
  // The start of the second request is compared with the end of the first; an overlap would make
  // it the earlier of the two.
  EXPECT_GE(served[1].first, served[0].second) << "the second request arrived before the first was answered";
  EXPECT_FALSE(secretary_llm_gate().held());
}

TEST_F(DriveGate, AStoppedWaiterLeavesTheQueue) {
  LlmGate& gate = secretary_llm_gate();
  // The test takes the only permit itself, so the call on the thread has to queue and cannot reach
  // the provider.
  ASSERT_TRUE(gate.acquire(*core::system_clock(), {}));
  std::stop_source stop;
  std::optional<llm::LlmResult<llm::LlmResponse>> r;
  std::thread t([&] {
    auto cfg = resolve_drive_model(*state);
    r = secretary_generate(*cfg, ask("never sent"), Waits{core::system_clock(), stop.get_token()});
  });
  const auto until = Steady::now() + std::chrono::seconds(5 * kTimeScale);
  while (gate.waiting() == 0 && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
  // which terminates the program, and would keep the permit taken.
  EXPECT_EQ(gate.waiting(), 1u);
  stop.request_stop();
  t.join();
  // Checked while the permit is still held: the waiter left because of the stop and not because
  // its turn came.
  EXPECT_EQ(gate.waiting(), 0u);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().code, "interrupted");
  gate.release();
  // Counted after the release, so the stopped call did not send anything even once the gate was
  // free again.
  EXPECT_EQ(fake.request_count(), 0u);
  // The gate still serves the next call.
  fake.push(FakeReply::text("ok"));
  EXPECT_EQ(generate_selected(*state, ask("later")).value(), "ok");
}

TEST_F(DriveGate, RetryableFailuresWaitTheTableAndLogOnlyTheCode) {
  // The provider's message contains an address and a key on purpose. The exact comparison of the
  // log below shows that neither is printed, just the code "overloaded".
  for (int i = 0; i < 3; ++i)
    fake.push(FakeReply::http_error(503, R"({"error":{"message":"busy at https://secret.example/v1 key sk-test"}})"));
  fake.push(FakeReply::text("finally"));
  core::ManualClock clock;
  core::Result<std::string> r = core::fail("");
  testing::internal::CaptureStderr();
  const auto waits = pump(clock, [&] { r = generate_selected(*state, ask("hi"), Waits{std::shared_ptr<core::Clock>(&clock, [](auto*) {}), {}}); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "finally");
  // Three failures, three waits, then the fourth request succeeds.
  EXPECT_EQ(waits, (std::vector<int64_t>{10000, 10000, 30000}));
  EXPECT_EQ(fake.request_count(), 4u);
  EXPECT_EQ(err,
            "[secretary] LLM call failed (overloaded; attempt 1/5) \u2014 waiting 10000ms before retry\n"
            "[secretary] LLM call failed (overloaded; attempt 2/5) \u2014 waiting 10000ms before retry\n"
            "[secretary] LLM call failed (overloaded; attempt 3/5) \u2014 waiting 30000ms before retry\n");
}

TEST_F(DriveGate, FiveFailuresAreFinalAndRetryAfterIsCapped) {
  for (int i = 0; i < 5; ++i) fake.push(FakeReply::http_error(500, R"({"error":{"message":"oops"}})"));
  core::ManualClock clock;
  auto shared = std::shared_ptr<core::Clock>(&clock, [](auto*) {});
  core::Result<std::string> r = core::fail("");
  testing::internal::CaptureStderr();
  auto waits = pump(clock, [&] { r = generate_selected(*state, ask("hi"), Waits{shared, {}}); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.ok());
  // Five attempts have four gaps between them: the last failure is returned without a wait. For
  // the same reason four log lines are expected.
  EXPECT_EQ(waits, (std::vector<int64_t>{10000, 10000, 30000, 60000}));
  EXPECT_EQ(fake.request_count(), 5u) << "never a sixth attempt";
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);

  // A Retry-After of 300 s waits 120 s; a non-retryable error is returned at once.
  fake.push(FakeReply::http_error(429, R"({"error":{"message":"slow down"}})").header("retry-after-ms", "300000"));
  fake.push(FakeReply::http_error(401, R"({"error":{"message":"bad key"}})"));
  testing::internal::CaptureStderr();
  waits = pump(clock, [&] { r = generate_selected(*state, ask("hi"), Waits{shared, {}}); });
  testing::internal::GetCapturedStderr();
  // One wait for two errors: the 429 is tried again, the 401 ends the call.
  EXPECT_EQ(waits, (std::vector<int64_t>{120000}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "HTTP 401: bad key");
  EXPECT_FALSE(secretary_llm_gate().held());
}

TEST_F(DriveGate, AnthropicCallsCarryTheCallersTokenLimit) {
  // Removes the provider made in SetUp, so that the one added next is the one the default model
  // comes from.
  state->providers.with([&](stores::providers::ProviderStore& s) { s.delete_provider(provider_id); });
  add_provider("anthropic", "claude-x");
  fake.push(FakeReply::text("a"));
  fake.push(FakeReply::text("b"));
  EXPECT_EQ(generate_selected_with(600, *state, ask("explain")).value(), "a");
  EXPECT_EQ(generate_selected(*state, ask("again")).value(), "b");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].json["max_tokens"], 600);
  // Anthropic's messages API requires max_tokens, so a call without a limit of its own still sends
  // one, 4096.
  EXPECT_EQ(reqs[1].json["max_tokens"], 4096);
  EXPECT_FALSE(reqs[0].stream);
}

TEST_F(DriveGate, ModelChoiceFollowsStaffThenDefaultAndTheThinkingMode) {
  // No staff member "secretary" with a model of its own: the default model, thinking "low".
  auto cfg = resolve_drive_model(*state);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->model, "m1");
  EXPECT_EQ(cfg->reasoning_effort, "low");
  EXPECT_TRUE(cfg->thinking);
  EXPECT_EQ(cfg->api_key, "sk-test");
  // The resolved choice leaves the token limit open; it is set by the caller or by the provider's
  // request format.
  EXPECT_EQ(cfg->max_tokens, std::nullopt);
  // "accurate" takes the model's own effort as stored.
  state->providers.with([&](stores::providers::ProviderStore& s) {
    // Stored with spaces around it to show that the value is handed on exactly as it is, not
    // trimmed.
    s.set_model_reasoning_effort(provider_id, "m1", std::string(" medium "));
  });
  set_thinking_mode("accurate");
  EXPECT_EQ(resolve_drive_model(*state)->reasoning_effort, " medium ");
  set_thinking_mode("fast");
  EXPECT_EQ(resolve_drive_model(*state)->reasoning_effort, "none");
  EXPECT_FALSE(resolve_drive_model(*state)->thinking);
  // A staff member "secretary" on another provider's model wins.
  add_provider("other", "m2", "");
  auto staff = staff::run::store_of(*state);
  ASSERT_TRUE(staff);
  staff::StaffWriteRequest req;
  req.name = "secretary";
  req.model = "m2";
  {
    // The staff store is changed under its own mutex. The block ends the lock before the model is
    // resolved again.
    std::lock_guard g(staff->mutex());
    // create is tried first; update covers a member "secretary" that already exists.
    ASSERT_TRUE(staff->create(req).ok() || staff->update("secretary", req).ok());
  }
  cfg = resolve_drive_model(*state);
  EXPECT_EQ(cfg->model, "m2");
  EXPECT_EQ(cfg->provider, "other");
  EXPECT_EQ(cfg->api_key, std::nullopt);
  // No model anywhere: the no-model text, and no request.
  state->providers.with([&](stores::providers::ProviderStore& s) {
    for (const auto& p : s.list()) s.delete_provider(p.id);
  });
  auto none = generate_selected(*state, ask("x"));
  ASSERT_FALSE(none.ok());
  // The staff member still asks for "m2", but with the providers gone no one offers it, so the
  // choice ends in the no-model text.
  EXPECT_EQ(none.error().message, kNoModelText);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(DriveGate, PreflightPassesAnyAnswerAndTellsOutagesFromFaults) {
  fake.push(FakeReply::text("sure"));
  // The answer's wording does not matter. nullopt means the model can be used; otherwise the text
  // to show is returned.
  EXPECT_EQ(llm_preflight(*state), std::nullopt);
  fake.push(FakeReply::http_error(401, R"({"error":{"message":"unauthorized"}})"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(llm_preflight(*state), "HTTP 401: unauthorized");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[secretary] login pre-flight: model did not answer (HTTP 401: unauthorized)\n");
  // A gate held by another call for longer than 45 s: the unavailable notice.
  LlmGate& gate = secretary_llm_gate();
  // Held through the whole pre-flight, so its model call stays in the queue until the time limit
  // ends it.
  ASSERT_TRUE(gate.acquire(*core::system_clock(), {}));
  core::ManualClock clock;
  std::optional<std::string> r;
  testing::internal::CaptureStderr();
  const auto waits =
      pump(clock, [&] { r = llm_preflight(*state, Waits{std::shared_ptr<core::Clock>(&clock, [](auto*) {}), {}}); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[secretary] login pre-flight: model timed out\n");
  gate.release();
  EXPECT_EQ(r, std::string(kUnavailableNotice));
  // A single wait of 45000 ms: the time spent in the queue counts against the pre-flight's limit.
  EXPECT_EQ(waits, (std::vector<int64_t>{45000}));
  // The timed-out call has taken itself out of the queue, so a later release does not hand the
  // permit to a caller that is gone.
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(DriveGate, OfficeMarksAndLearntTemplatesLandOnTheRecords) {
  auto m = secretary::manager_of(*state);
  secretary::webapp::WebApp app;
  app.id = "bale";
  app.company_id = "acme";
  app.url = "https://web.bale.ai";
  secretary::webapp::WebAppAction a;
  a.name = "send_message";
  app.actions.push_back(a);
  ASSERT_TRUE(m->save_webapp(app).ok());
  // The company id is trimmed, so " acme " ends up under the key "acme/bale".
  secretary::send::mark_office_active(*state, " acme ", "bale");
  EXPECT_TRUE(state->office_activity.with([](auto& map) { return map.count("acme/bale") == 1 && map["acme/bale"] > 0; }));
  secretary::network::NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = "https://web.bale.ai/api/send";
  secretary::send::persist_action_fingerprint(*state, "acme", "bale", "send_message", fp);
  // An unknown action and, in the next call, an unknown app are passed over: neither creates a
  // record, as the two checks at the end show.
  secretary::send::persist_action_fingerprint(*state, "acme", "bale", "no_such_action", fp);
  secretary::send::persist_action_fingerprint(*state, "acme", "gone", "send_message", fp);
  auto stored = m->webapp_for("acme", "bale");
  ASSERT_TRUE(stored && stored->actions.size() == 1);
  EXPECT_EQ(stored->actions[0].network, fp);
  EXPECT_FALSE(m->webapp_for("acme", "gone"));
}

}  // namespace
