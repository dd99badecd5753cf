/*
 * Keeps the companies in memory and in one JSON file, and answers which company a workspace,
 * channel or request belongs to. Creating, renaming and deleting edit the map and then write all
 * of it out. Questions about workspaces and channels read other JSON files or ask a lookup
 * registered for the data directory; what cannot be settled ends at the default company. The
 * constructor puts that company in the map and delete_company refuses to remove it, which resolve
 * relies on. The mutex here guards only the lookup registry, not CompanyStore.
 */
#include "stores/companies.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/default_folder.hpp"
#include "stores/json_files.hpp"

namespace companies {

namespace fs = std::filesystem;
using namespace core::record;

namespace {

constexpr size_t kNameLimit = 64;
const char* const kNameError = "company name is required (max 64 characters)";

fs::path companies_file(const fs::path& data_dir) { return data_dir / "config" / "companies.json"; }

core::Error not_found(std::string_view id) { return core::fail("company '" + std::string(id) + "' not found"); }

std::optional<std::string> valid_name(std::string_view name) {
  std::string_view t = core::text::trim(name);
  if (t.empty() || core::text::char_count(t) > kNameLimit) return std::nullopt;
  return std::string(t);
}

// Path components without touching the file system: repeated separators, a trailing
// separator and inner "." components make no difference; ".." does.
std::vector<std::string> lexical_components(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    // "/a//b/./" gives "/", "a" and "b". A "." is kept only as the very first component, so "./a"
    // and "a" differ.
    if (!c.empty() && !(c == "." && !out.empty())) out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

bool same_folder(std::string_view a, std::string_view b) {
  std::error_code ea, eb;
  fs::path ca = fs::canonical(fs::path(std::string(a)), ea);
  fs::path cb = fs::canonical(fs::path(std::string(b)), eb);
  // canonical resolves links but needs the folder to exist, so the plain texts are compared when
  // either one cannot be resolved.
  if (!ea && !eb) return ca == cb;
  return lexical_components(a) == lexical_components(b);
}

std::string member_string(const Json& obj, std::string_view key) {
  return core::json::get_string(obj, key).value_or("");
}

constexpr auto kCompany = table<Company>("Company",
    field<&Company::id>("id", Required),
    field<&Company::name>("name"),
    field<&Company::created_at>("created_at"),
    field<&Company::updated_at>("updated_at"));

}  // namespace

std::string default_company_id() { return "default"; }
std::string default_company_name() { return "Default"; }

core::Result<Company> Company::from_json(const Json& v) { return kCompany.read(v); }
Json Company::to_json() const { return kCompany.write(*this); }

void save(const fs::path& data_dir, const std::map<std::string, Company>& companies) {
  stores::save_json_map(companies_file(data_dir), companies);
}

CompanyStore::CompanyStore(fs::path data_dir, bool seed_file) : data_dir_(std::move(data_dir)) {
  stores::ensure_folder(data_dir_ / "config");
  // An unreadable file gives an empty map here; load_json_map notes it, so the seeding
  // save below keeps the old file aside instead of silently replacing it.
  companies_ = stores::load_json_map<Company>(companies_file(data_dir_));
  if (!companies_.count(default_company_id())) {
    Company d;
    d.id = default_company_id();
    d.name = default_company_name();
    d.created_at = d.updated_at = stores::now_iso();
    companies_[d.id] = d;
    // With seed_file false the default company lives in memory only, until the next create, rename
    // or delete writes the whole map.
    if (seed_file) save(data_dir_, companies_);
  }
}

std::optional<Company> CompanyStore::get(std::string_view id) const {
  auto it = companies_.find(std::string(id));
  if (it == companies_.end()) return std::nullopt;
  return it->second;
}

std::vector<Company> CompanyStore::list() const {
  std::vector<Company> out;
  for (const auto& [id, c] : companies_) out.push_back(c);
  std::stable_sort(out.begin(), out.end(),
                   [](const Company& a, const Company& b) { return a.created_at < b.created_at; });
  return out;
}

// Names need not be unique: the new id alone tells companies apart.
core::Result<Company> CompanyStore::create(std::string_view name) {
  auto n = valid_name(name);
  if (!n) return core::fail(kNameError);
  Company c;
  c.id = stores::new_id();
  c.name = *n;
  c.created_at = c.updated_at = stores::now_iso();
  companies_[c.id] = c;
  save(data_dir_, companies_);
  return c;
}

// The name is checked before the id, so a bad name is reported even when the company does not
// exist.
core::Result<Company> CompanyStore::rename(std::string_view id, std::string_view name) {
  auto n = valid_name(name);
  if (!n) return core::fail(kNameError);
  auto it = companies_.find(std::string(id));
  if (it == companies_.end()) return not_found(id);
  it->second.name = *n;
  it->second.updated_at = stores::now_iso();
  save(data_dir_, companies_);
  return it->second;
}

// The caller counts the owned workspaces; the store only refuses when the number is above zero.
core::Status CompanyStore::delete_company(std::string_view id, uint64_t owned_workspaces) {
  if (id == default_company_id()) return core::fail("the default company cannot be deleted");
  auto it = companies_.find(std::string(id));
  if (it == companies_.end()) return not_found(id);
  if (owned_workspaces > 0)
    return core::fail("company still owns " + std::to_string(owned_workspaces) +
                      " workspace(s) \u2014 move or delete them first");
  companies_.erase(it);
  save(data_dir_, companies_);
  return {};
}

// An id that is blank or not in the map is no error: " acme " gives acme if that company exists
// and default otherwise.
std::string CompanyStore::resolve(std::string_view id) const {
  std::string n = normalize_company_id(id);
  return companies_.count(n) ? n : default_company_id();
}

std::string normalize_company_id(std::string_view id) {
  std::string_view t = core::text::trim(id);
  return t.empty() ? default_company_id() : std::string(t);
}

// Keeps only ASCII letters, digits, "_" and "-", so that the id can form part of a folder name:
// "Acme Co. 1" becomes AcmeCo1, and an id with nothing left becomes default.
std::string sanitize_company_id(std::string_view id) {
  std::string out;
  for (char c : normalize_company_id(id)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) out += c;
  }
  return out.empty() ? default_company_id() : out;
}

std::string builtin_secretary_id(std::string_view company_id) {
  if (normalize_company_id(company_id) == default_company_id()) return "builtin-secretary";
  return "builtin-secretary-" + sanitize_company_id(company_id);
}

fs::path company_memory_dir(const fs::path& data_dir, std::string_view company_id) {
  if (normalize_company_id(company_id) == default_company_id()) return data_dir / "ai" / "memory";
  return data_dir / "ai" / ("memory-" + sanitize_company_id(company_id));
}

// The default folder comes first and is listed even when it does not exist. Its name lacks the
// hyphen, so the scan for "memory-" does not add it twice. The others are sorted because directory
// order is not fixed.
std::vector<fs::path> all_company_memory_dirs(const fs::path& data_dir) {
  std::vector<fs::path> out{data_dir / "ai" / "memory"};
  std::error_code ec;
  fs::directory_iterator it(data_dir / "ai", ec);
  if (ec) return out;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!fs::is_directory(it->path(), dec)) continue;  // follows symbolic links
    std::string name = core::text::repair_utf8(it->path().filename().string());
    if (name.rfind("memory-", 0) == 0) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

// Only a blank id is replaced; any other comes back as it is, neither trimmed nor checked against
// the store.
std::string workspace_company(std::string_view company_id) {
  return core::text::is_blank(company_id) ? default_company_id() : std::string(company_id);
}

// A missing file, a read error, bad UTF-8 and malformed JSON all give the same empty result, which
// the callers here take as no information.
std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  auto v = core::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string company_for_workspace_path(const fs::path& data_dir, std::string_view folder) {
  auto doc = read_json_file(data_dir / "activity" / "workspaces.json");
  if (!doc || !doc->is_object()) return default_company_id();
  for (const auto& [id, rec] : doc->items()) {
    std::string path = member_string(rec, "path");
    if (core::text::is_blank(path)) continue;
    if (same_folder(path, folder)) return workspace_company(member_string(rec, "company_id"));
  }
  return default_company_id();
}

namespace {

std::mutex lookups_mu;
struct RegisteredLookup {
  uint64_t token = 0;
  ChannelWorkspaceLookup lookup;
};
std::map<fs::path, RegisteredLookup>& channel_lookups() {
  static std::map<fs::path, RegisteredLookup> m;
  return m;
}

// Returns a copy so that the callback runs after the lock is released; one that sets or clears a
// lookup would otherwise block on the mutex. The copy can still run after another thread has
// cleared the entry, so what it refers to must outlive such calls.
std::optional<ChannelWorkspaceLookup> channel_lookup_for(const fs::path& data_dir) {
  std::lock_guard g(lookups_mu);
  auto it = channel_lookups().find(data_dir.lexically_normal());
  if (it == channel_lookups().end()) return std::nullopt;
  return it->second.lookup;
}

// The workspace text of a channel as data/channels.json holds it, read directly.
std::optional<std::string> channel_workspace_from_file(const fs::path& data_dir, std::string_view channel_id) {
  auto channels = read_json_file(data_dir / "data" / "channels.json");
  if (!channels) return std::nullopt;
  const Json* channel = core::json::get(*channels, channel_id);
  if (!channel) return std::nullopt;
  return core::json::get_string(*channel, "workspace");
}

}  // namespace

// Tokens start at 1, and a registration replaces the earlier one for the same directory. Keys are
// normalised as text only, so a relative and an absolute spelling are different entries.
uint64_t set_channel_workspace_lookup(const fs::path& data_dir, ChannelWorkspaceLookup lookup) {
  static uint64_t next_token = 0;
  std::lock_guard g(lookups_mu);
  const uint64_t token = ++next_token;
  channel_lookups()[data_dir.lexically_normal()] = RegisteredLookup{token, std::move(lookup)};
  return token;
}

void clear_channel_workspace_lookup(const fs::path& data_dir, uint64_t token) {
  std::lock_guard g(lookups_mu);
  auto it = channel_lookups().find(data_dir.lexically_normal());
  // Once token 1 has been replaced by token 2, a late clear with 1 does nothing, so a former owner
  // cannot remove its successor's lookup.
  if (it != channel_lookups().end() && it->second.token == token) channel_lookups().erase(it);
}

std::string company_for_channel(const fs::path& data_dir, std::string_view channel_id) {
  auto lookup = channel_lookup_for(data_dir);
  // A registered lookup decides alone: the file is not read even when the lookup finds nothing.
  auto w = lookup ? (*lookup)(channel_id) : channel_workspace_from_file(data_dir, channel_id);
  if (!w || w->empty()) return default_company_id();
  if (auto workspaces = read_json_file(data_dir / "activity" / "workspaces.json")) {
    // The channel's workspace may be a workspace id or a folder path. It is tried as a key of the
    // records first, and only then compared with their paths.
    if (const Json* rec = core::json::get(*workspaces, *w)) return workspace_company(member_string(*rec, "company_id"));
  }
  return company_for_workspace_path(data_dir, *w);
}

std::string active_company(const CompanyStore& store, std::optional<std::string_view> explicit_id,
                           const std::map<std::string, std::string>& params, std::string_view fallback) {
  // A blank explicit id is passed over, but a parameter that is present decides even when blank:
  // an empty company_id gives default, not the fallback. An unknown id also ends at default
  // without trying the next source.
  if (explicit_id && !core::text::is_blank(*explicit_id)) return store.resolve(*explicit_id);
  if (auto it = params.find("company_id"); it != params.end()) return store.resolve(it->second);
  if (auto it = params.find("company"); it != params.end()) return store.resolve(it->second);
  return store.resolve(fallback);
}

std::optional<std::string> explicit_company_from_header(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // One control character other than tab, or one non-ASCII byte, discards the whole header. The
  // byte is unsigned so that values from 128 up compare as greater than 126 and not as negative.
  // An empty header comes back as empty text, which active_company passes over as blank.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*header);
}

}  // namespace companies
