// The memory manager's `mem` tool: curation of the company's shared memory, a workspace's
// or a channel's, named by a scope text and always within the company of the run. Changes
// are journalled as change reports (source "chat") without waiting for the journal.
#include <algorithm>
#include <system_error>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "memory/scopes.hpp"
#include "memory_report/journal_writer.hpp"
#include "stores/companies.hpp"
#include "tools/tools.hpp"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Upper bound on the rows that one mem_list answer prints, however many memories the scope holds.
constexpr size_t kListLimit = 100;

// Turns a caller's count into a usable limit: 0 and -5 both become 1. The sign is tested before
// the cast because a negative number cast to size_t would wrap to a huge one.
size_t at_least_one(int64_t k) { return k < 1 ? 1 : static_cast<size_t>(k); }

// Whether `path` lies inside `folder` (compared component by component, as written).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Normalizing first makes `a/./b` and `a/b` agree, on the text alone and without touching the
  // disk. Comparing components keeps `/d/channels2/x` out of `/d/channels`, which a plain string
  // prefix test would let in. A path equal to the folder counts as inside.
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    // A folder written as `/d/channels/` ends in an empty component. Without this stop,
    // `/d/channels/c1` would have its `c1` compared with that empty component and be rejected.
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

std::string rows(const std::vector<std::pair<memory::MemoryEntry, float>>& found) {
  std::string out;
  for (const auto& [e, score] : found) {
    if (!out.empty()) out += '\n';
    out += e.to_row(score);
  }
  return out;
}

}  // namespace

// The channel decides before the working folder, and an empty channel id counts as none.
// scoped_memory_service compares the company of a named workspace or channel with this answer, so
// changing the order changes which scopes a run can reach.
std::string Tools::run_company() const {
  const fs::path& data = state->data_dir();
  if (ctx.channel_id && !ctx.channel_id->empty()) return companies::company_for_channel(data, *ctx.channel_id);
  if (ctx.workdir) return companies::company_for_workspace_path(data, ctx.workdir->string());
  return "default";
}

// The company check comes before the service is opened, so a mismatch gives callers an error and
// no handle. The text is trimmed first: ` workspace:w1 ` loses its 10-character prefix and looks
// up `w1`.
core::Result<memory::MemoryService> Tools::scoped_memory_service(const std::string& scope_text) const {
  const fs::path& data = state->data_dir();
  const std::string scope(core::text::trim(scope_text));
  if (scope.empty() || scope == "global") return memory::MemoryService::open_for(data, run_company());
  if (scope.size() >= 10 && scope.starts_with("workspace:")) {
    const std::string id = scope.substr(10);
    auto ws = state->workspaces.with(
        [&](const stores::workspaces::WorkspaceStore& w) { return w.get_workspace(id); });
    if (!ws) return core::Error("unknown workspace scope: " + id);
    if (companies::workspace_company(ws->company_id) != run_company())
      return core::Error("workspace '" + id + "' belongs to another company");
    return memory::MemoryService::for_workspace(data, fs::path(ws->path));
  }
  if (scope.size() >= 8 && scope.starts_with("channel:")) {
    const std::string id = scope.substr(8);
    if (companies::company_for_channel(data, id) != run_company())
      return core::Error("channel '" + id + "' belongs to another company");
    return memory::MemoryService::for_channel(data, id);
  }
  return core::Error("unknown scope '" + scope + "' — use global, workspace:<id> or channel:<id>");
}

void Tools::journal_memory_change(memory_report::MemoryChangeReport report) const {
  memory_report::record_later(state, std::move(report));
}

// Each line starts with a text that scoped_memory_service accepts, so it can be passed back as a
// scope. The global line appears even with 0 memories, a workspace only when it has some of its
// own, and a channel as soon as it has a memory folder.
std::string Tools::mem_scopes() const {
  const fs::path& data = state->data_dir();
  const std::string company = run_company();
  const fs::path company_dir = companies::company_memory_dir(data, company);
  std::vector<std::string> lines;
  lines.push_back("global — " + std::to_string(memory::MemoryService::open_for(data, company).list().size()) +
                  " memories (shared big picture)");

  auto workspaces = state->workspaces.with(
      [&](const stores::workspaces::WorkspaceStore& w) { return w.list_workspaces_for(std::string_view(company)); });
  for (const auto& ws : workspaces) {
    if (ws.path.empty()) continue;
    auto all = memory::MemoryService::for_workspace(data, fs::path(ws.path)).load_all();
    // load_all pairs each entry with its folder. Entries from the company's folder are already in
    // the global line, so they are left out: 5 loaded with 2 of them from there shows 3.
    size_t own = std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.first != company_dir; });
    if (own > 0) lines.push_back("workspace:" + ws.id + " — " + std::to_string(own) + " memories (" + ws.name + ")");
  }

  const fs::path channels = data / "ai" / "channels";
  std::error_code ec;
  // The error_code form does not throw, so a missing channels folder simply yields no channel
  // lines.
  fs::directory_iterator it(channels, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A failed check skips this one channel and the walk goes on.
      std::error_code dir_ec;
      if (!fs::is_directory(it->path() / "memory", dir_ec)) continue;
      const std::string id = core::text::repair_utf8(it->path().filename().string());
      if (companies::company_for_channel(data, id) != company) continue;
      auto all = memory::MemoryService::for_channel(data, id).load_all();
      // Counted by location here: an entry is the channel's own when its folder lies under the
      // channels tree, which leaves out those loaded from elsewhere.
      size_t own = std::count_if(all.begin(), all.end(), [&](const auto& e) { return lies_inside(e.first, channels); });
      lines.push_back("channel:" + id + " — " + std::to_string(own) + " memories");
    }
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string Tools::mem_search(const std::string& scope, const std::string& query, int64_t k) const {
  auto svc = scoped_memory_service(scope);
  if (!svc) return "scope error: " + svc.error().message;
  auto found = svc->search(query, at_least_one(k));
  if (found.empty()) return "no matching memories";
  return rows(found);
}

