/*
 * Builds two-node workflows from room triggers and routines, then makes the stored files match
 * them. Data runs one way: sync_all takes a snapshot of the app into a Sources, generate turns
 * that into (workspace, workflow) pairs without touching the disk, and sync compares the pairs
 * with the files. Stale files are removed first, changed workflows are written next, and the
 * scheduler refresh comes last, once the files have settled. The files are the only record kept
 * from one sync to the next.
 */
#include "workflows/system/system.hpp"

#include <mutex>
#include <set>

#include "api/settings/settings.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/group_store.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/store.hpp"

namespace workflows::system {

namespace fs = std::filesystem;
using Key = std::pair<std::string, std::string>;  // (workspace, workflow id)

namespace {

// Both sides depend on this prefix: the generators put it on new ids, and sync deletes only files
// that carry it. After a change, files written under the old prefix would no longer be recognised
// and would stay.
constexpr std::string_view kPrefix = "sys-";

// The single route "done" is the one that the edge made in two_nodes follows, so the two must
// change together.
Node node(std::string id, std::string kind, std::string label, Json extra) {
  Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.label = std::move(label);
  n.routes = {"done"};
  n.extra = std::move(extra);
  return n;
}

Workflow two_nodes(std::string id, std::string name, bool disabled, Meta meta, Node start, Node action) {
  Workflow wf;
  wf.id = std::move(id);
  wf.name = std::move(name);
  wf.active = true;
  wf.disabled = disabled;
  wf.budget = Budget{0, 0};
  meta.system = true;
  wf.meta = std::move(meta);
  // The edge copies both node ids, so it has to be built before the nodes are moved into the
  // workflow.
  wf.edges.push_back(Edge{start.id, action.id, "done"});
  wf.nodes.push_back(std::move(start));
  wf.nodes.push_back(std::move(action));
  return wf;
}

// A string member of a JSON object; nullptr for any other value or a missing key.
const std::string* string_member(const Json& o, const char* key) {
  const Json* v = core::json::get(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Gives nothing for a trigger that lacks its input or channel, or is of another kind; sync then
// removes a workflow stored for it earlier. Group "g1" with trigger "t2" gives the id "sys-g1-t2",
// so the id stays the same from sync to sync while the titles may change.
std::optional<Workflow> from_trigger(const groups::types::Group& g, const groups::types::GroupTrigger& t) {
  Meta meta;
  meta.group = g.id;
  meta.group_title = g.title;
  meta.trigger = t.id;
  const std::string id = std::string(kPrefix) + g.id + "-" + t.id;
  const std::string name = "System · " + g.title + " · " + (t.label.empty() ? g.title : t.label);
  // A switched-off group or trigger still yields a workflow, marked disabled, so its files stay in
  // place instead of being deleted.
  const bool disabled = !(g.enabled && t.enabled);
  Json post = Json::object();
  post["group"] = g.id;
  if (t.kind == "fs_input") {
    const std::string* input = string_member(t.config, "input");
    if (!input || input->empty()) return std::nullopt;
    Json start = Json::object();
    start["fs_input"] = *input;
    const std::string* tmpl = string_member(t.config, "template");
    post["role"] = "trigger";
    post["template"] = tmpl ? *tmpl : std::string();
    return two_nodes(id, name, disabled, std::move(meta), node("in", "start.fs_input", t.label, std::move(start)),
                     node("post", "act.group.post", "→ " + g.title, std::move(post)));
  }
  if (t.kind == "channel") {
    const std::string* channel = string_member(t.config, "channel");
    if (!channel || channel->empty()) return std::nullopt;
    const Json* mention = core::json::get(t.config, "mention_only");
    Json start = Json::object();
    start["channel"] = *channel;
    // A missing or non-boolean "mention_only" counts as false.
    start["mention_only"] = mention && mention->is_boolean() ? mention->get<bool>() : false;
    post["role"] = "channel";
    // 10 is the length of "secretary_": the channel "secretary_mail" is marked as filtered, "mail"
    // is not.
    post["filtered"] = channel->size() >= 10 && channel->compare(0, 10, "secretary_") == 0;
    post["template"] = "${text}";
    return two_nodes(id, name, disabled, std::move(meta), node("in", "start.channel", t.label, std::move(start)),
                     node("post", "act.group.post", "→ " + g.title, std::move(post)));
  }
  return std::nullopt;
}

// A routine without a cron expression has nothing to schedule and gives no workflow. One that is
// switched off or has panicked keeps its workflow, but disabled.
std::optional<Workflow> from_routine(const routines::Routine& r) {
  const std::string cron(core::text::trim(r.cron));
  if (cron.empty()) return std::nullopt;
  Meta meta;
  meta.routine = r.id;
  meta.routine_title = r.title;
  Json start = Json::object();
  start["cron"] = cron;
  Json run = Json::object();
  run["routine"] = r.id;
  return two_nodes(std::string(kPrefix) + "routine-" + r.id, "System · " + r.title, !r.enabled || r.panicked,
                   std::move(meta), node("in", "start.schedule", r.title, std::move(start)),
                   node("run", "act.routine", r.title, std::move(run)));
}

// The id a system-workflow file name stands for; nothing when the name is not one.
std::optional<std::string> system_file_id(const std::string& name) {
  // The bare prefix and names without a ".json" ending are refused; "sys-g1-t2.json" gives
  // "sys-g1-t2", the form in which the wanted ids are held.
  if (name.size() <= 4 || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return std::nullopt;
  std::string id = name;
  while (id.size() >= 5 && id.compare(id.size() - 5, 5, ".json") == 0) id.resize(id.size() - 5);
  return id;
}

// A draft or published file generated from a routine.
bool is_routine_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return false;
  // The draft form is tried first and the published form second, because sync passes in files from
  // both folders. A file that reads as neither counts as not coming from a routine.
  if (auto wf = Workflow::from_text(*text); wf.ok()) return !wf->meta.routine.empty();
  if (auto p = Published::from_text(*text); p.ok()) return !p->doc.meta.routine.empty();
  return false;
}

}  // namespace

std::vector<std::pair<std::string, Workflow>> generate(const Sources& s) {
  std::vector<std::pair<std::string, Workflow>> out;
  auto add = [&](std::string workspace, std::optional<Workflow> wf) {
    // An id or workspace that cannot name a file would write outside the workflows folder.
    if (wf && is_path_part(workspace) && is_path_part(wf->id)) out.emplace_back(std::move(workspace), std::move(*wf));
  };
  // With groups switched off no room workflow is generated, so the next sync deletes the stored
  // ones.
  if (s.groups_enabled)
    for (const auto& g : s.groups) {
      std::string workspace(core::text::trim(g.workspace));
      if (workspace.empty()) workspace = "default";
      for (const auto& t : g.triggers) add(workspace, from_trigger(g, t));
    }
  for (const auto& r : s.routines)
    add(core::text::is_blank(r.workspace_id) ? std::string("default") : r.workspace_id, from_routine(r));
  return out;
}

// Works by comparing two sets of (workspace, id) keys: those generated now and those found on
// disk. File errors do not stop it; the remaining files are still handled and the scheduler is
// still refreshed.
void sync(const fs::path& data_dir, const Sources& sources) {
  const WorkflowStore store(data_dir);
  const auto generated = generate(sources);
  std::set<Key> wanted;
  for (const auto& [workspace, wf] : generated) wanted.emplace(workspace, wf.id);

  std::set<Key> present;
  std::error_code ec;
  for (fs::directory_iterator it(store.workflows_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    // The repaired name serves only for the key lookup; removal below uses the path exactly as the
    // directory gave it.
    const std::string workspace = core::text::repair_utf8(it->path().filename().string());
    for (const fs::path& folder : {it->path(), it->path() / ".published"}) {
      std::error_code inner;
      for (fs::directory_iterator f(folder, inner), fend; !inner && f != fend; f.increment(inner)) {
        auto id = system_file_id(core::text::repair_utf8(f->path().filename().string()));
        if (!id) continue;
        Key key{workspace, *id};
        if (wanted.count(key)) {
          present.insert(key);
          continue;
        }
        // While the routines file cannot be read, the routine workflows stay: an empty list
        // would otherwise stop every scheduled routine.
        if (sources.routines_damaged && is_routine_file(f->path())) continue;
        // A failed removal is ignored. The file is still unwanted at the next sync, which tries
        // again.
        std::error_code rm;
        fs::remove(f->path(), rm);
      }
    }
  }

  for (const auto& [workspace, wf] : generated) {
    const std::string text = wf.to_pretty();
    const fs::path draft = store.workflows_dir() / workspace / (wf.id + ".json");
    // An unchanged draft is skipped because publishing takes a new version id and time; without
    // this test each sync would give every system workflow a new version.
    if (present.count({workspace, wf.id}))
      if (auto stored = read_file(draft); stored && *stored == text) continue;
    stores::atomic_write_text(draft, text);
    Published p{stores::new_id(), stores::now_iso(), wf};
    const fs::path dir = store.published_dir(workspace);
    std::error_code mk;
    fs::create_directories(dir, mk);
    stores::atomic_write_text(dir / (wf.id + ".json"), p.to_pretty());
  }
  scheduler::refresh(data_dir);
}

void sync_all(app_state::AppState& app) {
  // The lock covers reading the sources as well as writing the files. Otherwise a call holding an
  // older snapshot could finish last and overwrite the result of a newer one.
  static std::mutex one_at_a_time;
  std::lock_guard serial(one_at_a_time);
  Sources s;
  s.groups_enabled = app.settings.with([](auto& store) { return store.settings().modules.groups_enabled; });
  if (auto rooms = app.services.get<tools::Groups>(app_state::service_name::groups))
    if (auto store = std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store)) {
      // The rooms' lock is held just while the list is fetched, and is released before the slower
      // file work starts.
      std::lock_guard g(*rooms->lock);
      s.groups = store->list_for(std::nullopt);
    }
  s.routines = routines::load(app.data_dir());
  // An empty list alone means that there are no routines and their workflows may go. Only together
  // with the damage note does it protect the stored ones.
  s.routines_damaged = s.routines.empty() && stores::is_noted_damaged(routines::list_path(app.data_dir()));
  sync(app.data_dir(), s);
}

namespace {

// Holds the app weakly, so the service does not keep it alive; a call made after the app is gone
// does nothing.
class Adapter : public api::settings::SystemWorkflows {
 public:
  explicit Adapter(std::weak_ptr<app_state::AppState> app) : app_(std::move(app)) {}
  void sync_all() override {
    // The qualified name is needed: a bare sync_all would find this member instead of the
    // namespace function.
    if (auto app = app_.lock()) system::sync_all(*app);
  }

 private:
  std::weak_ptr<app_state::AppState> app_;
};

}  // namespace

app_state::Service registration(std::weak_ptr<app_state::AppState> app) {
  return app_state::Service::of<api::settings::SystemWorkflows>(std::string(api::settings::kWorkflowsService),
                                                                std::make_shared<Adapter>(std::move(app)));
}

}  // namespace workflows::system
