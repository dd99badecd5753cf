// Sending on channels (with the user's approval where the guard wants it), channel and
// workspace interface calls, room posts, publishing onto a filtered feed and the
// "channels.updated" announcement.
#include "tools/channels.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/group_store.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace channels {

// Keeps ASCII, Arabic-Indic and Extended Arabic-Indic digits, the last two turned into ASCII, and
// drops everything else: "+49 (0)170" gives "490170", and U+06F5 gives '5'.
std::string phone_digits(std::string_view handle) {
  std::string out;
  for (size_t i = 0; i < handle.size();) {
    // next_code_point moves `i` past the character it reads, which is why the loop has no step of
    // its own.
    char32_t cp = core::text::next_code_point(handle, i);
    if (cp >= U'0' && cp <= U'9') out += static_cast<char>(cp);
    else if (cp >= 0x0660 && cp <= 0x0669) out += static_cast<char>('0' + (cp - 0x0660));
    else if (cp >= 0x06F0 && cp <= 0x06F9) out += static_cast<char>('0' + (cp - 0x06F0));
  }
  return out;
}

// Returns an empty string when no save was tried, otherwise one line on how it went. No outcome is
// an error to the caller, because the contact import into the app goes on regardless.
std::string phonebook_save_first(std::shared_ptr<PluginTools> plugins, const Json& args, core::Clock& clock,
                                 std::chrono::milliseconds limit) {
  auto member = [&](const char* key) -> std::string {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    // A missing member and one that is not a string both count as empty. The trimmed text is
    // copied while the temporary string it came from still exists.
    return it != args.end() && it->is_string() ? std::string(core::text::trim(it->get<std::string>())) : "";
  };
  const std::string name = member("name"), handle = member("handle");
  if (name.empty() || handle.empty()) return "";
  const std::string digits = phone_digits(handle);
  // Handles that are names or short numbers yield fewer than 10 digits and are left out of the
  // phone book without a message.
  if (digits.size() < 10) return "";
  if (!plugins || !plugins->mobile_device_connected()) return "";

  // The plugin may hang with the phone out of reach: its answer is awaited for `limit` only,
  // and a late answer lands in the shared slot that nobody reads any more.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::string> reply;
  };
  // The slot is shared by this call and the background task. After a timeout this function returns
  // while the task may still be running, so a slot on the stack would be written after its end.
  auto slot = std::make_shared<Slot>();
  Json payload = Json::object();
  payload["name"] = name;
  payload["phone"] = digits;
  core::background::spawn([slot, plugins, payload = std::move(payload)] {
    // The plugin runs before the mutex is taken. Holding it during the call would keep the waiter
    // from returning at its limit, since a wait has to take the mutex again before it ends.
    std::string reply = plugins->dispatch_tool("mobile_add_contact", payload);
    std::lock_guard g(slot->mu);
    slot->reply = std::move(reply);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // The predicate also covers a reply that arrived before the wait began and wakeups without a
  // reply.
  if (!clock.wait_for(slot->cv, lock, {}, limit, [&] { return slot->reply.has_value(); }))
    return "phone-book: save timed out after " + core::seconds_text(limit) +
           "s (device unreachable?) — continuing with the app import.";
  // The lock is still held here and the task writes the reply once, so the reference stays valid
  // to the end.
  const std::string& reply = *slot->reply;
  if (reply.starts_with("Error:") || reply.starts_with("Unknown"))
    return "phone-book: " + reply + " — continuing with the app import.";
  return "phone-book: saved '" + name + "' on the paired phone (" + reply + ") — continuing with the app import.";
}

}  // namespace channels

