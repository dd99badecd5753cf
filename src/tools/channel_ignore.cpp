// The channel list and the ignore lists: which senders of a channel reach the office.
#include <algorithm>

#include "core/unicode.hpp"
#include "tools/channels.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace channels {

// `ids` goes into the text as given, so a caller with a store passes its joined ids and a caller
// without one passes a plain phrase instead.
std::string unknown_channel(const std::string& given, const std::string& ids) {
  return "Error: unknown channel '" + given + "' (connected: " + ids +
         "). Call channel(operation='list') to see the real channel ids.";
}

// Tries the exact id first, then a loose match that must be unique, then the session's own channel
// `bound`, and only then fails. Spaces around the name and slashes at its ends are dropped and
// case is ignored, so "/Sales/" becomes "sales" and finds "secretary-sales". Call it inside
// with_locked and use the id under that same lock.
core::Result<std::string> resolve_ignore_channel(LockedChannels& store, const std::string& given,
                                                 const std::string& bound) {
  if (store.get(given)) return given;
  std::string_view trimmed = core::text::trim(given);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string needle = core::text::to_lower(trimmed);
  std::vector<std::string> candidates;
  for (const auto& ch : store.list()) {
    const std::string id = core::text::to_lower(ch.id);
    const std::string webapp = core::text::to_lower(ch.webapp);
    // The webapp has to be non-empty: a name such as "/" shrinks to an empty needle, which would
    // otherwise equal the webapp of every channel that has none.
    if (id == "secretary-" + needle || id.ends_with("-" + needle) || (!webapp.empty() && webapp == needle))
      candidates.push_back(ch.id);
  }
  // Two matches are not guessed between: "sales" with both "a-sales" and "b-sales" connected falls
  // through to the bound channel or the error.
  if (candidates.size() == 1) return candidates.front();
  // A session can still name a channel the store no longer holds, so the binding is looked up
  // before it is returned.
  if (!bound.empty() && store.get(bound)) return bound;
  return core::fail(unknown_channel(given, store.available_channel_ids()));
}

// Entries "42" titled "Ann" and "77" without a title give "42 (Ann), 77". A title of spaces alone
// counts as none.
std::string compact_ignore_list(const ChannelView& channel) {
  if (channel.ignore.empty()) return "(none)";
  std::string out;
  for (const auto& e : channel.ignore) {
    if (!out.empty()) out += ", ";
    out += e.peer;
    std::string_view title = core::text::trim(e.title);
    if (!title.empty()) out += " (" + std::string(title) + ")";
  }
  return out;
}

