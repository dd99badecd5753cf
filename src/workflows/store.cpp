/*
 * Maps workflows and runs to files and turns those files back into values. A draft is
 * <workspace>/<id>.json and its published copy has the same name inside .published, so either can
 * exist without the other. Ids are checked before they are joined into a path. delete_draft and
 * set_disabled rebuild the schedule after changing the files, while publish leaves that to its
 * caller. A run starts with an index line and a record in begin_run; finish_run later replaces
 * only the record, and list_runs merges the two sources.
 */
#include "workflows/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/validate.hpp"
#include "workflows/waits.hpp"

namespace workflows {

namespace fs = std::filesystem;
using core::Error;
using core::Status;

// Ids become parts of paths, so a "/" would let one reach another folder, and an absolute path
// joined with the `/` operator would discard the folder on its left. Dots inside a longer name, as
// in "a.b", are accepted.
bool is_path_part(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, not
// nullopt: copying nothing marks only `out` as failed, and the check looks at `in`.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

namespace {

Error bad_id(const std::string& id) {
  return Error("'" + id + "' cannot name a workflow file: ids must not be empty, \".\" or \"..\", nor contain \"/\"");
}

// The name of a directory entry as text (invalid UTF-8 replaced).
std::string entry_name(const fs::directory_entry& e) { return core::text::repair_utf8(e.path().filename().string()); }

// Removes `path`; true when it existed. A failure other than a missing file is an error.
core::Result<bool> remove_file(const fs::path& path, const char* what) {
  // A missing file is reported as false rather than as an error, which lets delete_draft go on
  // when only one of the two copies exists.
  std::error_code ec;
  bool existed = fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error(std::string(what) + ec.message());
  return existed;
}

// The folder is created on demand; create_directories reports no error when it is already there.
Status write_published(const fs::path& dir, const std::string& id, const Published& p) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create published dir: " + ec.message());
  return stores::write_text_atomically(dir / (id + ".json"), p.to_pretty());
}

}  // namespace

fs::path WorkflowStore::published_dir(const std::string& workspace) const {
  return workflows_dir() / workspace / ".published";
}

// The document's own id names the file, so saving under a changed id writes a second file and
// leaves the first. The schedule is not rebuilt, because jobs come from published copies only.
Status WorkflowStore::save_draft(const std::string& workspace, const Workflow& wf) const {
  if (!is_path_part(workspace)) return bad_id(workspace);
  if (!is_path_part(wf.id)) return bad_id(wf.id);
  const fs::path dir = workflows_dir() / workspace;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create workflows dir: " + ec.message());
  return stores::write_text_atomically(dir / (wf.id + ".json"), wf.to_pretty());
}

std::optional<Workflow> WorkflowStore::get_draft(const std::string& workspace, const std::string& id) const {
  if (!is_path_part(workspace) || !is_path_part(id)) return std::nullopt;
  auto text = read_file(workflows_dir() / workspace / (id + ".json"));
  if (!text) return std::nullopt;
  auto wf = Workflow::from_text(*text);
  if (!wf.ok()) return std::nullopt;
  return std::move(*wf);
}

// The draft goes first, then the published copy, and "not found" is answered only when neither
// existed. If removing the published copy fails, the call can be repeated, since the draft already
// gone is no error.
Status WorkflowStore::delete_draft(const std::string& workspace, const std::string& id) const {
  if (!is_path_part(workspace)) return bad_id(workspace);
  if (!is_path_part(id)) return bad_id(id);
  auto draft = remove_file(workflows_dir() / workspace / (id + ".json"), "cannot delete draft: ");
  if (!draft.ok()) return std::move(draft).error();
  auto published = remove_file(published_dir(workspace) / (id + ".json"), "cannot delete published: ");
  if (!published.ok()) return std::move(published).error();
  if (!*draft && !*published) return Error("workflow '" + id + "' not found");
  waits::clear_for_workflow(root_, id);
  // refresh reads the published files again, so it must come after their removal. It takes
  // file_lock(), so the caller must not hold that lock; the same goes for set_disabled.
  scheduler::refresh(root_);
  return {};
}

// The flag is changed in whichever copies exist. Other edits in the draft stay out of the
// published document, because each copy is read, changed and written back on its own.
Status WorkflowStore::set_disabled(const std::string& workspace, const std::string& id, bool disabled) const {
  if (!is_path_part(workspace)) return bad_id(workspace);
  if (!is_path_part(id)) return bad_id(id);
  auto draft = get_draft(workspace, id);
  if (draft) {
    draft->disabled = disabled;
    TV_CHECK(save_draft(workspace, *draft));
  }
  auto published = get_published(workspace, id);
  if (!draft && !published) return Error("workflow '" + id + "' not found");
  if (published) {
    published->doc.disabled = disabled;
    TV_CHECK(write_published(published_dir(workspace), id, *published));
  }
  // Must follow the write above: refresh decides from the published file whether the workflow
  // keeps its jobs.
  scheduler::refresh(root_);
  return {};
}

// Everything is checked before the first write, so a refused workflow leaves the earlier published
// copy in place. Two problems "a" and "b" come back as the one error "a; b". The draft is neither
// read nor changed, and the caller must run scheduler::refresh afterwards for new start times to
// take effect.
core::Result<std::string> WorkflowStore::publish(const std::string& workspace, const Workflow& wf,
                                                 const std::vector<std::string>& staff_names,
                                                 const std::vector<std::string>& channel_ids) const {
  if (!is_path_part(workspace)) return bad_id(workspace);
  if (!is_path_part(wf.id)) return bad_id(wf.id);
  auto problems = validate(wf, staff_names, channel_ids);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return Error(std::move(joined));
  }
  // Each publish gets a fresh version id and time, and the file name depends only on the workflow
  // id, so the new record replaces the previous one.
  Published p{stores::new_id(), stores::now_iso(), wf};
  TV_CHECK(write_published(published_dir(workspace), wf.id, p));
  return p.version;
}

