/*
 * Keeps each company's configuration as a JSON file with a copy in memory, the inbound watcher's
 * records in one shared JSON file, and two in-memory tables that say which watchers and
 * verification flows are current. Configuration reads go through cached, which fills cache_ from
 * disk on first use, and writes go through write_config, which updates the file before the cache.
 * Each of these four stores has its own mutex, and the code here never takes a second of them
 * while holding one. cfg_mu_ is recursive because its locked methods call one another.
 */
#include "secretary/manager.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>

#include <algorithm>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/keys.hpp"
#include "staff/staff.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::manager {

namespace fs = std::filesystem;
namespace rec = core::record;
using core::json::Json;
using webapp::WebApp;

namespace {

// Built once, on first use, and then shared by from_json and to_json, so the stored form is
// described in a single place.
const auto& seen_table() {
  static const auto t = rec::table<DaemonSeen>("DaemonSeen", rec::field<&DaemonSeen::seen>("seen"),
                                               rec::custom<DaemonSeen>(
                                                   "last",
                                                   [](const Json& v, DaemonSeen& d) -> core::Status {
                                                     // Cleared first so that null means an empty map and
                                                     // nothing from an earlier value stays behind.
                                                     d.last.clear();
                                                     if (v.is_null()) return {};
                                                     if (!v.is_object()) return core::fail("invalid type: `last`");
                                                     for (auto it = v.begin(); it != v.end(); ++it) {
                                                       const Json& p = it.value();
                                                       // Each entry must be exactly two strings, text then
                                                       // time: "last": {"7": ["hello", "10:05"]} becomes
                                                       // last["7"] = {"hello", "10:05"}. One entry of
                                                       // another shape fails the whole field, and
                                                       // load_daemon_seen_for answers a failed read with an
                                                       // empty record, so the seen numbers are dropped as
                                                       // well.
                                                       if (!p.is_array() || p.size() != 2 || !p[0].is_string() ||
                                                           !p[1].is_string())
                                                         return core::fail("invalid type: `last` entry");
                                                       d.last[it.key()] = {p[0].get<std::string>(),
                                                                           p[1].get<std::string>()};
                                                     }
                                                     return {};
                                                   },
                                                   [](const DaemonSeen& d, Json& out) {
                                                     // Starts from an object so that an empty map is
                                                     // written as {} and not as null.
                                                     out = Json::object();
                                                     for (const auto& [k, p] : d.last) out[k] = Json::array({p.first, p.second});
                                                     return true;
                                                   }));
  return t;
}

// Public methods that take a company id bring it to this form before using it as a cache_ key, so
// different spellings of one company share one entry.
std::string norm(std::string_view company) { return companies::normalize_company_id(company); }

}  // namespace

core::Result<DaemonSeen> DaemonSeen::from_json(const Json& v) { return seen_table().read(v); }
Json DaemonSeen::to_json() const { return seen_table().write(*this); }

