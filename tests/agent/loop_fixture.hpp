// A run with tools in a work folder, with the side calls of the run loop (the goal and
// the controller review) answered by content so the fake's queue holds only the steps.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "runner_fixture.hpp"
#include "tools/tools.hpp"

namespace runner_test {

inline bool body_has(const testing_support::RecordedRequest& r, const std::string& needle) {
  return r.body.find(needle) != std::string::npos;
}

class LoopFixture : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    work = dir() / "work";
    std::filesystem::create_directories(work);
    // The responder may still run while the fixture is torn down (the fake outlives this
    // class's members): it holds what it touches.
    fake.on_request([side = side](const testing_support::RecordedRequest& r) -> std::optional<testing_support::FakeReply> {
      if (body_has(r, "You are watching an AI agent")) return testing_support::FakeReply::text("Answer the user.");
      if (body_has(r, "You are a task controller")) {
        ++side->reviews;
        std::lock_guard g(side->mu);
        return testing_support::FakeReply::text(side->review_answer);
      }
      return std::nullopt;
    });
  }

  agent::AgentRunContext loop_context(size_t max_steps = 10) {
    auto c = context();
    c.config.max_steps = max_steps;
    c.config.working_dir = work;
    c.tools = std::make_shared<tools::Tools>(tools::ToolContext{work, std::nullopt}, nullptr, app, sid, mid);
    c.tools->interrupt = c.interrupt;
    return c;
  }

  // The step requests (side calls left out), in order.
  std::vector<testing_support::RecordedRequest> step_requests() {
    std::vector<testing_support::RecordedRequest> out;
    for (auto& r : fake.requests())
      if (!body_has(r, "You are watching an AI agent") && !body_has(r, "You are a task controller")) out.push_back(r);
    return out;
  }

  int reviews() const { return side->reviews.load(); }
  void set_review_answer(std::string answer) {
    std::lock_guard g(side->mu);
    side->review_answer = std::move(answer);
  }

  struct SideAnswers {
    std::atomic<int> reviews{0};
    std::mutex mu;
    std::string review_answer = "CONTINUE";
  };
  std::filesystem::path work;
  std::shared_ptr<SideAnswers> side = std::make_shared<SideAnswers>();
};

}  // namespace runner_test
