// A room engine on real files: an application state in a temporary data directory whose one
// model provider is the loopback fake, staff members that each answer on a model of their
// own (so the fake knows who is asking), scripted answers with gates the test opens, the
// room's bus events, and the recording connector as the channel delivery.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/chat/chat.hpp"
#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "channel_doubles.hpp"
#include "fake_provider.hpp"
#include "groups/out.hpp"
#include "groups/run/tasks.hpp"
#include "staff/run/run.hpp"
#include "test_support.hpp"

namespace engine_test {

using core::json::Json;
using groups::types::Group;
using groups::types::GroupMessage;
using testing_support::FakeReply;

// A step reply that ends the member's turn with this answer.
inline FakeReply says(const std::string& answer) {
  return FakeReply::text("").with_tool_call(
      testing_support::FakeToolCall{"f", "final_answer", Json{{"answer", answer}}.dump()});
}

// One scripted answer of a member; `gate` holds it back until the test opens that gate.
struct Answer {
  FakeReply reply;
  std::string gate;
};

class EngineTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    fake_.on_request([this](const testing_support::RecordedRequest& req) { return answer(req); });
    app_ = app_state::AppState::new_in_dir(dir());
    st_ = api::ApiState::make(app_);
    store_ = groups::out::store_of(*app_);
    ASSERT_TRUE(store_);
    provider_ = app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fakeprov", fake_.base_url(), "k");
      s.add_model(p.id, "m-default", "m-default");
      return p.id;
    });
  }
  void TearDown() override {
    open_all_gates();
    EXPECT_TRUE(groups::run::wait_idle(std::chrono::seconds(20) * testing_support::kTimeScale));
    EXPECT_TRUE(api::wait_background_idle(std::chrono::seconds(10) * testing_support::kTimeScale));
    DataDirTest::TearDown();
  }

  // A staff member answering on the model "m-<name>".
  void member(const std::string& name, bool enabled = true) {
    const std::string model = "m-" + name;
    app_->providers.with([&](stores::providers::ProviderStore& s) { s.add_model(provider_, model, model); });
    staff::StaffWriteRequest r;
    r.name = name;
    r.model = model;
    r.enabled = enabled;
    auto s = staff::run::with_store(*app_, [&](staff::StaffStore& store) { return store.create(r); });
    ASSERT_TRUE(s && *s) << (s ? s->error().message : "no store");
  }
  void script(const std::string& name, FakeReply reply, std::string gate = {}) {
    std::lock_guard g(mu_);
    scripts_[name].push_back({std::move(reply), std::move(gate)});
  }
  void open_gate(const std::string& gate) {
    std::lock_guard g(mu_);
    open_.push_back(gate);
    cv_.notify_all();
  }
  void open_all_gates() {
    std::lock_guard g(mu_);
    all_open_ = true;
    cv_.notify_all();
  }
  // The members' step requests in arrival order, by member name.
  std::vector<std::string> asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  // The prompts the members were given (the room's user message), in arrival order.
  std::vector<std::string> prompts() {
    std::lock_guard g(mu_);
    return prompts_;
  }
  // The most requests of one room that were held at the fake at once, and of all rooms.
  int max_in_room(const std::string& room) {
    std::lock_guard g(mu_);
    return max_room_[room];
  }
  int max_overall() {
    std::lock_guard g(mu_);
    return max_all_;
  }
  bool wait_asked(size_t n) {
    return eventually([&] { return asked().size() >= n; });
  }

  Group room(const std::string& id, std::vector<std::string> members, std::map<std::string, int32_t> prio = {}) {
    Group g;
    g.id = id;
    g.title = "Room " + id;
    g.members = std::move(members);
    g.member_priorities = std::move(prio);
    g.created_at = g.updated_at = "2026-01-01T00:00:00+00:00";
    return g;
  }
  void save(const Group& g) {
    std::lock_guard lock(*store_->lock());
    ASSERT_TRUE(store_->save(g).ok());
  }
  std::vector<GroupMessage> transcript(const std::string& id) {
    std::lock_guard lock(*store_->lock());
    return store_->list_messages(id);
  }
  GroupMessage post(const std::string& id, const std::string& role, const std::string& author,
                    const std::string& content, Json meta = nullptr) {
    auto r = groups::out::post_message(st_, id, role, author, content, std::move(meta));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    return r ? *r : GroupMessage{};
  }
  bool settle() { return groups::run::wait_idle(std::chrono::seconds(20) * testing_support::kTimeScale); }

  template <class F>
  bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit * testing_support::kTimeScale;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
  }

  // The channel "tg" on a connector of a recording plugin: the connector manager hands it
  // every send.
  std::shared_ptr<testing_support::RecordingPluginHost> connect_channels() {
    auto rec = testing_support::connect_recording_plugin(*app_, {"tg"});
    EXPECT_TRUE(rec);
    return rec;
  }

  testing_support::FakeProvider fake_;
  std::shared_ptr<app_state::AppState> app_;
  api::ApiState st_;
  std::shared_ptr<groups::types::GroupStore> store_;
  std::string provider_;

 private:
  std::optional<FakeReply> answer(const testing_support::RecordedRequest& req) {
    // Side calls (titles, summaries and the like) get a plain answer.
    if (!req.json.contains("tools")) return FakeReply::text("Done.");
    const std::string model = req.json.value("model", "");
    const std::string name = model.starts_with("m-") ? model.substr(2) : model;
    std::string prompt, room;
    for (const auto& m : req.json.value("messages", Json::array()))
      if (m.value("role", "") == "user" && m["content"].is_string()) {
        const std::string text = m["content"].get<std::string>();
        if (text.find("[You are a member of the group") != std::string::npos) prompt = text;
      }
    if (auto at = prompt.find("(group id: "); at != std::string::npos)
      room = prompt.substr(at + 11, prompt.find(')', at) - at - 11);
    std::unique_lock g(mu_);
    asked_.push_back(name);
    prompts_.push_back(prompt);
    std::optional<Answer> a;
    if (auto& q = scripts_[name]; !q.empty()) {
      a = std::move(q.front());
      q.pop_front();
    }
    ++in_room_[room];
    ++in_all_;
    max_room_[room] = std::max(max_room_[room], in_room_[room]);
    max_all_ = std::max(max_all_, in_all_);
    if (!a) a = Answer{says(name + " says hi"), ""};
    if (!a->gate.empty())
      cv_.wait_for(g, std::chrono::seconds(20) * testing_support::kTimeScale, [&] {
        return all_open_ || std::find(open_.begin(), open_.end(), a->gate) != open_.end();
      });
    --in_room_[room];
    --in_all_;
    return a->reply;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<std::string> open_;
  bool all_open_ = false;
  std::vector<std::string> asked_;
  std::vector<std::string> prompts_;
  std::map<std::string, int> in_room_, max_room_;
  int in_all_ = 0, max_all_ = 0;
};