namespace {

// The answer of a send or call when no connector runtime is in this process.
std::string no_delivery(const Tools& t, const std::string& channel) {
  // Looks the channel up only to choose the wording: an existing one means its connector is
  // missing, otherwise the connected ids are listed. Callers put "Error: " in front.
  std::optional<ChannelView> ch;
  std::string ids = "no channels are connected";
  if (auto store = channel_store_of(t))
    store->with_locked([&](LockedChannels& locked) {
      ch = locked.get(channel);
      ids = locked.available_channel_ids();
    });
  if (ch) return "connector '" + ch->connector + "' not installed";
  return "unknown channel '" + channel + "' (connected: " + ids + ")";
}

// The access a workspace interface makes of the paths it names.
std::optional<guard::ActKind> workspace_access(const std::string& interface) {
  // Case and outer spaces are ignored, so " Delete " counts as a write just like "delete". Other
  // names yield nullopt.
  const std::string name = core::text::to_lower(core::text::trim(interface));
  if (name == "read" || name == "list" || name == "find") return guard::ActKind::Read;
  if (name == "write_file" || name == "edit" || name == "delete") return guard::ActKind::Write;
  return std::nullopt;
}

}  // namespace

// Without application state or a stored session all fields stay empty, and callers test the single
// fields for that.
Tools::DeskBinding Tools::desk_binding() const {
  DeskBinding d;
  if (!state) return d;
  auto s = state->sessions.with([&](stores::sessions::SessionStore& store) { return store.get_session(session_id); });
  if (s) d = {s->channel, s->peer, s->peer_title};
  return d;
}

// Answers false whenever a link is missing: the state, a group key, the room directory with its
// lock, or the room itself.
bool Tools::in_auto_output_group() const {
  if (!state) return false;
  auto key = state->sessions.with([&](stores::sessions::SessionStore& store) { return store.key_of_session(session_id); });
  if (!key || !key->starts_with("group:")) return false;
  // The room id is the part between "group:" and the next colon, so "group:sales:7" gives "sales".
  std::string group = key->substr(6);
  if (auto colon = group.find(':'); colon != std::string::npos) group.resize(colon);
  if (group.empty()) return false;
  // This copy keeps the rooms and their mutex alive for the call. It is declared before the lock
  // guard and so is released after it.
  std::shared_ptr<const Groups> g = groups;
  if (!g || !g->rooms || !g->lock) return false;
  std::lock_guard held(*g->lock);
  auto room = g->rooms->get(group);
  return room && room->auto_output;
}

// The task captures the sink and the id by value and not `this`, since it may run after the tool
// handle is gone. Without an event sink nothing is announced.
void Tools::emit_channels_updated(const std::string& channel_id) const {
  if (!events) return;
  core::background::spawn([sink = events, channel_id] {
    Json props = Json::object();
    props["channel"] = channel_id;
    sink->emit("channels", "channels.updated", props);
  });
}

// The channel must be given by its exact id; the loose matching of the ignore tools does not
// apply. The guard is asked before the connector is looked at, so a denied send reports the denial
// even when no connector could have delivered it.
std::string Tools::channel_send(const std::string& channel, const std::string& to, const std::string& text,
                                const std::string& reply_to, const std::string& reply_date) const {
  std::optional<ChannelView> ch;
  std::string ids = "no channels are connected";
  auto store = channel_store_of(*this);
  if (store) store->with_locked([&](LockedChannels& locked) { ch = locked.get(channel); });
  if (!ch) {
    if (store) store->with_locked([&](LockedChannels& locked) { ids = locked.available_channel_ids(); });
    return channels::unknown_channel(channel, ids);
  }
  auto delivery = channel_delivery_of(*this);

  // The recipient is compared character by character, so another spelling of a listed one counts
  // as untrusted.
  const bool trusted = std::find(ch->allow_from.begin(), ch->allow_from.end(), to) != ch->allow_from.end();
  // The guard is asked only about an untrusted recipient outside a room with automatic output. The
  // room lookup is skipped for trusted ones.
  if (!trusted && !in_auto_output_group() && guard) {
    const std::string action = "send a message to " + to + " on channel " + channel;
    if (policy == guard::Policy::Deny) return std::string(guard::kRefused) + " " + action + " — denied by guard policy";
    if (policy == guard::Policy::Confirm) {
      // guard_confirm returns the refusal text, or nothing once the action is approved, in which
      // case the send goes ahead below.
      if (auto refused = guard_confirm(action, "allow it?")) {
        // The first trusted recipient hears that an approval is waiting; what becomes of
        // that message changes nothing.
        if (!ch->allow_from.empty() && delivery)
          (void)delivery->send(ch->id, ch->allow_from.front(),
                               "Approval needed: " + action +
                                   ".\nReply with the word 'Allow' to approve (auto-aborts after a timeout).");
        return *refused;
      }
    }
  }

  if (!delivery) return "Error: " + no_delivery(*this, ch->id);
  // With a blank `reply_to` the message goes out as a plain send and `reply_date` is ignored.
  core::Result<std::string> sent = core::text::is_blank(reply_to)
                                       ? delivery->send(ch->id, to, text)
                                       : delivery->send_reply(ch->id, to, text, reply_to, reply_date);
  if (!sent) return "Error: " + sent.error().message;
  return "Message sent on '" + channel + "': " + *sent;
}