// put_entries writes the same three members by hand, so a member added or reordered here must
// change there too. Aliases are left out of both.
Json ignore_entries_json(const std::vector<IgnoreEntryView>& list) {
  Json out = Json::array();
  for (const auto& e : list) {
    Json o = Json::object();
    o["peer"] = e.peer;
    o["title"] = e.title;
    o["at"] = e.at;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace channels

namespace {

// " (Note: '{given}' was resolved to channel '{id}'.)" when the words were not the id itself.
std::string resolved_note(const std::string& given, const std::string& id) {
  // The empty string for an exact id lets callers append the result without a test of their own.
  if (given == id) return "";
  return " (Note: '" + given + "' was resolved to channel '" + id + "'.)";
}

// Only case is ignored; surrounding spaces still count, so callers trim what the user typed first.
bool same_words(std::string_view a, std::string_view b) { return core::text::to_lower(a) == core::text::to_lower(b); }

// The ignore lists are written straight into the text, laid out exactly as the pretty JSON
// printer lays out ignore_entries_json (a list of thousands of senders is shown often, and
// building the JSON tree first costs most of the time). Strings are escaped as the printer
// escapes them; false for a text that is not UTF-8, which the printer refuses too.
bool put_string(std::string& out, std::string_view s) {
  // The check comes before the append, so a refused string leaves nothing of itself in `out`,
  // though earlier text stays there.
  if (!core::text::is_valid_utf8(s)) return false;
  core::json::append_string(out, s);
  return true;
}

// `list` as the value of a member whose line is indented by `depth` spaces.
bool put_entries(std::string& out, const std::vector<IgnoreEntryView>& list, size_t depth) {
  // The pretty printer keeps an empty array on one line, hence the separate case.
  if (list.empty()) {
    out += "[]";
    return true;
  }
  // A single channel passes depth 2, which puts an entry's braces at 4 spaces and its members at
  // 6. In the list of all channels depth is 6, giving 8 and 10.
  const std::string item(depth + 2, ' '), member(depth + 4, ' ');
  size_t guess = 0;
  // The estimate only sets capacity. Escapes can make the text longer than guessed, which costs a
  // reallocation and does not change the output.
  for (const auto& e : list) guess += e.peer.size() + e.title.size() + e.at.size() + 3 * member.size() + 40;
  out.reserve(out.size() + guess);
  out += "[\n";
  auto key = [&](const char* name) {
    out += member;
    out += name;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    out += item;
    out += "{\n";
    key("\"peer\": ");
    // A failure here leaves a half-written entry in `out`, so the caller has to throw the whole
    // text away.
    if (!put_string(out, e.peer)) return false;
    out += ",\n";
    key("\"title\": ");
    if (!put_string(out, e.title)) return false;
    out += ",\n";
    key("\"at\": ");
    if (!put_string(out, e.at)) return false;
    out += '\n';
    out += item;
    out += i + 1 < list.size() ? "},\n" : "}\n";
  }
  // The closing bracket lines up with the member line that opened the list, whose indentation is
  // `depth`.
  out.append(depth, ' ');
  out += ']';
  return true;
}

// {"channel": id, "ignored": [...]} at the given indentation (0: the whole answer).
bool put_channel(std::string& out, const ChannelView& ch, size_t depth) {
  // `pad` is used for the closing brace alone. The opening brace continues the current line, so a
  // caller with a depth above 0 writes that indentation first.
  const std::string pad(depth, ' '), member(depth + 2, ' ');
  out += "{\n" + member + "\"channel\": ";
  if (!put_string(out, ch.id)) return false;
  out += ",\n" + member + "\"ignored\": ";
  if (!put_entries(out, ch.ignore, depth + 2)) return false;
  out += "\n" + pad + "}";
  return true;
}

}  // namespace

std::string Tools::list_channels() const {
  Json channels = Json::array();
  // Without a store the array stays empty and the answer is still an object with "channels".
  if (auto store = channel_store_of(*this)) {
    store->with_locked([&](LockedChannels& locked) {
      for (auto& summary : locked.summaries()) channels.push_back(std::move(summary));
    });
  }
  Json out = Json::object();
  out["channels"] = std::move(channels);
  // Dumping throws when a summary holds a string that is not valid UTF-8; the answer is then a
  // bare "[]".
  try {
    return out.dump(2);
  } catch (const std::exception&) {
    return "[]";
  }
}

// The sender is settled from the session before the store is locked. Resolving the channel, adding
// the entry and saving it then share one locked section, so no other store user can step in
// between them.
std::string Tools::channel_ignore(const std::string& channel, const std::string& peer_arg,
                                  const std::string& title_arg) const {
  const DeskBinding desk = desk_binding();
  std::string peer(core::text::trim(peer_arg));
  std::string title(core::text::trim(title_arg));
  if (!desk.peer.empty()) {
    const std::string bound_title(core::text::trim(desk.peer_title));
    // No peer, the bound sender's id or their display name all mean the sender of this session.
    // With "1555" titled "Ann Lee" bound, the words "ann lee" are stored as peer "1555", and the
    // title is filled in unless the caller gave one.
    bool names_bound = peer.empty() || same_words(peer, desk.peer) || (!bound_title.empty() && same_words(peer, bound_title));
    if (names_bound) {
      peer = desk.peer;
      if (title.empty()) title = bound_title;
    }
  }
  // Reached with an empty peer only when the caller named nobody and the session has no bound
  // sender.
  if (peer.empty()) return "Error: peer id is required";

  auto store = channel_store_of(*this);
  if (!store) return channels::unknown_channel(channel, "no channels are connected");
  // `changed` is set only after a successful save, so the early returns below announce nothing.
  std::string answer, changed;
  store->with_locked([&](LockedChannels& locked) {
    auto id = channels::resolve_ignore_channel(locked, channel, desk.channel);
    if (!id) {
      answer = id.error().message;
      return;
    }
    if (!locked.get(*id)) {
      answer = channels::unknown_channel(channel, locked.available_channel_ids());
      return;
    }
    if (!locked.ignore_peer_with_aliases(*id, peer, title, {})) {
      answer = "Peer '" + peer + "' was already ignored on '" + *id + "'.";
      return;
    }
    if (auto saved = locked.put(*id); !saved) {
      answer = "Error: " + saved.error().message;
      return;
    }
    changed = *id;
    answer = "Peer '" + peer + "' is now ignored on '" + *id + "'." + resolved_note(channel, *id) +
             " Their messages will no longer reach the office (restore with channel(operation='unignore') or from "
             "the inbox's ignored list).";
  });
  // Announced after the store's lock is released.
  if (!changed.empty()) emit_channels_updated(changed);
  return answer;
}

// Unlike channel_ignore this needs an explicit sender; the session supplies only the fallback
// channel.
std::string Tools::channel_unignore(const std::string& channel, const std::string& peer_arg) const {
  const std::string peer(core::text::trim(peer_arg));
  if (peer.empty())
    return "Error: peer is required (the ignored sender's id or display name — call "
           "channel(operation='ignore_list') to see them)";
  const DeskBinding desk = desk_binding();
  auto store = channel_store_of(*this);
  if (!store) return channels::unknown_channel(channel, "no channels are connected");
  std::string answer, changed;
  store->with_locked([&](LockedChannels& locked) {
    auto id = channels::resolve_ignore_channel(locked, channel, desk.channel);
    if (!id) {
      answer = id.error().message;
      return;
    }
    // `ch` is a copy of the record, and `found` points into its ignore list, so `ch` must stay
    // alive and unchanged until the peer has been read from it.
    auto ch = locked.get(*id);
    if (!ch) {
      answer = channels::unknown_channel(channel, locked.available_channel_ids());
      return;
    }
    // The entry meant: the exact peer, else the same sender by key (peer or alias), else
    // the one entry with that display name.
    const IgnoreEntryView* found = nullptr;
    for (const auto& e : ch->ignore)
      if (e.peer == peer) {
        found = &e;
        break;
      }
    if (!found) {
      // The key function takes no lock, so calling it on the store inside the locked section
      // cannot deadlock.
      const std::string key = store->normalized_peer(peer);
      for (const auto& e : ch->ignore) {
        bool same = store->normalized_peer(e.peer) == key;
        for (size_t i = 0; !same && i < e.aliases.size(); ++i) same = store->normalized_peer(e.aliases[i]) == key;
        if (same) {
          found = &e;
          break;
        }
      }
    }
    if (!found) {
      const std::string lowered = core::text::to_lower(peer);
      const IgnoreEntryView* by_title = nullptr;
      // Display names are not unique. Two entries titled "Ann" leave `found` null, and the error
      // then lists the ids to choose from.
      size_t matches = 0;
      for (const auto& e : ch->ignore) {
        std::string title = core::text::to_lower(core::text::trim(e.title));
        if (!title.empty() && title == lowered) {
          ++matches;
          by_title = &e;
        }
      }
      if (matches == 1) found = by_title;
    }
    if (!found) {
      answer = "Error: '" + peer + "' is not on the ignore list of '" + *id +
               "'. Ignored senders there: " + channels::compact_ignore_list(*ch);
      return;
    }
    // The store removes by peer or alias and knows nothing of titles, so the stored peer is passed
    // on, not the typed words: "ann" may have found the entry of "4915".
    const std::string stored = found->peer;
    if (locked.unignore_peer(*id, stored) == 0) {
      answer = "Peer '" + stored + "' was not ignored on '" + *id + "'.";
      return;
    }
    if (auto saved = locked.put(*id); !saved) {
      answer = "Error: " + saved.error().message;
      return;
    }
    changed = *id;
    answer = "Peer '" + stored + "' is no longer ignored on '" + *id + "'." + resolved_note(channel, *id) +
             " Their messages will reach the office again.";
  });
  if (!changed.empty()) emit_channels_updated(changed);
  return answer;
}

// A blank channel lists every channel that ignores someone; a named one is shown even when its
// list is empty.
std::string Tools::channel_ignore_list(const std::string& channel) const {
  auto store = channel_store_of(*this);
  const bool one = !core::text::is_blank(channel);
  if (!store) {
    if (one) return channels::unknown_channel(channel, "no channels are connected");
    return "No senders are currently ignored on any channel.";
  }
  const std::string failed = "Error: failed to render the ignore list";
  std::string answer;
  store->with_locked([&](LockedChannels& locked) {
    if (one) {
      // No bound channel is passed, so a name that fits nothing gives an error and not the list of
      // the session's own channel.
      auto id = channels::resolve_ignore_channel(locked, channel, "");
      if (!id) {
        answer = id.error().message;
        return;
      }
      auto ch = locked.get(*id);
      if (!ch) {
        answer = "Error: unknown channel '" + channel + "'.";
        return;
      }
      // The assignment replaces whatever part of the text was written before the failure.
      if (!put_channel(answer, *ch, 0)) answer = failed;
      return;
    }
    auto all = locked.list();
    std::sort(all.begin(), all.end(), [](const ChannelView& a, const ChannelView& b) { return a.id < b.id; });
    std::erase_if(all, [](const ChannelView& ch) { return ch.ignore.empty(); });
    if (all.empty()) {
      answer = "No senders are currently ignored on any channel.";
      return;
    }
    // The outer object is written by hand: "channels" sits at 2 spaces and each element at 4, the
    // depth given to put_channel.
    answer = "{\n  \"channels\": [\n";
    for (size_t i = 0; i < all.size(); ++i) {
      answer += "    ";
      if (!put_channel(answer, all[i], 4)) {
        answer = failed;
        return;
      }
      answer += i + 1 < all.size() ? ",\n" : "\n";
    }
    answer += "  ]\n}";
  });
  return answer;
}

}  // namespace tools
