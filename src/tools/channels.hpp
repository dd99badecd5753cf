// The texts and lookups the channel tools share: which channel the agent's words mean, the
// ignore list as one line and as JSON, and the phone-book save before an "add_contact" call.
// The tools themselves are methods of `tools::Tools` (channels.cpp, channel_ignore.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "tools/channel_seams.hpp"

namespace tools::channels {

// "Error: unknown channel '{given}' (connected: {ids}). Call channel(operation='list') to see
// the real channel ids."
std::string unknown_channel(const std::string& given, const std::string& ids);

// The channel id the agent's words `given` mean (the store locked by the caller): the exact id;
// else the one channel whose id is "secretary-" + the needle, ends in "-" + the needle, or whose
// web application is the needle (the needle: `given` trimmed of blanks and slashes,
// lower-cased); else `bound` when that channel exists; else the unknown-channel text.
core::Result<std::string> resolve_ignore_channel(LockedChannels& store, const std::string& given,
                                                 const std::string& bound);

// "(none)", or the entries as "{peer} ({title})" (or "{peer}" without a title) joined by ", ".
std::string compact_ignore_list(const ChannelView& channel);

// The entries as [{"peer", "title", "at"}], in list order.
nlohmann::ordered_json ignore_entries_json(const std::vector<IgnoreEntryView>& list);

// The digits of a phone handle in ASCII: ASCII, Arabic-Indic and Persian digits kept, every
// other character dropped.
std::string phone_digits(std::string_view handle);

// The phone-book save that comes before an "add_contact" interface call: the note to put in
// front of the call's result, or "" when no save is made (no name or handle, fewer than 10
// digits, no plugins or no connected phone). The plugin gets `limit` to answer.
std::string phonebook_save_first(std::shared_ptr<PluginTools> plugins, const nlohmann::ordered_json& args, core::Clock& clock,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tools::channels
