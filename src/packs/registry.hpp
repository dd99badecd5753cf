// The install registry data/packs.json: install id -> PackInstallRecord. The pack install
// adds one record per install through add_install_record; nothing changes or removes one.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "packs/records.hpp"

namespace packs {

using Registry = std::map<std::string, PackInstallRecord>;

std::filesystem::path registry_path(const std::filesystem::path& data_dir);

// The registry; empty when the file is missing or is not a registry. A file that exists but
// does not read as one is noted damaged, so the next save keeps it aside as
// ".corrupt-<time>" instead of writing over its records.
Registry load_registry(const std::filesystem::path& data_dir);
// Writes the registry (two-space indent) atomically; failures are dropped.
void save_registry(const std::filesystem::path& data_dir, const Registry& registry);
// The company's records, newest `installed_at` first (stable for equal times).
std::vector<std::pair<std::string, PackInstallRecord>> list_installed_for(const std::filesystem::path& data_dir,
                                                                          const std::string& company_id);
// Load, add, save under one lock of the process, so overlapping installs keep each other.
void add_install_record(const std::filesystem::path& data_dir, const std::string& install_id,
                        PackInstallRecord record);

}  // namespace packs