// Names starting with "workspace:" go to the workspace's file interfaces, all others to a
// connector. Both routes have the guard judge the paths they recognise in the arguments before
// anything is called.
std::string Tools::channel_call(const std::string& channel, const std::string& interface, const Json& args) const {
  if (channel.starts_with("workspace:")) {
    const std::string workspace = channel.substr(10);
    // Every path the call names is judged as the guard judges the file tools: relative
    // paths lie in the named workspace's folder.
    if (auto kind = workspace_access(interface); kind && guard) {
      // Stays empty when the workspace is unknown or has no path; relative paths are then resolved
      // as the handle resolves its own.
      std::optional<std::filesystem::path> folder;
      if (state) {
        auto ws = state->workspaces.with(
            [&](stores::workspaces::WorkspaceStore& store) { return store.get_workspace(workspace); });
        if (ws && !ws->path.empty()) folder = std::filesystem::path(ws->path);
      }
      std::vector<std::string> named;
      if (args.is_string()) named.push_back(args.get<std::string>());
      if (args.is_object())
        for (const char* key : {"path", "file", "dir", "folder", "target", "source", "destination", "from", "to"})
          if (auto it = args.find(key); it != args.end() && it->is_string()) named.push_back(it->get<std::string>());
      // A call that names no path is judged on the workspace folder itself, as is an empty path
      // below.
      if (named.empty()) named.push_back(".");
      for (const auto& p : named) {
        std::filesystem::path path(p.empty() ? "." : p);
        // With the folder "/w", "docs/../a.txt" is judged as "/w/a.txt" and "../x" as "/x":
        // joining and normalizing come first, so the guard sees the place the path leads to.
        if (path.is_relative()) path = folder ? *folder / path : resolve_path(path);
        // The name is lowered and trimmed as in workspace_access, so both agree on what a delete
        // is.
        const bool removes = core::text::to_lower(core::text::trim(interface)) == "delete";
        // The first refusal ends the call, so with several paths either all pass or nothing is
        // run.
        if (auto refused = gate_path(*kind, path.lexically_normal(), !removes).refusal) return *refused;
      }
    }
    auto caps = workspace_interfaces_of(*this);
    if (!caps) return "Error: unknown workspace interface '" + interface + "'";
    auto r = caps->call_interface(workspace, interface, args);
    if (!r) return "Error: " + r.error().message;
    return *r;
  }

  // The phone-book note leads every answer from here on, so the user learns of that save even when
  // the app import is refused or fails.
  std::string prefix;
  if (interface == "add_contact") {
    auto plugins = plugin_tools_of(*this);
    std::string note = channels::phonebook_save_first(plugins, args, *core::system_clock());
    if (!note.empty()) prefix = note + "\n";
  }
  // A file the connector is to read and send ("send_file" and the like) is judged as the file
  // tools judge a read, and the place judged is the one handed on. A web-app file send also
  // takes its file from "path" or "file" when "file_path" is absent, so each of them is judged.
  Json call_args = args;
  // Works on a copy because accepted paths are replaced in it by the path the guard returned.
  // Missing, empty or non-string values are left alone.
  if (guard && call_args.is_object())
    for (const char* key : {"file_path", "path", "file"})
      if (auto it = call_args.find(key); it != call_args.end() && it->is_string() && !it->get<std::string>().empty()) {
        std::filesystem::path path(it->get<std::string>());
        auto gated = gate_path(guard::ActKind::Read, (path.is_relative() ? resolve_path(path) : path).lexically_normal());
        if (gated.refusal) return prefix + *gated.refusal;
        *it = gated.path.string();
      }
  auto delivery = channel_delivery_of(*this);
  if (!delivery) return prefix + "Error: " + no_delivery(*this, channel);
  auto r = delivery->call_interface(channel, interface, call_args);
  if (!r) return prefix + "Error: " + r.error().message;
  return prefix + *r;
}

