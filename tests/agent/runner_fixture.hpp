// A data directory with real session, provider and settings stores, an event bus whose
// session events the test reads, the loopback fake provider, and an agent run over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/runner/agent_run.hpp"
#include "events/bus.hpp"
#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "stores/providers.hpp"
#include "stores/sessions.hpp"
#include "stores/settings.hpp"
#include "test_support.hpp"

namespace runner_test {

using agent::runner::AgentRun;
using core::json::Json;
using namespace std::chrono_literals;

class RunnerTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    services = agent::runner::services_for(app);
    {
      auto store = app->sessions.lock();
      sid = store->create_session("t", "", "").id;
      user_id = store->add_message(sid, "user", "do it", {}).id;
      mid = store->add_message(sid, "assistant", "", {}).id;
    }
    events = app->bus().subscribe(sid);
  }

  agent::AgentRunContext context() {
    agent::AgentRunContext c;
    c.session_id = sid;
    c.message_id = mid;
    c.agent = "build";
    c.config.provider = "openai";
    c.config.model = "test-model";
    c.config.api_key = "k";
    c.config.base_url = fake.base_url();
    c.services = services;
    return c;
  }

  std::unique_ptr<AgentRun> make_run(std::vector<agent::MemoryStep> memory = {agent::TaskStep{"do it", {}}}) {
    return std::make_unique<AgentRun>(context(), std::move(memory));
  }
  std::unique_ptr<AgentRun> make_run(agent::AgentRunContext c,
                                     std::vector<agent::MemoryStep> memory = {agent::TaskStep{"do it", {}}}) {
    return std::make_unique<AgentRun>(std::move(c), std::move(memory));
  }

  // Adds a provider with one model and points the context at it.
  std::string add_provider(agent::AgentRunContext& c) {
    auto store = app->providers.lock();
    auto p = store->create_provider("fake", fake.base_url(), "k");
    (void)store->add_model(p.id, c.config.model, "Test");
    c.config.provider_id = p.id;
    return p.id;
  }
  std::optional<models::Model> stored_model(const std::string& provider_id, const std::string& model) {
    auto p = app->providers.lock()->get_provider(provider_id);
    if (!p) return std::nullopt;
    for (auto& m : p->models)
      if (m.id == model) return m;
    return std::nullopt;
  }

  // Every event received so far.
  std::vector<events::Event> drain() {
    std::vector<events::Event> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits (real time) for an event whose part has this type; earlier events are kept.
  std::optional<events::Event> wait_part(const std::string& type, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto e = events.recv_for(*core::system_clock(), 20ms)) {
        seen.push_back(*e);
        if (e->type == "message.part" && e->properties["part"].value("type", "") == type) return e;
      }
    }
    return std::nullopt;
  }
  std::vector<events::Event> all_events() {
    auto rest = drain();
    seen.insert(seen.end(), rest.begin(), rest.end());
    return seen;
  }
  static std::vector<Json> parts_of(const std::vector<events::Event>& evs, const std::string& type) {
    std::vector<Json> out;
    for (auto& e : evs)
      if (e.type == "message.part" && e.properties["part"].value("type", "") == type) out.push_back(e.properties["part"]);
    return out;
  }
  models::Message stored() {
    return *app->sessions.lock()->get_message(sid, mid);
  }

  // Advances a manual clock in steps until the future is ready: at most `max_steps` moves of
  // the clock, and at most two minutes of real time. Only moves count, so the rounds in which a
  // busy machine has not yet let the waiter get back to the clock do not use up the steps.
  template <class T>
  T drive(std::future<T>& f, core::ManualClock& clock, core::Clock::duration step = 5s, int max_steps = 2000) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (int moves = 0; moves < max_steps && f.wait_for(1ms) != std::future_status::ready &&
                        std::chrono::steady_clock::now() < give_up;) {
      // Move time only while the step waits on the clock, so it sees every tick.
      for (int spin = 0; spin < 200 && clock.waiters() == 0; ++spin) std::this_thread::sleep_for(250us);
      // Never past the earliest pending deadline: a waiter that has not woken up yet on a busy
      // machine must not find the clock already far beyond it.
      auto next = clock.next_deadline();
      auto now = clock.now();
      if (next != core::Clock::time_point::max() && next > now) {
        clock.advance(std::min<core::Clock::duration>(step, next - now));
        ++moves;
      }
    }
    return f.get();
  }

  testing_support::FakeProvider fake;
  std::shared_ptr<app_state::AppState> app;
  agent::runner::RunServices services;
  std::string sid, mid, user_id;
  core::Receiver<events::Event> events;
  std::vector<events::Event> seen;
};

}  // namespace runner_test