// Collects the events of one bus key and of the global broadcast.
class Events {
 public:
  Events(app_state::AppState& app, const std::string& key) : local_(app.bus().subscribe(key)),
                                                             global_(app.bus().subscribe_global()) {}
  // (type, properties) of every event received so far whose type starts with `prefix`.
  std::vector<std::pair<std::string, Json>> local(const std::string& prefix = "group.") {
    drain();
    return filter(local_seen_, prefix);
  }
  std::vector<std::pair<std::string, Json>> global(const std::string& prefix = "group.") {
    drain();
    return filter(global_seen_, prefix);
  }

 private:
  static std::vector<std::pair<std::string, Json>> filter(const std::vector<std::pair<std::string, Json>>& all,
                                                          const std::string& prefix) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : all)
      if (e.first.starts_with(prefix)) out.push_back(e);
    return out;
  }
  void drain() {
    while (auto e = local_.try_recv()) local_seen_.emplace_back(e->type, e->properties);
    for (auto e = global_.try_recv(); e.kind == decltype(e)::Kind::Value || e.kind == decltype(e)::Kind::Lagged;
         e = global_.try_recv()) {
      if (e.kind == decltype(e)::Kind::Lagged) {
        ++global_lagged_;
        continue;
      }
      global_seen_.emplace_back(e.value->type, e.value->properties);
    }
  }
  core::Receiver<events::Event> local_;
  core::BroadcastReceiver<events::Event> global_;
  std::vector<std::pair<std::string, Json>> local_seen_, global_seen_;
  int global_lagged_ = 0;
};

}  // namespace engine_test