// Checks that the room exists, then hands the text to the live runner when the handle has one, or
// else only logs it as a system note.
std::string Tools::group_message_post(const std::string& group_id, const std::string& text) const {
  if (core::text::is_blank(text)) return "Error: text is required";
  std::shared_ptr<const Groups> g = groups;
  bool exists = false;
  std::string rooms;
  // The lock covers only the lookup and the list of rooms for the error. It is released before the
  // runner or the group store is called.
  if (g && g->rooms && g->lock) {
    std::lock_guard held(*g->lock);
    exists = g->rooms->get(group_id).has_value();
    if (!exists)
      for (const auto& r : g->rooms->list_all()) rooms += (rooms.empty() ? "" : ", ") + r.id + " (" + r.title + ")";
  }
  if (!exists) return "Error: unknown group '" + group_id + "'. Rooms that exist: " + (rooms.empty() ? "(none)" : rooms);

  const DeskBinding desk = desk_binding();
  // A session without a bound sender posts under the name "secretary".
  const std::string author = desk.peer.empty() ? "secretary" : desk.peer;
  Json meta = Json::object();
  meta["peer"] = desk.peer;
  meta["peer_title"] = desk.peer_title;
  meta["channel"] = desk.channel;
  if (group_runner) {
    auto r = (*group_runner)(group_id, text, author, meta);
    if (!r) return "Error: " + r.error().message;
    return "Posted into group '" + group_id +
           "'. Its members pick it up from here — do not reply to the sender beyond a short acknowledgment.";
  }
  // `g` is not null here, because without it `exists` stays false and the function has already
  // returned.
  if (!g->office) return "Error: the group store is not available in this process";
  auto r = g->office->post_system_note(group_id, text, meta);
  if (!r) return "Error: " + r.error().message;
  return "Logged into group '" + group_id + "' (no live fan-out in this context).";
}

// Needs a session bound to a channel, because both the feed name and the sender come from that
// binding.
std::string Tools::secretary_publish(const std::string& text) const {
  if (core::text::is_blank(text)) return "Error: text is required";
  const DeskBinding desk = desk_binding();
  if (desk.channel.empty())
    return "Error: this session has no channel bound — publishing only works while handling an inbound message.";
  auto store = channel_store_of(*this);
  if (!store) return "Error: the inbound dispatcher is not running in this process";
  std::string app;
  store->with_locked([&](LockedChannels& locked) {
    if (auto ch = locked.get(desk.channel); ch && !ch->webapp.empty()) app = ch->webapp;
  });
  // The channel's webapp wins; without one the name comes from the id. "secretary-sales" gives the
  // feed "secretary_sales", and "mail" gives "secretary_mail".
  if (app.empty()) app = desk.channel.starts_with("secretary-") ? desk.channel.substr(10) : desk.channel;
  InboundPost post;
  post.channel = "secretary_" + app;
  post.peer = desk.peer;
  post.peer_title = desk.peer_title;
  post.text = text;
  post.message_id = stores::new_id() + "-" + stores::now_iso();
  // Sent after with_locked has returned, so the store is not locked by this call during the
  // broadcast.
  store->publish_inbound(post);
  return "Published onto the filtered feed '" + post.channel + "'. Every group whose input listens there received it.";
}

}  // namespace tools
