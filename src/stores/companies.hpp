// Companies: the tenants of the program. The store keeps them in config/companies.json
// with the always-present default company; the free functions normalise and resolve
// company ids and find the company of a request, a channel or a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace companies {

using Json = core::json::Json;

std::string default_company_id();    // "default"
std::string default_company_name();  // "Default"

struct Company {
  std::string id;
  std::string name = default_company_name();
  std::string created_at;
  std::string updated_at;

  static core::Result<Company> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Company&) const = default;
};

class CompanyStore {
 public:
  // Reads config/companies.json under the data directory and seeds the default company
  // (writing the file) when the map lacks it.
  explicit CompanyStore(std::filesystem::path data_dir, bool seed_file = true);

  std::optional<Company> get(std::string_view id) const;
  // Every company, oldest `created_at` first.
  std::vector<Company> list() const;
  core::Result<Company> create(std::string_view name);
  core::Result<Company> rename(std::string_view id, std::string_view name);
  // `owned_workspaces` is the number of workspaces the caller counted for the company.
  core::Status delete_company(std::string_view id, uint64_t owned_workspaces);
  // The normalised id when a company is stored under it, else "default".
  std::string resolve(std::string_view id) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  std::map<std::string, Company> companies_;
};

// Trimmed of Unicode white space; blank becomes "default".
std::string normalize_company_id(std::string_view id);
// Normalised, then everything but ASCII letters, digits, "_" and "-" dropped; empty
// becomes "default". Safe inside file and folder names.
std::string sanitize_company_id(std::string_view id);
// "builtin-secretary" for the default company, else "builtin-secretary-<sanitised id>".
std::string builtin_secretary_id(std::string_view company_id);
// ai/memory for the default company, ai/memory-<sanitised id> for others (not created).
std::filesystem::path company_memory_dir(const std::filesystem::path& data_dir, std::string_view company_id);
// The default memory folder first, then every ai/memory-* folder in path order.
std::vector<std::filesystem::path> all_company_memory_dirs(const std::filesystem::path& data_dir);
// A workspace record's company: unchanged unless blank, then "default".
std::string workspace_company(std::string_view company_id);
// The whole file parsed as one JSON document; nullopt when unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);
// The company of the first workspace in activity/workspaces.json whose folder is `folder`.
std::string company_for_workspace_path(const std::filesystem::path& data_dir, std::string_view folder);
// The company of a channel, through its workspace (an id, or a folder). The workspace comes
// from the channel store open over `data_dir` in this process (see below), else from the file.
std::string company_for_channel(const std::filesystem::path& data_dir, std::string_view channel_id);
// The workspace of a stored channel (nullopt when the store holds no such channel), as the
// channel store of this process answers it; the store's owner sets it for its data folder
// (a later setting for the same folder takes over) and clears its own setting when it goes.
using ChannelWorkspaceLookup = std::function<std::optional<std::string>(std::string_view channel_id)>;
uint64_t set_channel_workspace_lookup(const std::filesystem::path& data_dir, ChannelWorkspaceLookup lookup);
void clear_channel_workspace_lookup(const std::filesystem::path& data_dir, uint64_t token);
// The company a request works for: the explicit id (the x-company-id header), else the
// "company_id" parameter, else "company", else the fallback, each resolved in the store.
std::string active_company(const CompanyStore& store, std::optional<std::string_view> explicit_id,
                           const std::map<std::string, std::string>& params, std::string_view fallback);
// The x-company-id header value as an explicit id: only when it consists of tabs and
// printable ASCII; nullopt otherwise (and when the header is absent).
std::optional<std::string> explicit_company_from_header(std::optional<std::string_view> header);
void save(const std::filesystem::path& data_dir, const std::map<std::string, Company>& companies);

}  // namespace companies
