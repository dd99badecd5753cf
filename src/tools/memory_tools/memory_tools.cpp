// The everyday recall and search tools of a run: its own long-term memory (search, get,
// list, recall, stats), past sessions' transcripts, its own session's messages and the
// text index of its working folder.
#include <algorithm>
#include <cstdio>

#include "app_state/app_state.hpp"
#include "conversation/search.hpp"
#include "core/unicode.hpp"
#include "memory/rank.hpp"
#include "tools/tools.hpp"
#include "workspace_index/index_manager.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Ceilings applied on top of the caller's k: chat_search with k = 50 shows at most 10 messages,
// and workspace_search passes on at most 20.
constexpr size_t kChatHits = 10;
constexpr size_t kWorkspaceFiles = 20;
constexpr std::string_view kInbound = "New inbound message";
constexpr std::string_view kOnDuty = "\n\nGroups on duty";

size_t at_least_one(int64_t k) { return k < 1 ? 1 : static_cast<size_t>(k); }

// The buffer fits even the largest float, which needs 39 digits before the point. 0.456 becomes
// `0.46`.
std::string two_decimals(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

std::string join_rows(const std::vector<std::pair<memory::MemoryEntry, float>>& found) {
  std::string out;
  for (const auto& [e, score] : found) out += (out.empty() ? "" : "\n") + e.to_row(score);
  return out;
}

// The text of a user message that is worth searching: without the relay's header and the
// list of groups that a channel appends.
std::string user_text(std::string_view content) {
  std::string_view t = content;
  if (t.starts_with(kInbound)) {
    t.remove_prefix(kInbound.size());
    // The header ends at the first blank line: `New inbound message from X`, blank line, `Hi`
    // leaves `Hi`. With no blank line, only the newlines right after the phrase are dropped, and
    // std::min covers npos when nothing else follows.
    if (size_t blank = t.find("\n\n"); blank != std::string_view::npos) t.remove_prefix(blank + 2);
    else t.remove_prefix(std::min(t.find_first_not_of('\n'), t.size()));
  }
  // Cuts from the first occurrence to the end, so whatever follows the group list is dropped too.
  if (size_t cut = t.find(kOnDuty); cut != std::string_view::npos) t = t.substr(0, cut);
  return std::string(core::text::trim(t));
}

// One searchable message of chat_search. Its position in the vector matters, because the ranking
// refers to documents by index.
struct ChatDoc {
  std::string created_at;
  std::string label;
  std::string text;
};

// "Workspace index disabled — …" when no index manager runs in this process.
std::shared_ptr<workspace_index::IndexManager> index_manager(app_state::AppState& app) {
  // The result is null when no manager is registered, so callers test it and answer kNoIndex.
  // Keeping the shared pointer in a local holds the manager alive during the call.
  return app.services.get<workspace_index::IndexManager>(app_state::service_name::workspace_index);
}

constexpr const char* kNoIndex =
    "Workspace index disabled — the workspace index is not running in this process (use "
    "fs(operation='search'/'glob') instead)";

}  // namespace

// A channel's memory wins over the working folder's when both are set, the same precedence as
// run_company. The service is built anew on each call, so it follows the current context.
memory::MemoryService Tools::own_memory() const {
  const fs::path& data = state->data_dir();
  if (ctx.channel_id && !ctx.channel_id->empty()) return memory::MemoryService::for_channel(data, *ctx.channel_id);
  return memory::MemoryService::for_workspace(data, ctx.workdir);
}

std::string Tools::memory_search(const std::string& query, int64_t k) const {
  auto found = own_memory().search(query, at_least_one(k));
  if (found.empty()) return "No memories match `" + query + "`";
  return join_rows(found);
}

std::string Tools::memory_get(const std::string& id) const {
  auto e = own_memory().get(id);
  if (!e) return "No memory '" + id + "'";
  return e->to_row();
}

std::string Tools::memory_list() const {
  auto all = own_memory().list();
  if (all.empty()) return "No memories stored yet";
  std::string out;
  for (const auto& e : all) out += (out.empty() ? "" : "\n") + e.to_row();
  return out;
}

