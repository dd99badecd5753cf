// Peer keys and the ignore list of a channel. One person reaches a channel under several
// identities (ids, handles in any case, phone numbers written in many ways, the uid of a
// display name); they are compared through one key and muted together with their aliases.
#include <algorithm>

#include "connectors/mod.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

namespace connectors::types {

namespace {

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

size_t ascii_digits(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// The mobile form of a lower-cased, trimmed identity that reads as a phone number; "" otherwise.
std::string phone_form(std::string_view lowered) {
  // Any ASCII letter makes the identity a handle, whatever its digits. "+1 (555) 010-0123" has 11
  // digits and no letter, so it goes on to normalize_mobile; "555-0100" has 7 and stays plain
  // text.
  if (has_ascii_letter(lowered) || ascii_digits(lowered) < 10) return "";
  return stores::sessions::normalize_mobile(lowered);
}

// `key` must already come from normalized_peer. The stored peer and aliases are normalised at each
// comparison, so they may be kept in the spelling they arrived in.
bool entry_matches(const IgnoredPeer& e, const std::string& key) {
  if (Channel::normalized_peer(e.peer) == key) return true;
  return std::any_of(e.aliases.begin(), e.aliases.end(),
                     [&](const std::string& a) { return Channel::normalized_peer(a) == key; });
}

void append_missing(std::vector<std::string>& list, std::string text) {
  // Compares the exact text, not the normalised key, so two spellings of one identity can both be
  // listed.
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

}  // namespace

// Falls back to the lower-cased text when phone_form gives nothing, so a non-blank identity always
// has a key.
std::string Channel::normalized_peer(std::string_view identity) {
  std::string_view t = core::text::trim(identity);
  if (t.empty()) return "";
  std::string lowered = core::text::to_lower(t);
  std::string phone = phone_form(lowered);
  return phone.empty() ? lowered : phone;
}

bool Channel::is_ignored(std::string_view identity) const {
  const std::string key = normalized_peer(identity);
  // Without this, a blank identity would match any entry whose peer or alias is blank.
  if (key.empty()) return false;
  return std::any_of(ignore.begin(), ignore.end(), [&](const IgnoredPeer& e) { return entry_matches(e, key); });
}

// Returns the trimmed identity in its own case, its phone form and the uid of the title, sorted,
// without repeats or blanks.
std::vector<std::string> Channel::mute_identities(std::string_view identity, std::string_view title) {
  std::string trimmed(core::text::trim(identity));
  std::vector<std::string> out{trimmed};
  if (std::string phone = phone_form(core::text::to_lower(trimmed)); !phone.empty()) out.push_back(std::move(phone));
  if (std::string uid = name_hash_uid(title); !uid.empty()) out.push_back(std::move(uid));
  std::sort(out.begin(), out.end());
  // unique drops only neighbouring repeats, so it depends on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
  return out;
}

// True means a new entry was added; false means the peer was already muted and its entry was only
// extended.
bool Channel::ignore_peer_with_aliases(std::string_view identity, std::string_view title,
                                       std::vector<std::string> aliases) {
  const std::string t(core::text::trim(title));
  const std::string key = normalized_peer(identity);
  auto match = std::find_if(ignore.begin(), ignore.end(), [&](const IgnoredPeer& e) { return entry_matches(e, key); });
  if (match != ignore.end()) {
    // A title already stored is kept; only a blank one is filled in.
    if (!t.empty() && core::text::is_blank(match->title)) match->title = t;
    for (auto& m : mute_identities(identity, t)) append_missing(match->aliases, std::move(m));
    for (const auto& a : aliases) append_missing(match->aliases, std::string(core::text::trim(a)));
    return false;
  }
  IgnoredPeer e;
  for (const auto& a : aliases)
    if (auto trimmed = core::text::trim(a); !trimmed.empty()) e.aliases.emplace_back(trimmed);
  for (auto& m : mute_identities(identity, t)) append_missing(e.aliases, std::move(m));
  e.peer = std::string(core::text::trim(identity));
  e.title = t;
  e.at = stores::now_iso();
  ignore.push_back(std::move(e));
  return true;
}

void Channel::unignore_peer(std::string_view identity) {
  const std::string key = normalized_peer(identity);
  // A match on a single alias removes the whole entry, so the person's other identities are
  // unmuted with it.
  std::erase_if(ignore, [&](const IgnoredPeer& e) { return entry_matches(e, key); });
}

}  // namespace connectors::types