SecretaryManager::SecretaryManager(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

// companies() finds these files again by the "secretary." head and ".json" tail, so a change to
// the naming here needs the same change there.
fs::path SecretaryManager::config_path_for(std::string_view company_id) const {
  const std::string company = norm(company_id);
  if (company == "default") return data_dir_ / "config" / "secretary.json";
  return data_dir_ / "config" / ("secretary." + companies::sanitize_company_id(company) + ".json");
}

config::SecretaryConfig SecretaryManager::read_config(std::string_view company) const {
  const fs::path path = config_path_for(company);
  auto text = stores::read_store_text(path);
  // A file that cannot be read gives the defaults silently; the two later failures, bad JSON and a
  // record that does not fit, are reported.
  if (text.state != stores::FileState::Ok) return {};
  auto parsed = core::json::parse(text.text);
  if (!parsed) {
    std::fprintf(stderr, "secretary: %s is not JSON; using the defaults until the next save\n", path.c_str());
    return {};
  }
  auto cfg = config::SecretaryConfig::from_json(*parsed);
  if (!cfg) {
    std::fprintf(stderr, "secretary: %s does not read (%s); using the defaults until the next save\n", path.c_str(),
                 cfg.error().message.c_str());
    return {};
  }
  return std::move(*cfg);
}

// Stores whatever read_config gives, defaults after a bad file included, so the file is not read
// or reported again until drop_caches. The reference points into cache_: use it only while cfg_mu_
// is held, since drop_caches destroys the entry and write_config assigns over it.
config::SecretaryConfig& SecretaryManager::cached(const std::string& company) {
  auto it = cache_.find(company);
  if (it == cache_.end()) it = cache_.emplace(company, read_config(company)).first;
  return it->second;
}

void SecretaryManager::drop_caches() {
  std::lock_guard g(cfg_mu_);
  cache_.clear();
}

config::SecretaryConfig SecretaryManager::load() { return load_for("default"); }

// The return value is copied out before the lock is released. A load followed by save_for spans
// two lock holds, so a save made by another thread in between would be overwritten; update_webapp
// avoids that for a single application.
config::SecretaryConfig SecretaryManager::load_for(std::string_view company_id) {
  std::lock_guard g(cfg_mu_);
  return cached(norm(company_id));
}

core::Status SecretaryManager::write_config(const std::string& company, const config::SecretaryConfig& cfg) {
  auto st = stores::write_text_atomically(config_path_for(company), core::json::dump_pretty(cfg.to_json()),
                                          stores::WriteMode::OwnerOnly);
  // The cache is touched only after the file is written, so a failed save leaves memory and disk
  // agreeing on the old configuration.
  if (!st) return st;
  cache_[company] = cfg;
  return {};
}

core::Status SecretaryManager::save_for(std::string_view company_id, const config::SecretaryConfig& cfg) {
  std::lock_guard g(cfg_mu_);
  return write_config(norm(company_id), cfg);
}

std::vector<std::string> SecretaryManager::companies() {
  std::vector<std::string> out{"default"};
  std::error_code ec;
  std::vector<std::string> others;
  // With the error code overload, a config folder that is missing or cannot be opened gives an
  // empty loop, and the answer still holds "default".
  for (const auto& entry : fs::directory_iterator(data_dir_ / "config", ec)) {
    const std::string name = entry.path().filename().string();
    static constexpr std::string_view kHead = "secretary.", kTail = ".json";
    // The middle part must not be empty: "secretary.json" has 14 characters against 15 for head
    // plus tail, so the default company's file is skipped, while "secretary.acme.json" passes and
    // yields "acme".
    if (name.size() <= kHead.size() + kTail.size() || name.compare(0, kHead.size(), kHead) != 0 ||
        name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
      continue;
    others.push_back(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()));
  }
  // Directory order is unspecified; sorting keeps the answer of holder_of stable when more than
  // one company has the same app id.
  std::sort(others.begin(), others.end());
  {
    std::lock_guard g(cfg_mu_);  // companies saved in this process whose file name differs
    // Cached companies without applications are left out, because merely loading an unknown
    // company puts an empty default configuration into cache_.
    for (const auto& [company, cfg] : cache_)
      if (company != "default" && std::find(others.begin(), others.end(), company) == others.end() &&
          !cfg.webapps.empty())
        others.push_back(company);
  }
  // Drops a second "default", which a file named "secretary.default.json" would otherwise add.
  for (auto& o : others)
    if (o != "default" && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(std::move(o));
  return out;
}

std::optional<WebApp> SecretaryManager::webapp_for(std::string_view company_id, std::string_view app_id) {
  const std::string company = norm(company_id);
  std::lock_guard g(cfg_mu_);
  auto& cfg = cached(company);
  auto it = cfg.webapps.find(std::string(app_id));
  if (it == cfg.webapps.end()) return std::nullopt;
  WebApp app = it->second;
  // Set on the copy only; the cached record keeps the value it was stored with.
  app.company_id = company;
  return app;
}

// Loads configurations one by one until the app is found, so a lookup of an unknown id reads every
// listed company's file that is not cached yet. companies() returns its own vector, so filling
// cache_ inside the loop does not disturb the iteration.
std::optional<std::string> SecretaryManager::holder_of(std::string_view app_id) {
  for (const auto& company : companies())
    if (cached(company).webapps.count(std::string(app_id))) return company;
  return std::nullopt;
}

// Both lookups run under one outer lock hold, so the app cannot be removed or moved by another
// thread between finding its company and copying its record.
std::optional<std::pair<std::string, WebApp>> SecretaryManager::webapp_any(std::string_view app_id) {
  std::lock_guard g(cfg_mu_);
  auto company = holder_of(app_id);
  if (!company) return std::nullopt;
  auto app = webapp_for(*company, app_id);
  if (!app) return std::nullopt;
  return std::make_pair(*company, std::move(*app));
}

std::optional<std::string> SecretaryManager::company_for_app(std::string_view app_id) {
  std::lock_guard g(cfg_mu_);
  return holder_of(app_id);
}

core::Status SecretaryManager::save_webapp(WebApp app) {
  if (app.id.empty()) return core::fail("an application record needs an id");
  std::lock_guard g(cfg_mu_);
  std::string company;
  // A record with a blank company_id stays where it is: if "acme" already holds the app "crm",
  // saving "crm" without a company replaces the one in "acme" instead of adding another under
  // "default".
  if (!core::text::trim(app.company_id).empty()) company = norm(app.company_id);
  else company = holder_of(app.id).value_or("default");
  app.company_id = company;
  // Edits a copy, so that a failed write does not leave the unsaved record in the cache.
  config::SecretaryConfig cfg = cached(company);
  cfg.webapps[app.id] = std::move(app);
  return write_config(company, cfg);
}

// The callback runs with cfg_mu_ held, so it should be short and must not wait for another thread
// that needs the configuration. It must not save the same company's configuration either, because
// the copy taken before it ran is written afterwards and would replace that save. An empty answer
// means either that the app is absent or that the save failed; only the latter is reported on
// standard error.
std::optional<WebApp> SecretaryManager::update_webapp(std::string_view company_id, std::string_view app_id,
                                                      const std::function<void(WebApp&)>& change) {
  const std::string company = norm(company_id);
  std::lock_guard g(cfg_mu_);
  config::SecretaryConfig cfg = cached(company);
  auto it = cfg.webapps.find(std::string(app_id));
  if (it == cfg.webapps.end()) return std::nullopt;
  change(it->second);
  it->second.id = std::string(app_id);  // the key and the record's id never part
  it->second.company_id = company;
  WebApp out = it->second;
  if (auto st = write_config(company, cfg); !st) {
    std::fprintf(stderr, "secretary: cannot save %s: %s\n", std::string(app_id).c_str(), st.error().message.c_str());
    return std::nullopt;
  }
  return out;
}

core::Status SecretaryManager::remove_webapp_for(std::string_view company_id, std::string_view app_id) {
  const std::string company = norm(company_id);
  {
    // This scope ends before daemon_mu_ is taken, so the two locks are never held together. If the
    // configuration cannot be saved, the method returns here and the watcher record stays too.
    std::lock_guard g(cfg_mu_);
    config::SecretaryConfig cfg = cached(company);
    if (cfg.webapps.erase(std::string(app_id)) > 0)
      if (auto st = write_config(company, cfg); !st) return st;
  }
  // Reached even when the configuration did not hold the app, so a leftover watcher record is
  // still removed. A missing file, or one without this key, counts as success and nothing is
  // written.
  std::lock_guard g(daemon_mu_);
  const fs::path path = data_dir_ / "data" / "secretary_daemon.json";
  auto file = companies::read_json_file(path);
  if (!file || !file->is_object()) return {};
  if (file->erase(app_scope_key(company, app_id)) == 0) return {};
  return stores::write_text_atomically(path, core::json::dump_pretty(*file), stores::WriteMode::OwnerOnly);
}

std::string SecretaryManager::browser_key_for(std::string_view company_id, std::string_view app_id) {
  return app_scope_key(company_id, app_id);
}

fs::path SecretaryManager::profile_dir_for(std::string_view company_id, std::string_view app_id) const {
  const std::string company = norm(company_id);
  const std::string folder = company == "default" ? "secretary" : "secretary-" + companies::sanitize_company_id(company);
  return data_dir_ / folder / safe_app_folder(app_id);
}

// A missing file, a missing key and an unreadable record all give an empty DaemonSeen, so the
// caller cannot tell a first run from a failed read.
DaemonSeen SecretaryManager::load_daemon_seen_for(std::string_view company_id, std::string_view app_id) {
  std::lock_guard g(daemon_mu_);
  auto file = companies::read_json_file(data_dir_ / "data" / "secretary_daemon.json");
  if (!file || !file->is_object()) return {};
  auto it = file->find(app_scope_key(company_id, app_id));
  if (it == file->end()) return {};
  auto seen = DaemonSeen::from_json(*it);
  return seen ? std::move(*seen) : DaemonSeen{};
}

core::Status SecretaryManager::save_daemon_seen_for(std::string_view company_id, std::string_view app_id,
                                                    const DaemonSeen& seen) {
  std::lock_guard g(daemon_mu_);
  const fs::path path = data_dir_ / "data" / "secretary_daemon.json";
  auto file = companies::read_json_file(path);
  // The whole document is read, one key replaced and everything written back under the lock, which
  // keeps the other applications' records. Without a readable object the document starts empty.
  Json doc = file && file->is_object() ? std::move(*file) : Json::object();
  doc[app_scope_key(company_id, app_id)] = seen.to_json();
  return stores::write_text_atomically(path, core::json::dump_pretty(doc), stores::WriteMode::OwnerOnly);
}

namespace {
// Atomic because each manager guards its own registry with its own mutex while all of them draw
// from this counter.
std::atomic<uint64_t> g_watcher_gen{0};  // the generations of every watcher this process registered
}  // namespace

bool SecretaryManager::watcher_running(const std::string& channel_id) const {
  std::lock_guard g(watchers_mu_);
  return watchers_.count(channel_id) > 0;
}

void SecretaryManager::set_watcher_running(const std::string& channel_id, bool running) {
  std::lock_guard g(watchers_mu_);
  // Unlike watcher_begin, this replaces an existing entry with a new generation, so a watcher
  // already running on the channel finds itself no longer current.
  if (running)
    watchers_[channel_id] = ++g_watcher_gen;
  else
    watchers_.erase(channel_id);
}

void SecretaryManager::remove_watcher(const std::string& channel_id) {
  std::lock_guard g(watchers_mu_);
  watchers_.erase(channel_id);
}

void SecretaryManager::clear_watchers() {
  std::lock_guard g(watchers_mu_);
  watchers_.clear();
}

std::optional<uint64_t> SecretaryManager::watcher_begin(const std::string& channel_id) {
  std::lock_guard g(watchers_mu_);
  if (watchers_.count(channel_id)) return std::nullopt;
  // Generations start at 1. If a watcher gets 1, its channel is removed and a new watcher gets 2,
  // then watcher_current with 1 is false and watcher_end with 1 leaves the new entry in place.
  const uint64_t gen = ++g_watcher_gen;
  watchers_.emplace(channel_id, gen);
  return gen;
}

bool SecretaryManager::watcher_current(const std::string& channel_id, uint64_t generation) const {
  std::lock_guard g(watchers_mu_);
  auto it = watchers_.find(channel_id);
  return it != watchers_.end() && it->second == generation;
}

void SecretaryManager::watcher_end(const std::string& channel_id, uint64_t generation) {
  std::lock_guard g(watchers_mu_);
  auto it = watchers_.find(channel_id);
  if (it != watchers_.end() && it->second == generation) watchers_.erase(it);
}

namespace {
std::atomic<uint64_t> g_verify_gen{0};  // the generations of every flow this process ran
}  // namespace

std::optional<uint64_t> SecretaryManager::verify_begin(const std::string& scope_key) {
  std::lock_guard g(verify_mu_);
  if (verify_.count(scope_key)) return std::nullopt;
  // fetch_add gives the value before the increment, so the first flow has generation 0. Callers
  // must test whether the optional holds a value, not whether the number is nonzero.
  uint64_t gen = g_verify_gen.fetch_add(1);
  verify_.emplace(scope_key, gen);
  return gen;
}

void SecretaryManager::verify_end(const std::string& scope_key, uint64_t generation) {
  std::lock_guard g(verify_mu_);
  auto it = verify_.find(scope_key);
  if (it != verify_.end() && it->second == generation) verify_.erase(it);
}

void SecretaryManager::verify_force_end(const std::string& scope_key) {
  std::lock_guard g(verify_mu_);
  verify_.erase(scope_key);
}

bool SecretaryManager::verify_running(const std::string& scope_key) const {
  std::lock_guard g(verify_mu_);
  return verify_.count(scope_key) > 0;
}

// Can be called repeatedly: each step acts only on what is missing, so edited staff files are
// kept.
core::Status SecretaryManager::ensure_staff() {
  const fs::path dir = data_dir_ / "config" / "ai" / "staff" / "secretary";
  const fs::path old = data_dir_ / "ai" / "staff" / "secretary";
  std::error_code ec;
  // The move must come before the folder is created below; once the new folder exists this test
  // fails and the old one would stay behind.
  if (!fs::exists(dir, ec) && fs::is_directory(old, ec)) {
    fs::create_directories(dir.parent_path(), ec);
    // Overwrites the error code of the line above, which loses nothing needed: without the parent
    // folder the rename fails as well and is reported.
    fs::rename(old, dir, ec);
    if (ec) return core::fail("cannot migrate secretary " + old.string() + ": " + ec.message());
  }
  fs::create_directories(dir, ec);
  if (ec) return core::fail("cannot create secretary dir " + dir.string() + ": " + ec.message());
  fs::create_directories(dir / "state", ec);
  if (ec)
    return core::fail("cannot create secretary state dir " + (dir / "state").string() + ": " + ec.message() +
                      ". Set TOLVANE_DATA_DIR or move the app to a writable folder.");
  staff::Staff member;
  member.name = "secretary";
  member.title = "Zaderurud";
  member.dir = dir;
  // Each file is checked on its own, so a folder left half filled by an earlier failure, or moved
  // from the old place with a file missing, is completed on the next call.
  if (!fs::exists(dir / "staff.toml", ec))
    if (auto st = staff::save_manifest(member); !st)
      return core::fail("cannot create secretary dir " + dir.string() + ": " + st.error().message);
  if (!fs::exists(dir / "persona.md", ec))
    if (auto st = stores::write_text_atomically(dir / "persona.md", staff::default_persona(member)); !st)
      return core::fail("cannot create secretary dir " + dir.string() + ": " + st.error().message);
  if (!fs::exists(dir / "brief.md", ec))
    if (auto st = stores::write_text_atomically(dir / "brief.md", staff::default_brief_text(member)); !st)
      return core::fail("cannot create secretary dir " + dir.string() + ": " + st.error().message);
  return {};
}

}  // namespace secretary::manager
