/*
 * Gives the channel tools one session at a time on the channel store. with_locked runs the
 * caller's function inside the manager's with_store, on a LockedStore that lives for that one
 * call. Reads come back as views and summaries, with the session's own edits laid over the stored
 * records. An edit works on a copy in pending_, and put moves that copy into the store, so each
 * edited channel needs its own put before the function returns.
 */
#include "connectors/tool_seam.hpp"

#include <map>

#include "tools/channel_seams.hpp"

namespace connectors {

namespace {

// A config without a "webapp" text leaves the view's webapp at its default. The view holds its own
// copies, so changing it changes no channel.
tools::ChannelView view_of(const Channel& ch) {
  tools::ChannelView v;
  v.id = ch.id;
  v.connector = ch.connector;
  v.allow_from = ch.allow_from;
  if (auto w = core::json::get_string(ch.config, "webapp")) v.webapp = *w;
  for (const auto& e : ch.ignore) v.ignore.push_back({e.peer, e.title, e.at, e.aliases});
  return v;
}

// One locked session of the store. Changes are made on copies of the records and reach the
// store only through `put`; what is not put (an ignore entry that was only updated) is
// dropped when the session ends.
class LockedStore final : public tools::LockedChannels {
 public:
  explicit LockedStore(store::ChannelStore& s) : store_(s) {}

  std::optional<tools::ChannelView> get(const std::string& id) override {
    if (const Channel* ch = current(id)) return view_of(*ch);
    return std::nullopt;
  }
  std::vector<tools::ChannelView> list() override {
    std::vector<tools::ChannelView> out;
    for (const auto& ch : channels()) out.push_back(view_of(ch));
    return out;
  }
  std::string available_channel_ids() override { return connectors::available_channel_ids(store_); }
  std::vector<nlohmann::ordered_json> summaries() override {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& ch : channels()) out.push_back(channel_summary(ch));
    return out;
  }
  bool ignore_peer_with_aliases(const std::string& channel_id, const std::string& peer, const std::string& title,
                                const std::vector<std::string>& aliases) override {
    // False has two meanings here: the channel is unknown, or an entry for the peer already
    // existed and was updated in the copy.
    Channel* ch = editable(channel_id);
    return ch && ch->ignore_peer_with_aliases(peer, title, aliases);
  }
  size_t unignore_peer(const std::string& channel_id, const std::string& peer) override {
    Channel* ch = editable(channel_id);
    if (!ch) return 0;
    // Channel::unignore_peer returns nothing, so the count comes from the list sizes: three
    // entries of which two match leave one, and 3 - 1 gives 2.
    const size_t before = ch->ignore.size();
    ch->unignore_peer(peer);
    return before - ch->ignore.size();
  }
  core::Status put(const std::string& channel_id) override {
    // A change that could not be saved is refused, never reported as made.
    if (!store_.writable())
      return core::fail("the channels are kept by the running manager; this process does not change them");
    // The move empties only the mapped record, so the iterator is still good for the erase. After
    // it, reads in this session see the stored record again, and a later edit starts from a fresh
    // copy.
    auto it = pending_.find(channel_id);
    if (it != pending_.end()) {
      store_.put(std::move(it->second));
      pending_.erase(it);
      return {};
    }
    // Nothing was edited in this session, so the stored record is put back as it is. That still
    // writes the file, and an unknown id is refused.
    auto ch = store_.get(channel_id);
    if (!ch) return core::fail("unknown channel '" + channel_id + "'");
    store_.put(std::move(*ch));
    return {};
  }

 private:
  // The record as this session sees it: its own copy when it changed one, else the store's.
  const Channel* current(const std::string& id) const {
    if (auto it = pending_.find(id); it != pending_.end()) return &it->second;
    if (auto it = store_.channels().find(id); it != store_.channels().end()) return &it->second;
    return nullptr;
  }
  Channel* editable(const std::string& id) {
    if (auto it = pending_.find(id); it != pending_.end()) return &it->second;
    // ChannelStore::get returns a copy, which keeps edits out of the store's own map until put.
    auto ch = store_.get(id);
    if (!ch) return nullptr;
    // A std::map does not move its nodes, so this pointer stays good while other channels are
    // edited; it ends when put erases the entry.
    return &pending_.emplace(id, std::move(*ch)).first->second;
  }
  // Order and membership come from the store; a record edited in this session takes the place of
  // its stored one.
  std::vector<Channel> channels() const {
    auto list = store_.list();
    for (auto& ch : list)
      if (auto it = pending_.find(ch.id); it != pending_.end()) ch = it->second;
    return list;
  }

  // Borrowed for the length of one with_locked call; a session must not be kept beyond it.
  store::ChannelStore& store_;
  std::map<std::string, Channel> pending_;
};

class StoreSeam final : public tools::ChannelStoreSeam {
 public:
  explicit StoreSeam(std::weak_ptr<manager::ConnectorManager> m) : manager_(std::move(m)) {}

  void with_locked(const std::function<void(tools::LockedChannels&)>& fn) override {
    auto m = manager_.lock();
    if (!m) {
      // With the manager gone the function still runs, on a store made without load: it is empty
      // and not writable, so lookups find nothing and put fails.
      store::ChannelStore none;
      LockedStore locked(none);
      fn(locked);
      return;
    }
    m->with_store([&](store::ChannelStore& s) {
      // Built inside the callback, so the session and its unsaved copies are gone before
      // with_store returns.
      LockedStore locked(s);
      fn(locked);
    });
  }
  std::string normalized_peer(std::string_view peer) const override { return Channel::normalized_peer(peer); }
  void publish_inbound(const tools::InboundPost& post) override {
    // A post that comes after the manager has ended is dropped without a report.
    auto m = manager_.lock();
    if (!m) return;
    InboundMessage msg;
    msg.channel_id = post.channel;
    msg.peer = post.peer;
    msg.peer_title = post.peer_title;
    msg.text = post.text;
    msg.platform_msg_id = post.message_id;
    m->publish_inbound(std::move(msg));
  }

 private:
  std::weak_ptr<manager::ConnectorManager> manager_;
};

}  // namespace

app_state::Service tool_seam_registration(std::shared_ptr<manager::ConnectorManager> manager) {
  // The seam keeps only a weak pointer, so registering it does not prolong the manager's life.
  auto seam = std::make_shared<StoreSeam>(manager);
  return app_state::Service::of<tools::ChannelStoreSeam>(std::string(tools::seam_name::channel_store), seam);
}

}  // namespace connectors
