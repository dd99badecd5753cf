/*
 * Keeps the journal as one JSON array that is read, extended and rewritten whole for each report,
 * under a mutex shared by the process. After the write, the same report goes out on the event bus
 * together with its one-line summary. The field tables at the top drive both reading and writing
 * of the JSON form, so the two directions share their key names.
 */
#include "memory_report/report.hpp"

#include <mutex>

#include "app_state/app_state.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace memory_report {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

constexpr auto kItem = core::record::table<MemoryChangeItem>(
    "MemoryChangeItem", field<&MemoryChangeItem::kind>("kind", Required),
    field<&MemoryChangeItem::preview>("preview", Required));

// Only `at` and `source` are marked Required.
constexpr auto kReport = core::record::table<MemoryChangeReport>(
    "MemoryChangeReport", field<&MemoryChangeReport::at>("at", Required),
    field<&MemoryChangeReport::session_id>("session_id"), field<&MemoryChangeReport::source>("source", Required),
    field<&MemoryChangeReport::added>("added"), field<&MemoryChangeReport::merged>("merged"),
    field<&MemoryChangeReport::skipped>("skipped"), field<&MemoryChangeReport::reinforced>("reinforced"),
    field<&MemoryChangeReport::pruned>("pruned"));

// A function-local static is initialised once, on first use, even when several threads arrive
// together. It has to be held from reading the journal to writing it, or two recordings could
// start from the same list and one report would be lost.
std::mutex& journal_mutex() {
  static std::mutex mu;
  return mu;
}

// The journal as read, and whether a file was there that did not read as one.
std::vector<MemoryChangeReport> read_journal(const fs::path& path, bool& damaged) {
  damaged = false;
  auto value = stores::read_store_json(path);  // notes text that is not JSON as damaged
  // No value does not by itself mean damage: a missing file gives none either, so the noted state
  // decides.
  if (!value) {
    damaged = stores::is_noted_damaged(path);
    return {};
  }
  std::vector<MemoryChangeReport> out;
  // Text that is valid JSON but not a list of reports is caught here rather than by the store's
  // reader. That is why record notes the damage itself before it writes. Entries read before a
  // failure are discarded too.
  if (!value->is_array() || !core::json::read_value(*value, out).ok()) {
    damaged = true;
    return {};
  }
  return out;
}

}  // namespace

MemoryChangeItem MemoryChangeItem::of(std::string_view kind, std::string_view text) {
  return {std::string(kind), std::string(core::text::take_chars(text, 120))};
}
core::Result<MemoryChangeItem> MemoryChangeItem::from_json(const Json& v) { return kItem.read(v); }
Json MemoryChangeItem::to_json() const { return kItem.write(*this); }

MemoryChangeReport MemoryChangeReport::make(std::string source, std::optional<std::string> session_id) {
  MemoryChangeReport r;
  r.at = stores::now_iso();
  r.session_id = std::move(session_id);
  r.source = std::move(source);
  return r;
}

bool MemoryChangeReport::empty() const {
  // Skipped items count as content, so a report made only of skips is still journalled. The time,
  // source and session do not count.
  return added.empty() && merged.empty() && skipped.empty() && reinforced == 0 && pruned == 0;
}

std::string MemoryChangeReport::summary() const {
  std::string out;
  // Zero counts leave no text and no comma: 2 added, 0 merged and 3 pruned give "2 new, 3 pruned".
  auto part = [&](uint64_t n, const char* label) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + label;
  };
  part(added.size(), "new");
  part(merged.size(), "merged");
  part(reinforced, "reinforced");
  part(skipped.size(), "skipped");
  part(pruned, "pruned");
  return out.empty() ? "no changes" : out;
}

core::Result<MemoryChangeReport> MemoryChangeReport::from_json(const Json& v) { return kReport.read(v); }
Json MemoryChangeReport::to_json() const { return kReport.write(*this); }

fs::path journal_path(const fs::path& data_dir) { return data_dir / "ai" / "memory_reports.json"; }

// The damage flag is dropped, so callers cannot tell an unreadable journal from a missing one.
std::vector<MemoryChangeReport> load(const fs::path& data_dir) {
  bool damaged = false;
  return read_journal(journal_path(data_dir), damaged);
}

void record(app_state::AppState& app, const MemoryChangeReport& report) {
  if (report.empty()) return;
  {
    std::lock_guard g(journal_mutex());
    const fs::path path = journal_path(app.data_dir());
    bool damaged = false;
    auto reports = read_journal(path, damaged);
    // A journal that does not read is moved aside as "<name>.corrupt-<time>" by the write
    // below instead of being lost.
    if (damaged) stores::note_damaged(path);
    // Inserting at the front and cutting at the back discards the oldest: with 50 stored, the new
    // report makes 51 and the last one goes.
    reports.insert(reports.begin(), report);
    if (reports.size() > kJournalLimit) reports.resize(kJournalLimit);
    stores::atomic_write_text(path, core::json::dump_pretty(core::json::write_value(reports)));
  }
  // The journal mutex is released by now, so a listener that records a change of its own during
  // the event does not block on it.
  Json props = Json::object();
  props["summary"] = report.summary();
  props["report"] = report.to_json();
  app.bus().emit_global("memory.changed", props);
}

}  // namespace memory_report