std::string Tools::mem_list(const std::string& scope) const {
  auto svc = scoped_memory_service(scope);
  if (!svc) return "scope error: " + svc.error().message;
  auto all = svc->list();
  if (all.empty()) return "no memories in this scope yet";
  std::string out;
  for (size_t i = 0; i < all.size() && i < kListLimit; ++i) out += (i ? "\n" : "") + all[i].to_row();
  return out;
}

std::string Tools::mem_add(const std::string& scope, const std::string& kind, const std::string& body,
                           const std::string& tags_text) const {
  auto svc = scoped_memory_service(scope);
  if (!svc) return "scope error: " + svc.error().message;
  const std::string text(core::text::trim(body));
  if (text.empty()) return "mem_add needs a non-empty body";
  static const char* const kKinds[] = {"fact", "task", "decision", "reference", "preference", "user_profile"};
  std::string use_kind = "fact";
  // The match is exact and case-sensitive: `Task` or an unknown kind is stored as `fact`, not
  // refused.
  for (const char* k : kKinds)
    if (kind == k) use_kind = kind;
  std::vector<std::string> tags;
  size_t start = 0;
  for (;;) {
    // For `a, b,` this yields `a`, `b` and an empty piece, which is dropped. On the last piece
    // `comma` is npos, and substr clamps the oversized length to the end of the text.
    size_t comma = tags_text.find(',', start);
    std::string piece(core::text::trim(std::string_view(tags_text).substr(start, comma - start)));
    if (!piece.empty()) tags.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Added after the caller's own tags, so even a call with no tags stores this one.
  tags.push_back("curated");
  auto added = svc->add_ext(use_kind, tags, text, 1.0f, true);
  if (!added) return "mem_add failed: " + added.error().message;
  auto report = memory_report::MemoryChangeReport::make("chat", session_id);
  const auto& [entry, reinforced] = *added;
  // A reinforced result means that no new entry was made, so the report carries just a count, and
  // the row shown is the entry that add_ext returned.
  if (reinforced) {
    report.reinforced = 1;
    journal_memory_change(std::move(report));
    return "A near-duplicate already exists — reinforced it instead:\n" + entry.to_row();
  }
  report.added.push_back(memory_report::MemoryChangeItem::of(entry.kind, entry.preview()));
  journal_memory_change(std::move(report));
  return "added:\n" + entry.to_row();
}

std::string Tools::mem_update(const std::string& scope, const std::string& id, const std::string& body) const {
  auto svc = scoped_memory_service(scope);
  if (!svc) return "scope error: " + svc.error().message;
  const std::string text(core::text::trim(body));
  if (text.empty()) return "mem_update needs a non-empty body";
  auto updated = svc->update(id, text, std::nullopt, std::nullopt);
  if (!updated) return "no memory with id '" + id + "' in this scope";
  auto report = memory_report::MemoryChangeReport::make("chat", session_id);
  // Listed under merged, not added, because an existing memory got a new text.
  report.merged.push_back(memory_report::MemoryChangeItem::of(updated->kind, updated->preview()));
  journal_memory_change(std::move(report));
  return "updated:\n" + updated->to_row();
}

std::string Tools::mem_delete(const std::string& scope, const std::string& id) const {
  auto svc = scoped_memory_service(scope);
  if (!svc) return "scope error: " + svc.error().message;
  // Read before the removal, since the entry can't be listed afterwards. If the id is not found
  // here, the deletion is still tried and the report merely lacks the preview.
  std::optional<std::string> preview;
  for (const auto& e : svc->list())
    if (e.id == id) {
      preview = e.preview();
      break;
    }
  bool removed = false;
  // Goes through all roots without stopping at the first hit, and one success is enough to answer
  // `deleted`. Each folder's lock is released before the next is taken, so this loop never holds
  // two at once.
  for (const auto& root : svc->roots()) {
    std::lock_guard g(memory::folder_lock(root));
    if (memory::MemoryStore::remove(root, id)) removed = true;
  }
  if (!removed) return "no memory with id '" + id + "' in this scope";
  auto report = memory_report::MemoryChangeReport::make("chat", session_id);
  // The count goes into pruned, while the lost text travels in skipped under the label `deleted`.
  report.pruned = 1;
  if (preview) report.skipped.push_back(memory_report::MemoryChangeItem::of("deleted", *preview));
  journal_memory_change(std::move(report));
  return "deleted";
}

}  // namespace tools
