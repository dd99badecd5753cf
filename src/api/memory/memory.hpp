// Endpoints of long-term memory: listing, filtering and deleting the entries of a scope, the
// scopes that hold entries, the memory chat session, the memory settings and the change
// journal.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "core/result.hpp"
#include "memory/entry.hpp"
#include "memory/service.hpp"
#include "stores/settings.hpp"

namespace api {

// The query string of the memory listing and deletions; absent keys are empty.
struct MemoryListQuery {
  std::string workspace_id;
  std::string channel_id;
  std::string query;
  std::string kind;
  std::string tag;
  std::string scope;
};

struct DeleteMemoriesRequest {
  std::string workspace_id;
  std::string channel_id;
  std::vector<std::string> ids;
  bool all = false;
  static core::Result<DeleteMemoriesRequest> from_json(const Json& v);
};

// The body of PATCH /api/settings/memory: every member optional; absent or null keeps it.
struct MemorySettingsPatch {
  std::optional<bool> auto_extract_enabled;
  std::optional<uint32_t> extract_every_n_turns;
  std::optional<uint64_t> extract_idle_secs;
  std::optional<uint64_t> extract_min_turn_chars;
  std::optional<uint64_t> extract_max_memories;
  std::optional<float> initial_salience;
  std::optional<bool> merge_enabled;
  std::optional<bool> recall_inject_enabled;
  std::optional<uint64_t> recall_top_k;
  std::optional<uint64_t> recall_max_chars;
  std::optional<float> recall_min_score;
  std::optional<bool> persona_enabled;
  std::optional<uint64_t> persona_trigger_every_n;
  std::optional<uint64_t> persona_max_chars;
  std::optional<uint64_t> retention_days;
  std::optional<uint64_t> retention_min_keep_l1;
  std::optional<bool> consolidate_enabled;
  static core::Result<MemorySettingsPatch> from_json(const Json& v);
};

// The listed entries: those passing the filters, each with its "scope" label ("global" from
// the company folder, "channel" from under the channels folder, else "workspace"); with
// `scope` "workspace" the company folder's entries are left out.
Json memory_list_entries(const std::vector<std::pair<std::filesystem::path, ::memory::MemoryEntry>>& entries,
                         const MemoryListQuery& q, const std::filesystem::path& company_dir,
                         const std::filesystem::path& channels_dir);

// GET /api/memories: {"memories": [...]}.
Response list_memories(const ApiState& st, Request& req);
// DELETE /api/memories: {"removed": n}.
Response delete_memories(const ApiState& st, Request& req);

namespace memory {

// The memory service of a request: the channel's or the workspace's when it belongs to the
// company, else the company's own.
::memory::MemoryService memory_service_for(const ApiState& st, const std::string& workspace_id,
                                           const std::string& channel_id, const std::string& company_id);
// Whether the entry passes the free-text, kind and tag filters (empty ones always pass).
bool memory_matches_filters(const ::memory::MemoryEntry& e, const std::string& query, const std::string& kind,
                            const std::string& tag);
Json memory_settings_value(const stores::settings::MemorySettings& s);

// DELETE /api/memories/{id}: {"ok": removed}.
Response delete_memory(const ApiState& st, Request& req);
// GET /api/memory/scopes: {"scopes": [...]}, the company first.
Response memory_scopes(const ApiState& st, Request& req);
// POST /api/memory/chat-session: the company's memory chat session, created once.
Response memory_chat_session(const ApiState& st, Request& req);
Response get_memory_settings(const ApiState& st, Request& req);
Response patch_memory_settings(const ApiState& st, Request& req);
// GET /api/memory/reports: {"reports": [...]}, the change journal newest first.
Response memory_change_reports(const ApiState& st, Request& req);

}  // namespace memory
}  // namespace api
