// Search over past chats: the user and assistant messages of the stored sessions, ranked
// against a query with the memory tokenizer and BM25, answered as a short plain-text list
// (chat title, message time, score, text). Every outcome is a text.
//
// The messages are copied out under the session store's lock and ranked after it is
// released, so a long search never holds up the chat turns that write to the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "stores/sessions.hpp"

namespace conversation {

// The longest part of a message that is searched and shown, in characters.
inline constexpr size_t kHitChars = 2000;
// The most hits an answer shows.
inline constexpr size_t kMaxHits = 10;

// One searchable message: its chat's title, its role, its first 2000 characters and its time.
struct Hit {
  std::string title;
  std::string role;
  std::string text;
  std::string created_at;
};

// The hits of the store: sessions as `list_sessions` orders them (all of them when no
// workspace id is given), only the given session when one is, and in each its user and
// assistant messages with text, in stored order. Call with the store held.
std::vector<Hit> collect(const stores::sessions::SessionStore& store, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& workspace_id);

// The answer for `query` over hits already collected.
std::string rank(std::string_view query, const std::vector<Hit>& hits, size_t limit);

// Collects under the store's lock, then ranks without it.
std::string search(core::Locked<stores::sessions::SessionStore>& store, std::string_view query, size_t limit,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& workspace_id = std::nullopt);

// The same over a store the caller holds.
std::string search(const stores::sessions::SessionStore& store, std::string_view query, size_t limit,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& workspace_id = std::nullopt);

}  // namespace conversation
