// A model for the Zaderurud's tests over the fake provider: rules map a substring of the
// prompt to a canned reply (the first matching rule wins), every prompt is recorded, and a
// call that arrives while another is still being answered fails the running test — the
// Zaderurud lets one model call run at a time.
#pragma once

#include <functional>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_provider.hpp"

namespace testing_support {

class ScriptedModel {
 public:
  explicit ScriptedModel(FakeProvider& fake);
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  // When the prompt contains `needle`, the model answers `reply` (a text, often JSON).
  void rule(std::string needle, std::string reply);
  // The same with a reply made from the prompt (e.g. element numbers read from its snapshot).
  void rule(std::string needle, std::function<std::string(const std::string& prompt)> reply);
  // Every prompt in arrival order: the texts of the request's messages joined by line feeds.
  std::vector<std::string> prompts() const;
  // Calls that arrived while another was being answered.
  size_t overlaps() const;

 private:
  std::optional<FakeReply> answer(const RecordedRequest& req);

  FakeProvider& fake_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> rules_;
  std::vector<std::string> prompts_;
  size_t answering_ = 0;  // responder calls under way
  size_t overlaps_ = 0;
};

// The number of the first element line of a page snapshot ("[12]<button …") whose tag is
// `tag` and that shows `text`; empty when there is none (snapshot_index_of of driver_steps.hpp).
std::string snapshot_index(const std::string& snapshot, const std::string& tag, const std::string& text);

}  // namespace testing_support
