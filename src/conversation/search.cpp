/*
 * Answers a query over stored chats in two steps: collect copies the searchable messages out of
 * the session store, and rank scores those copies and formats the best ones. Both search overloads
 * turn a blank query away first and then run the two steps; they differ in who holds the store.
 * Having no query, no messages or no match each gives its own sentence instead of a list.
 */
#include "conversation/search.hpp"

#include <algorithm>
#include <cstdio>

#include "core/unicode.hpp"
#include "memory/rank.hpp"

namespace conversation {

namespace {

constexpr const char* kNeedsQuery = "conversation_search: needs a query";

std::string two_decimals(float v) {
  // Large enough for any finite float: the greatest has 39 digits before the point, which with
  // sign, point and two decimals makes 43 characters.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

}  // namespace

std::vector<Hit> collect(const stores::sessions::SessionStore& store, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& workspace_id) {
  std::vector<Hit> hits;
  // An absent workspace id is passed as an empty text, which list_sessions takes as all
  // workspaces.
  for (const auto& s : store.list_sessions(workspace_id.value_or(std::string()))) {
    if (session_id && s.id != *session_id) continue;
    for (const auto& m : store.get_messages(s.id)) {
      if (m.role != "user" && m.role != "assistant") continue;
      if (core::text::trim(m.content).empty()) continue;
      // The cut counts characters, not bytes. A word that stands only beyond it cannot be found,
      // since ranking sees just this copy.
      hits.push_back(Hit{s.title, m.role, std::string(core::text::take_chars(m.content, kHitChars)), m.created_at});
    }
  }
  return hits;
}

std::string rank(std::string_view query, const std::vector<Hit>& hits, size_t limit) {
  std::string_view q = core::text::trim(query);
  if (q.empty()) return kNeedsQuery;
  if (hits.empty()) return "conversation_search: no transcripts to search yet";
  std::vector<std::string> texts;
  texts.reserve(hits.size());
  // texts runs parallel to hits, so the index in each ranked pair also picks the hit that gives
  // title, role and time.
  for (const auto& h : hits) texts.push_back(h.text);
  auto ranked = memory::bm25_rank_docs(q, texts, 1.2f, 0.75f);
  if (ranked.empty()) return "No conversations match `" + std::string(q) + "`";
  // A limit of 0 shows one hit, 3 shows three and 50 shows kMaxHits, which is ten.
  size_t n = limit == 0 ? 1 : std::min(limit, kMaxHits);
  std::string out;
  for (size_t i = 0; i < ranked.size() && i < n; ++i) {
    const Hit& h = hits[ranked[i].first];
    out += "[" + std::string(h.role == "user" ? "user" : "assistant") + "] " + h.title + " / " + h.created_at +
           " — " + two_decimals(ranked[i].second) + "\n" + h.text + "\n";
  }
  return std::string(core::text::trim(out));
}

std::string search(core::Locked<stores::sessions::SessionStore>& store, std::string_view query, size_t limit,
                   const std::optional<std::string>& session_id, const std::optional<std::string>& workspace_id) {
  // Checked before the lock is taken, so a blank query never waits for the store.
  if (core::text::trim(query).empty()) return kNeedsQuery;
  auto hits = store.with([&](const stores::sessions::SessionStore& s) { return collect(s, session_id, workspace_id); });
  return rank(query, hits, limit);
}

std::string search(const stores::sessions::SessionStore& store, std::string_view query, size_t limit,
                   const std::optional<std::string>& session_id, const std::optional<std::string>& workspace_id) {
  if (core::text::trim(query).empty()) return kNeedsQuery;
  return rank(query, collect(store, session_id, workspace_id), limit);
}

}  // namespace conversation
