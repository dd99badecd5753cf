// What the inbound watch makes of a watched page's changes: one changed piece of the page
// (DiffFragment) with its rendering for the event classifier, the sender identity it proves
// and whether it is worth showing; the classifier's answer (EventVerdict); and the sender
// settled from the fragments' own data rather than from the model's claim.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::drive {

struct DiffFragment {
  enum class Kind { Text, Badge };
  Kind kind = Kind::Text;
  std::string text;
  std::string sender_phone;
  std::string sender_username;
  std::string sender_id;
  std::string parent_row;
  bool own = false;

  // The page event's entry ("k", "d", "p", "u", "i", "r", "o"), texts trimmed.
  static DiffFragment from_event(const core::json::Json& entry);

  std::string render() const;
  std::optional<std::string> identity() const;
  bool is_useful() const;
};

struct EventVerdict {
  bool incoming = false;
  std::string peer;
  std::string name;
  std::string text;

  static core::Result<EventVerdict> from_json(const core::json::Json& v);
};

// The classifier's reply, fence stripped, read strictly.
core::Result<EventVerdict> parse_event_verdict(std::string_view reply);

// The trimmed claim when a fragment carries it (sender id, user name, or a matching phone);
// else the identity of the first fragment that has one; else the empty text.
std::string verified_peer(const std::vector<DiffFragment>& fragments, std::string_view claimed_peer);

}  // namespace secretary::drive
