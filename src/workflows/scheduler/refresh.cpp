/*
 * Turns the timed start nodes of the published workflows into stored jobs with a next fire time.
 * refresh_at holds the file lock while it loads the old jobs, adds or updates a job for each timed
 * node, drops the jobs of workflows that are gone or disabled, and saves the result. load and save
 * take no lock themselves, so other code that changes the file must hold file_lock() from its load
 * to its save.
 */
#include "workflows/scheduler/refresh.hpp"

#include "core/board_time.hpp"
#include "core/record.hpp"
#include "stores/json_files.hpp"
#include "workflows/scheduler/cron.hpp"
#include "workflows/store.hpp"

namespace workflows::scheduler {

namespace fs = std::filesystem;
using core::json::Json;
using core::record::field;
using core::record::Required;

namespace {

// This one table serves both from_json and to_json, so a new ScheduledJob field has to be listed
// here or it is lost at the next load and save.
constexpr auto kJob = core::record::table<ScheduledJob>(
    "ScheduledJob", field<&ScheduledJob::key>("key", Required), field<&ScheduledJob::workspace>("workspace", Required),
    field<&ScheduledJob::workflow>("workflow", Required), field<&ScheduledJob::node_id>("node_id", Required),
    field<&ScheduledJob::cron>("cron", Required), field<&ScheduledJob::timezone>("timezone"),
    field<&ScheduledJob::next_run>("next_run"), field<&ScheduledJob::last_run>("last_run"),
    field<&ScheduledJob::overlap>("overlap"), field<&ScheduledJob::catch_up>("catch_up"),
    field<&ScheduledJob::enabled>("enabled"), field<&ScheduledJob::running>("running"));

// The next fire after `now`, or nothing.
std::optional<std::string> next_after(const std::string& cron, std::chrono::system_clock::time_point now) {
  return next_fire_iso(cron, now);
}

}  // namespace

core::Result<ScheduledJob> ScheduledJob::from_json(const Json& v) { return kJob.read(v); }
Json ScheduledJob::to_json() const { return kJob.write(*this); }

// The mutex is a function-local static, so it is created once, at first use, even when several
// threads arrive together. It is not recursive: a thread that holds it must not call refresh or
// refresh_at, which take it again.
std::mutex& file_lock() {
  static std::mutex mu;
  return mu;
}

fs::path jobs_path(const fs::path& data_dir) { return data_dir / "data" / "scheduler.json"; }

Jobs load(const fs::path& data_dir) {
  Jobs jobs;
  auto text = read_file(jobs_path(data_dir));
  if (!text) return jobs;
  auto parsed = core::json::parse_strict(*text);
  if (!parsed.ok() || !parsed->is_object()) return jobs;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    auto job = ScheduledJob::from_json(it.value());
    if (!job.ok()) return {};  // one bad job makes the whole file unreadable
    // The map key comes from the file's own key, not from the job's `key` field.
    jobs[it.key()] = std::move(*job);
  }
  return jobs;
}

void save(const fs::path& data_dir, const Jobs& jobs) {
  Json out = Json::object();
  for (const auto& [key, job] : jobs) out[key] = job.to_json();
  stores::atomic_write_text(jobs_path(data_dir), out.dump(2));
}

std::string iso_of(std::chrono::system_clock::time_point t) {
  return stores::format_iso(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string cron_for_node(const std::string& kind, const Json* cron, const Json* every_secs) {
  if (kind == "start.schedule" || kind == "start.briefing")
    return cron && cron->is_string() ? cron->get<std::string>() : std::string();
  if (kind != "start.interval") return {};
  uint64_t minutes = 1;
  // A whole number can be held as unsigned or signed, so both forms are tried. A negative,
  // fractional or missing value matches neither and leaves 1 minute.
  if (every_secs && every_secs->is_number_unsigned()) minutes = std::max<uint64_t>(every_secs->get<uint64_t>(), 60) / 60;
  else if (every_secs && every_secs->is_number_integer() && every_secs->get<int64_t>() >= 0)
    minutes = std::max<int64_t>(every_secs->get<int64_t>(), 60) / 60;
  return "*/" + std::to_string(minutes) + " * * * *";
}

void refresh(const fs::path& data_dir) { refresh_at(data_dir, std::chrono::system_clock::now()); }

void refresh_at(const fs::path& data_dir, std::chrono::system_clock::time_point now) {
  std::lock_guard held(file_lock());
  Jobs jobs = load(data_dir);
  const std::string now_text = iso_of(now);
  WorkflowStore store(data_dir);
  for (const auto& [workspace, pub] : store.all_published()) {
    const Workflow& doc = pub.doc;
    if (doc.disabled) continue;
    for (const auto& node : doc.nodes) {
      const std::string cron = cron_for_node(node.kind, node.setting("cron"), node.setting("every_secs"));
      if (cron.empty()) continue;
      const std::string key = workspace + ":" + doc.id + ":" + node.id;
      const Json* catch_up = node.setting("catch_up");
      const Json* overlap = node.setting("overlap");
      auto found = jobs.find(key);
      // A new job has no `last_run`. If its cron yields no fire time, the current instant is
      // stored as `next_run`.
      if (found == jobs.end()) {
        ScheduledJob job;
        job.key = key;
        job.next_run = next_after(cron, now).value_or(now_text);
        found = jobs.emplace(key, std::move(job)).first;
      } else if (cron != found->second.cron) {
        // A changed cron makes the stored slot meaningless, so it is computed again from `now`;
        // when the new cron yields none, the old slot stays.
        if (auto next = next_after(cron, now)) found->second.next_run = *next;
      } else if (auto at = core::board_time::parse_rfc3339(found->second.next_run); at && *at < now) {
        // A slot strictly before `now` moves to the next one. A slot equal to `now` or later is
        // kept, so repeated refreshes do not push back a pending fire; text that cannot be parsed
        // is kept too.
        if (auto next = next_after(cron, now)) found->second.next_run = *next;
      }
      // The remaining fields are rewritten from the document on every refresh, so edits to them in
      // the file do not last. `last_run` is not touched and survives.
      ScheduledJob& job = found->second;
      job.workspace = workspace;
      job.workflow = doc.id;
      job.node_id = node.id;
      job.cron = cron;
      job.timezone = doc.timezone;
      job.overlap = overlap && overlap->is_string() ? overlap->get<std::string>() : "skip";
      job.catch_up = catch_up && catch_up->is_boolean() && catch_up->get<bool>();
      job.enabled = true;
      job.running = false;
    }
  }
  // Jobs whose key does not name a published, enabled workflow go.
  std::erase_if(jobs, [&](const auto& entry) {
    // The key "main:daily:n1" has its colons at 4 and 10, which gives workspace "main" and
    // workflow "daily". A key with fewer than two colons is dropped.
    const std::string& key = entry.first;
    const size_t a = key.find(':');
    const size_t b = a == std::string::npos ? a : key.find(':', a + 1);
    if (b == std::string::npos) return true;
    auto pub = store.get_published(key.substr(0, a), key.substr(a + 1, b - a - 1));
    return !pub || pub->doc.disabled;
  });
  save(data_dir, jobs);
}

}  // namespace workflows::scheduler
