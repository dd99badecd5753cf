// Recording stand-ins for the neighbours of the channel tools: a channel store in memory
// (counting its saves and holding its ignore lists), a connector manager that records every
// delivery and interface call, workspace interfaces, plugin tools with a switchable phone,
// and a room directory. Each answers from what the test put in.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/plugin_calls.hpp"
#include "core/unicode.hpp"
#include "tools/channel_seams.hpp"

namespace testing_support {

// One recorded call. Fields that a kind does not use stay empty.
struct Delivery {
  std::string kind;  // "send", "send_reply", "call"
  std::string channel, peer, text, reply_to, reply_date;
  nlohmann::ordered_json args;
  std::string interface;  // the interface of a "call"
};

// One object plays the store, its locked view and the delivery side, so a test sees everything the
// tools did in one place. The methods that touch the records take mu_ themselves, and with_locked
// holds a different mutex around the whole callback.
class RecordingChannels final : public tools::ChannelStoreSeam,
                                public tools::LockedChannels,
                                public tools::ChannelDelivery {
 public:
  // ---- what the test sets up and reads back ----
  void add(tools::ChannelView ch) {
    std::lock_guard g(mu_);
    channels_[ch.id] = std::move(ch);
  }
  // Ask only for ids that were added: operator[] creates an empty channel for an unknown one, and
  // list would then return it.
  std::vector<tools::IgnoreEntryView> ignored(const std::string& id) {
    std::lock_guard g(mu_);
    return channels_[id].ignore;
  }
  int puts() const { return puts_.load(); }
  std::vector<Delivery> deliveries() {
    std::lock_guard g(mu_);
    return deliveries_;
  }
  std::vector<tools::InboundPost> published() {
    std::lock_guard g(mu_);
    return published_;
  }
  // Makes each delivery return an error, though it is still recorded. Set it before other threads
  // use the object, as it is not guarded for writing.
  bool fail_deliveries = false;

  // ---- the store ----
  void with_locked(const std::function<void(tools::LockedChannels&)>& fn) override {
    // fn calls back into get, list and the rest, which lock mu_; holding mu_ here would deadlock.
    // For the same reason fn must not call with_locked again.
    std::lock_guard g(store_mu_);
    fn(*this);
  }
  // Spellings of one peer compare equal after this: " @Ann-Lee 7 " becomes "annlee7". It takes no
  // lock, so methods already holding mu_ can call it.
  std::string normalized_peer(std::string_view peer) const override {
    std::string out;
    for (char c : core::text::to_lower(core::text::trim(peer)))
      if (c != ' ' && c != '@' && c != '-') out += c;
    return out;
  }
  void publish_inbound(const tools::InboundPost& post) override {
    std::lock_guard g(mu_);
    published_.push_back(post);
  }
  std::optional<tools::ChannelView> get(const std::string& id) override {
    std::lock_guard g(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<tools::ChannelView> list() override {
    std::lock_guard g(mu_);
    std::vector<tools::ChannelView> out;
    for (const auto& [id, ch] : channels_) out.push_back(ch);
    return out;
  }
  std::string available_channel_ids() override {
    std::lock_guard g(mu_);
    if (channels_.empty()) return "no channels are connected";
    std::string out;
    // The map keeps ids sorted, so channels b and a give "a, b" whatever the order they were added
    // in.
    for (const auto& [id, ch] : channels_) out += (out.empty() ? "" : ", ") + id;
    return out;
  }
  std::vector<nlohmann::ordered_json> summaries() override {
    std::lock_guard g(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [id, ch] : channels_) out.push_back({{"id", id}, {"connector", ch.connector}});
    return out;
  }
  // Returns true only when an entry was added. The peer is compared with each entry's peer and
  // aliases, so with "@Ann" stored under alias "42", ignoring "42" returns false and at most fills
  // in a missing title. The aliases passed in are not compared or merged into an existing entry.
  bool ignore_peer_with_aliases(const std::string& id, const std::string& peer, const std::string& title,
                                const std::vector<std::string>& aliases) override {
    std::lock_guard g(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return false;
    const std::string key = normalized_peer(peer);
    for (auto& e : it->second.ignore) {
      bool same = normalized_peer(e.peer) == key;
      for (const auto& a : e.aliases) same = same || normalized_peer(a) == key;
      if (same) {
        if (e.title.empty()) e.title = title;
        return false;
      }
    }
    // The peer is stored trimmed but otherwise as typed, since normalizing happens at comparison.
    // The fixed time keeps results identical between runs.
    it->second.ignore.push_back({std::string(core::text::trim(peer)), std::string(core::text::trim(title)),
                                 "2026-01-01T00:00:00+00:00", aliases});
    return true;
  }
  // Matching an alias removes the whole entry. Returns the number of entries removed, 0 for an
  // unknown channel.
  size_t unignore_peer(const std::string& id, const std::string& peer) override {
    std::lock_guard g(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return 0;
    const std::string key = normalized_peer(peer);
    return std::erase_if(it->second.ignore, [&](const tools::IgnoreEntryView& e) {
      if (normalized_peer(e.peer) == key) return true;
      return std::any_of(e.aliases.begin(), e.aliases.end(), [&](const auto& a) { return normalized_peer(a) == key; });
    });
  }
  core::Status put(const std::string&) override {
    // Changes to the ignore lists are already in channels_ by now, so this only counts; puts()
    // tells a test whether the code under test asked for a save.
    ++puts_;
    return {};
  }

  // ---- the connector manager ----
  core::Result<std::string> send(const std::string& channel, const std::string& peer, const std::string& text) override {
    return record({"send", channel, peer, text, "", "", {}});
  }
  core::Result<std::string> send_reply(const std::string& channel, const std::string& peer, const std::string& text,
                                       const std::string& reply_to, const std::string& reply_date) override {
    return record({"send_reply", channel, peer, text, reply_to, reply_date, {}});
  }
  core::Result<std::string> call_interface(const std::string& channel, const std::string& interface,
                                           const nlohmann::ordered_json& args) override {
    // The interface name goes into text here, and record builds its "called ..." reply from it;
    // the interface field stays empty.
    return record({"call", channel, "", interface, "", "", args});
  }

 private:
  // Shared end of the three delivery methods. The attempt is stored before the failure switch is
  // checked, so a test can see what was tried even when the caller got an error.
  core::Result<std::string> record(Delivery d) {
    std::lock_guard g(mu_);
    deliveries_.push_back(d);
    if (fail_deliveries) return core::fail("channel '" + d.channel + "' is disabled");
    return d.kind == "call" ? "called " + d.text : "delivered to " + d.peer;
  }

  // Taken before mu_ when both are held; no method takes them the other way round.
  std::mutex store_mu_;  // the store's own lock (with_locked)
  std::mutex mu_;        // the records
  std::map<std::string, tools::ChannelView> channels_;
  std::vector<Delivery> deliveries_;
  std::vector<tools::InboundPost> published_;
  std::atomic<int> puts_{0};
};

// Keeps each call as one line, such as ws1 build {"a":1}, with the arguments in the order the
// caller gave them. calls is open to the test without the lock, so read it once the callers have
// finished.
class RecordingWorkspaceCaps final : public tools::WorkspaceInterfaces {
 public:
  core::Result<std::string> call_interface(const std::string& ws, const std::string& interface,
                                           const nlohmann::ordered_json& args) override {
    std::lock_guard g(mu_);
    calls.push_back(ws + " " + interface + " " + args.dump());
    return "ran " + interface;
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
};

// Answers each tool call with reply, or first blocks it when hang is set, so a test can watch what
// happens while a plugin does not respond. Set the public switches before the calls start; they
// are read without the lock.
class RecordingPlugins final : public tools::PluginTools {
 public:
  std::string dispatch_tool(const std::string& name, const nlohmann::ordered_json& args) override {
    {
      // The inner scope frees mu_ before the wait below locks it again, and lets recorded() show a
      // call that is still hanging.
      std::lock_guard g(mu_);
      calls.push_back(name + " " + args.dump());
    }
    if (hang) {
      std::unique_lock l(mu_);
      // The wait gives up mu_ while it sleeps, so release() can get in. The predicate also covers
      // a release that came before the wait.
      cv_.wait(l, [&] { return released_; });
    }
    return reply;
  }
  bool mobile_device_connected() override { return phone; }
  // Lets a hanging dispatch end (call before the double goes away).
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> recorded() {
    std::lock_guard g(mu_);
    return calls;
  }
  bool phone = true;
  bool hang = false;
  std::string reply = "contact 7 saved";

 private:
  std::vector<std::string> calls;
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset: after one release, later calls pass straight through even with hang still set.
  bool released_ = false;
};

// Fill rooms before use, as there is no lock. With duplicate ids, get returns the first.
class MemoryRoomDirectory final : public tools::RoomDirectory {
 public:
  std::optional<tools::RoomInfo> get(const std::string& id) override {
    for (const auto& r : rooms)
      if (r.id == id) return r;
    return std::nullopt;
  }
  std::vector<tools::RoomInfo> list_all() override { return rooms; }
  std::vector<tools::RoomInfo> rooms;
};

// A plugin that implements a channel connector and records every text it is asked to send,
// for tests that send through the process's real connector manager.
class RecordingPluginHost final : public connectors::PluginHost {
 public:
  explicit RecordingPluginHost(std::string connector) : connector_(std::move(connector)) {}
  bool installed(const std::string& name) override { return name == connector_; }
  void ensure_started(const std::string&) override {}
  core::Result<core::json::Json> call(const std::string&, const std::string&, const std::string& path,
                                      const core::json::Json& body) override {
    std::lock_guard g(mu_);
    Delivery d;
    // Any path other than the send one is recorded as an interface call.
    d.kind = path == "/connector/send" ? "send" : "call";
    // The channel id has no fallback, so the body must carry it; the other fields default to
    // empty.
    d.channel = body["channel"]["id"];
    d.peer = body.value("to", "");
    d.text = body.value("text", "");
    if (d.kind == "call") {
      d.interface = body.value("interface", "");
      d.args = body.value("args", core::json::Json());
    }
    sent_.push_back(d);
    // Both kinds get this same success answer; a call without a "to" field gets "delivered to "
    // and nothing after it.
    return core::json::Json{{"ok", true}, {"result", "delivered to " + d.peer}};
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  std::string connector_;
  std::mutex mu_;
  std::vector<Delivery> sent_;
};

// Makes `connector` a plugin connector of the recording plugin in the state's data folder,
// puts one enabled channel of it under each id into the process's channel store, and
// registers the plugin; the recorder, or nothing when the registration failed.
inline std::shared_ptr<RecordingPluginHost> connect_recording_plugin(app_state::AppState& app,
                                                                     const std::vector<std::string>& channel_ids,
                                                                     const std::string& connector = "bale") {
  auto dir = app.data_dir() / "config" / "ai" / "connectors" / connector;
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // reload_connectors below runs.
  std::ofstream(dir / "connector.toml") << "name = \"" << connector << "\"\nruntime = \"plugin:" << connector << "\"\n";
  auto mgr = connectors::manager::of(app.services);
  // Also returns nothing when the state has no connector manager; the connector file has been
  // written by then.
  if (!mgr) return nullptr;
  mgr->reload_connectors();
  mgr->with_store([&](connectors::store::ChannelStore& s) {
    for (const auto& id : channel_ids) {
      connectors::Channel c;
      c.id = id;
      c.connector = connector;
      s.put(c);
    }
  });
  // The test gets the same object that is registered as the plugin host, so deliveries() shows
  // what the manager sent through it.
  auto rec = std::make_shared<RecordingPluginHost>(connector);
  if (!app.services.add(app_state::Service::of<connectors::PluginHost>(std::string(connectors::kPluginHostService), rec)).ok())
    return nullptr;
  return rec;
}

}  // namespace testing_support