std::optional<Published> WorkflowStore::get_published(const std::string& workspace, const std::string& id) const {
  if (!is_path_part(workspace) || !is_path_part(id)) return std::nullopt;
  auto text = read_file(published_dir(workspace) / (id + ".json"));
  if (!text) return std::nullopt;
  auto p = Published::from_text(*text);
  if (!p.ok()) return std::nullopt;
  return std::move(*p);
}

// Each folder level has its own error code, so a workspace without a .published folder, or an
// entry whose type cannot be read, is passed over without ending the outer walk. An error while
// listing the workspaces themselves ends the walk, and what was gathered so far is returned.
std::vector<std::pair<std::string, Published>> WorkflowStore::all_published() const {
  std::vector<std::pair<std::string, Published>> out;
  std::error_code ec;
  for (fs::directory_iterator it(workflows_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const std::string workspace = entry_name(*it);
    std::error_code inner;
    for (fs::directory_iterator p(it->path() / ".published", inner), pend; !inner && p != pend; p.increment(inner)) {
      auto text = read_file(p->path());
      if (!text) continue;
      auto record = Published::from_text(*text);
      if (record.ok()) out.emplace_back(workspace, std::move(*record));
    }
  }
  return out;
}

// Published copies are searched completely before any draft, so a published match wins even when a
// draft with the same id sits in a workspace listed earlier. Published copies match by the id
// inside the document, drafts by file name.
std::optional<std::string> WorkflowStore::find_owner_workspace(const std::string& id) const {
  for (const auto& [workspace, p] : all_published())
    if (p.doc.id == id) return workspace;
  std::error_code ec;
  for (fs::directory_iterator it(workflows_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const std::string workspace = entry_name(*it);
    if (get_draft(workspace, id)) return workspace;
  }
  return std::nullopt;
}

// ---- run files ----

Status WorkflowStore::begin_run(const Workflow& wf, const std::string& run_id, const std::string& started_at,
                                const std::string& trigger_kind) const {
  if (!is_path_part(wf.id)) return bad_id(wf.id);
  if (!is_path_part(run_id)) return bad_id(run_id);
  const fs::path dir = runs_dir(wf.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create runs dir: " + ec.message());

  // This index line is not rewritten by finish_run, so its status stays "running" and its cost 0.
  // That is why list_runs prefers the record file wherever there is one.
  Json line = Json::object();
  line["id"] = run_id;
  line["workflow_id"] = wf.id;
  line["status"] = "running";
  line["cost"] = 0.0;
  line["started_at"] = started_at;
  const std::string text = core::json::dump_compact(line) + "\n";
  // Append mode puts the line at the end and keeps those of earlier runs. The index is written
  // before the record, so a run whose record could not be written still appears in list_runs.
  std::FILE* index = std::fopen((dir / "index.jsonl").c_str(), "ab");
  if (!index) return Error("cannot open index: " + std::string(std::strerror(errno)));
  // One write call per line, so lines of runs begun together do not interleave.
  (void)std::fwrite(text.data(), 1, text.size(), index);
  std::fclose(index);

  engine::Run run;
  run.id = run_id;
  run.workflow_id = wf.id;
  run.trigger = Json::object();
  run.trigger["kind"] = trigger_kind;
  run.started_at = started_at;
  return stores::write_text_atomically(dir / (run_id + ".json"), core::json::dump_pretty(run.to_json()));
}

// Nothing is reported back: an id that cannot name a file makes the call do nothing. The folder is
// created again in case it was removed after begin_run.
void WorkflowStore::finish_run(const engine::Run& run) const {
  if (!is_path_part(run.workflow_id) || !is_path_part(run.id)) return;
  std::error_code ec;
  fs::create_directories(runs_dir(run.workflow_id), ec);
  stores::atomic_write_text(runs_dir(run.workflow_id) / (run.id + ".json"), core::json::dump_pretty(run.to_json()));
}

std::optional<engine::Run> WorkflowStore::get_run(const std::string& workflow_id, const std::string& run_id) const {
  if (!is_path_part(workflow_id) || !is_path_part(run_id)) return std::nullopt;
  auto text = read_file(runs_dir(workflow_id) / (run_id + ".json"));
  if (!text) return std::nullopt;
  auto value = core::json::parse_strict(*text);  // a key given twice makes the record unreadable
  if (!value.ok()) return std::nullopt;
  auto run = engine::Run::from_json(*value);
  if (!run.ok()) return std::nullopt;
  return std::move(*run);
}

// Call this only while no run is being executed, since a live run also says "running" and would
// have its record overwritten as an error.
size_t WorkflowStore::end_interrupted_runs(const std::string& finished_at, const std::string& reason) const {
  size_t ended = 0;
  std::error_code ec;
  for (fs::directory_iterator wf(root_ / "runs", ec); !ec && wf != fs::directory_iterator(); wf.increment(ec)) {
    std::error_code fec;
    if (!wf->is_directory(fec)) continue;
    const std::string workflow_id = wf->path().filename().string();
    for (fs::directory_iterator f(wf->path(), fec); !fec && f != fs::directory_iterator(); f.increment(fec)) {
      // Lets only run records through: "index.jsonl" ends in ".jsonl" and a report in ".md". The
      // stem of "r1.json" is the run id "r1".
      if (f->path().extension() != ".json") continue;
      auto run = get_run(workflow_id, f->path().stem().string());
      if (!run || run->status != "running") continue;
      run->status = "error";
      run->error = reason;
      run->finished_at = finished_at;
      finish_run(*run);
      ++ended;
    }
  }
  return ended;
}

// Reads the record files first and notes their ids in `seen`, then adds index lines whose id is
// not there yet. With index lines a, b, c, b2 (a later line for b) and a file for c, the backward
// pass keeps b2, skips c and b, and keeps a; the result is a, b2, then the file of c.
std::vector<Json> WorkflowStore::list_runs(const std::string& workflow_id) const {
  std::vector<Json> files;
  if (!is_path_part(workflow_id)) return files;
  const fs::path dir = runs_dir(workflow_id);
  std::set<std::string> seen;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
    auto text = read_file(*p);
    if (!text) continue;
    auto value = core::json::parse(*text);
    if (!value.ok()) continue;
    // A record without a text id is still listed, but it cannot hide an index line.
    if (value->is_object())
      if (auto id = core::json::get_string(*value, "id")) seen.insert(*id);
    files.push_back(std::move(*value));
  }

  std::vector<Json> index_only;  // newest line first
  if (auto index = read_file(dir / "index.jsonl")) {
    // The lines are views into `index`, so they are valid only inside this block; the parsed
    // values moved out of it own their data.
    std::vector<std::string_view> lines;
    std::string_view rest = *index;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      // Without a final newline the rest is the last line, so "a\nb" gives a and b. With one,
      // `rest` becomes empty and no blank line is added.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
      auto value = core::json::parse(*l);
      if (!value.ok() || !value->is_object()) continue;
      auto id = core::json::get_string(*value, "id");
      // The insert fails when the id belongs to a record file or to a newer index line, so the
      // last line written for a run wins.
      if (!id || !seen.insert(*id).second) continue;
      index_only.push_back(std::move(*value));
    }
  }
  // `index_only` was filled newest first; walking it in reverse restores the order of the index.
  std::vector<Json> out(std::make_move_iterator(index_only.rbegin()), std::make_move_iterator(index_only.rend()));
  for (auto& f : files) out.push_back(std::move(f));
  return out;
}

// The ".report.md" ending keeps reports out of list_runs and end_interrupted_runs, which take only
// ".json" files.
void WorkflowStore::write_report(const std::string& workflow_id, const std::string& run_id,
                                 const std::string& text) const {
  if (!is_path_part(workflow_id) || !is_path_part(run_id)) return;
  std::error_code ec;
  fs::create_directories(runs_dir(workflow_id), ec);
  stores::atomic_write_text(runs_dir(workflow_id) / (run_id + ".report.md"), text);
}

// A missing report and an empty one both give an empty string, so callers cannot tell them apart.
std::string WorkflowStore::get_report(const std::string& workflow_id, const std::string& run_id) const {
  if (!is_path_part(workflow_id) || !is_path_part(run_id)) return {};
  return read_file(runs_dir(workflow_id) / (run_id + ".report.md")).value_or("");
}

}  // namespace workflows
