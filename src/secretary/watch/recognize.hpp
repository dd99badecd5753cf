// What a watcher pass makes of the page: the changed texts its page watcher queued become
// fragments; a fragment carrying the live pairing code becomes a pairing message, the
// classifier's verdict on the fragments a classified message, and each chat-list row with a
// new last text a chat-list message. The dedup record keeps any of them from being reported
// twice. The model call, the inbox script and the broadcast come in as functions, so a pass
// is tested without a browser or a model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/types.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/types.hpp"
#include "secretary/drive/fragments.hpp"
#include "secretary/manager.hpp"
#include "secretary/webapp.hpp"

namespace app_state { struct AppState; }

namespace secretary::drive {

// The classifier's user message for the app and the joined fragment renderings.
std::string classifier_prompt(std::string_view app_id, std::string_view fragments);
inline constexpr std::string_view kClassifierSystem = "You are a precise event classifier. Answer with JSON only.";

// An incoming message the classifier found, sender settled from the fragments.
struct InterpretedEvent {
  std::string peer;
  std::string text;
  std::string name;
  bool peer_from_fragments = false;  // false when the peer fell back to the app id
};

using GenerateFn = std::function<core::Result<std::string>(const std::vector<llm::ChatRequestMessage>&)>;

// Asks the model through `generate` whether the fragments hold a new incoming message:
// nothing for no fragments, no incoming verdict or a blank text; the model's or the
// reader's error otherwise.
core::Result<std::optional<InterpretedEvent>> interpret_events(const GenerateFn& generate, std::string_view app_id,
                                                                const std::vector<DiffFragment>& fragments);
// The same through the Zaderurud's model gate.
core::Result<std::optional<InterpretedEvent>> llm_interpret_events(app_state::AppState& state, std::string_view app_id,
                                                                    const std::vector<DiffFragment>& fragments);

}  // namespace secretary::drive

namespace secretary::daemon {

// hash = hash * 31 + byte over the UTF-8 bytes, wrapping; 0 for the empty text.
int64_t text_hash(std::string_view text);

// The fragments worth classifying from the drain answer (an array of batches whose `x` lists
// changes): own ones, the account's own (`self_peer`) and useless ones dropped, a fragment
// rendering like the one retained just before it collapsed.
std::vector<drive::DiffFragment> fragments_from_drain(const core::Result<core::json::Json>& drain,
                                                      std::string_view self_peer);

// (primary identity, aliases) from the trimmed uid, the trimmed peer and the name's hash uid.
std::pair<std::string, std::vector<std::string>> sender_identities(std::string_view uid, std::string_view peer,
                                                                   std::string_view name);

using LastTexts = std::map<std::string, std::pair<std::string, std::string>>;
// True when the normalised text and a normalised last text of the chat list contain one
// another with the shorter at least 0.6 of the longer (texts under 3 bytes never match).
bool matches_known_last(std::string_view text, const LastTexts& last);

// The record's pairing code while it is not blank and `now_secs` is strictly before its expiry.
std::optional<std::string> live_pairing_code(const std::optional<webapp::WebApp>& record, int64_t now_secs);

// What one pass knows when it recognises messages.
struct PassContext {
  std::string app_id;
  std::string channel_id;
  std::string workspace;
  std::string self_peer;  // the pass record's, as stored
  bool fresh = false;     // the page was (re)loaded in this pass
  std::optional<std::string> live_code;
};

struct PassIo {
  // The classifier (Part of the drive: llm_interpret_events); unset: no classification.
  std::function<core::Result<std::optional<drive::InterpretedEvent>>(const std::vector<drive::DiffFragment>&)> classify;
  // The inbox script's answer; nothing when the skill declares no inbox script.
  std::function<std::optional<core::Result<core::json::Json>>()> read_inbox;
  std::function<void(connectors::InboundMessage)> publish;
};

struct PassFlags {
  bool dirty = false;
  bool recognised = false;
};

// Drops the oldest hashes so that the newest `kept` remain (the dedup record's size at save).
void keep_newest(std::vector<int64_t>& seen, size_t kept);

// Pairing, classification and chat list for one pass, in that order.
void recognize_pass(const std::vector<drive::DiffFragment>& fragments, const PassContext& ctx, const PassIo& io,
                    manager::DaemonSeen& seen, PassFlags& flags);

}  // namespace secretary::daemon
