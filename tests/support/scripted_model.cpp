#include "scripted_model.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "driver_steps.hpp"

namespace testing_support {

namespace {

// The texts of the request's messages (OpenAI and Anthropic forms), and its system text.
std::string prompt_of(const RecordedRequest& req) {
  std::string out;
  const auto& j = req.json;
  if (!j.is_object()) return req.body;
  auto add = [&](const nlohmann::ordered_json& content) {
    if (content.is_string()) {
      out += content.get<std::string>() + "\n";
    } else if (content.is_array()) {
      for (const auto& part : content)
        if (part.is_object() && part.contains("text") && part["text"].is_string())
          out += part["text"].get<std::string>() + "\n";
    }
  };
  if (j.contains("system")) add(j["system"]);
  if (j.contains("messages") && j["messages"].is_array())
    for (const auto& m : j["messages"])
      if (m.is_object() && m.contains("content")) add(m["content"]);
  return out;
}

}  // namespace

ScriptedModel::ScriptedModel(FakeProvider& fake) : fake_(fake) {
  fake_.on_request([this](const RecordedRequest& req) { return answer(req); });
}

void ScriptedModel::rule(std::string needle, std::string reply) {
  rule(std::move(needle), [reply = std::move(reply)](const std::string&) { return reply; });
}

void ScriptedModel::rule(std::string needle, std::function<std::string(const std::string&)> reply) {
  std::lock_guard g(mu_);
  rules_.emplace_back(std::move(needle), std::move(reply));
}

std::vector<std::string> ScriptedModel::prompts() const {
  std::lock_guard g(mu_);
  return prompts_;
}

size_t ScriptedModel::overlaps() const {
  std::lock_guard g(mu_);
  return overlaps_;
}

std::optional<FakeReply> ScriptedModel::answer(const RecordedRequest& req) {
  const std::string prompt = prompt_of(req);
  std::optional<std::string> reply;
  bool overlap = false;
  {
    std::lock_guard g(mu_);
    overlap = answering_ > 0 || fake_.active_streams() > 0;
    ++answering_;
    if (overlap) ++overlaps_;
    prompts_.push_back(prompt);
    for (const auto& [needle, make] : rules_)
      if (prompt.find(needle) != std::string::npos) {
        reply = make(prompt);
        break;
      }
  }
  if (overlap) ADD_FAILURE() << "two model calls at once; the second prompt:\n" << prompt.substr(0, 400);
  // A whole (non-streamed) reply is sent at once: the call counts as being answered a little
  // longer, so that a call overlapping it is still seen.
  if (!req.stream) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard g(mu_);
  --answering_;
  if (!reply) return std::nullopt;  // the fake's queue, else its 500 "no scripted reply"
  // Paced so that a call overlapping this one arrives while it is still being answered.
  return FakeReply::text(*reply).split(16).pace(std::chrono::milliseconds(5));
}

std::string snapshot_index(const std::string& snapshot, const std::string& tag, const std::string& text) {
  return snapshot_index_of(snapshot, tag, text);
}

}  // namespace testing_support