std::string Tools::memory_stats() const { return own_memory().stats(); }

// Asks for twice the wanted number, then keeps the first n that reach the configured minimum
// score. With k = 3 it fetches up to 6; if only two reach the minimum, two rows come back. When
// none do, the result is an empty string, unlike memory_search, which answers with a sentence.
std::string Tools::memory_recall(const std::string& context, int64_t k) const {
  auto svc = own_memory();
  const float min_score = state->settings.with(
      [](const stores::settings::SettingsStore& s) { return s.settings().memory.recall_min_score; });
  const size_t n = at_least_one(k);
  auto found = svc.search(context, 2 * n);
  std::vector<std::pair<memory::MemoryEntry, float>> kept;
  for (auto& r : found) {
    if (kept.size() == n) break;
    if (r.second >= min_score) kept.push_back(std::move(r));
  }
  return join_rows(kept);
}

std::string Tools::conversation_search(const std::string& query, int64_t k) const {
  return conversation::search(state->sessions, query, at_least_one(k));
}

std::string Tools::chat_search(const std::string& query, int64_t k) const {
  const std::string q(core::text::trim(query));
  if (q.empty()) return "chat_search: needs a query";
  // The messages are fetched inside the store's callback; filtering and ranking happen after it
  // has returned.
  auto messages = state->sessions.with(
      [&](const stores::sessions::SessionStore& s) { return s.get_messages(session_id); });
  std::vector<ChatDoc> docs;
  for (const auto& m : messages) {
    ChatDoc d;
    if (m.role == "user") {
      d.text = user_text(m.content);
      // The label falls back from the peer's title to the peer and then to `user`. Blank values
      // count as missing.
      std::string_view title = core::text::trim(m.origin_peer_title), peer = core::text::trim(m.origin_peer);
      d.label = !title.empty() ? std::string(title) : !peer.empty() ? std::string(peer) : "user";
    } else if (m.role == "assistant") {
      d.text = std::string(core::text::trim(m.content));
      d.label = "You";
    } else {
      continue;
    }
    if (d.text.empty()) continue;
    // Shortened before ranking, so a word beyond the cut can't produce a hit, and the printed text
    // is the text that was ranked.
    d.text = std::string(core::text::take_chars(d.text, conversation::kHitChars));
    d.created_at = m.created_at;
    docs.push_back(std::move(d));
  }
  if (docs.empty()) return "chat_search: no conversation history yet";
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  // Must keep the order and length of docs, since `ranked[i].first` is used below as an index into
  // docs.
  for (const auto& d : docs) texts.push_back(d.text);
  auto ranked = memory::bm25_rank_docs(q, texts, 1.2f, 0.75f);
  if (ranked.empty()) return "No message in this conversation matches `" + q + "`";
  // k = 0 gives 1 and k = 50 gives 10.
  const size_t n = std::min(at_least_one(k), kChatHits);
  std::string out;
  for (size_t i = 0; i < ranked.size() && i < n; ++i) {
    const ChatDoc& d = docs[ranked[i].first];
    out += "[" + d.created_at + "] " + d.label + " — " + two_decimals(ranked[i].second) + "\n" + d.text + "\n\n";
  }
  // Removes the blank line left after the last hit.
  return std::string(core::text::trim(out));
}

std::string Tools::workspace_search(const std::string& query, int64_t k, const std::optional<std::string>& glob) const {
  if (!ctx.workdir) return "workspace_search: no working directory for this session";
  // Trimming serves only this test; the index receives the query as it was given.
  if (core::text::trim(query).empty()) return "workspace_search: needs a query";
  auto index = index_manager(*state);
  if (!index) return kNoIndex;
  return index->search(*ctx.workdir, query, std::min(at_least_one(k), kWorkspaceFiles), glob);
}

std::string Tools::workspace_index_status() const {
  if (!ctx.workdir) return "workspace_index_status: no working directory for this session";
  auto index = index_manager(*state);
  if (!index) return kNoIndex;
  return index->status(*ctx.workdir);
}

}  // namespace tools
