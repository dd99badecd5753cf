// The triggers' deduplication store: data/dedup.json, one map of key to first-seen RFC 3339
// text shared by the workflow scheduler (which asks it before every fire, so a slot fires at
// most once) and inbound routing's duplicate guard (connectors::routing::dedup_ok, which also
// prunes entries older than six hours, the scheduler's among them). Both sides take the one
// process-wide lock here around each whole read-change-write.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace workflows::dedup {

inline constexpr size_t kCap = 2000;

std::mutex& file_lock();
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The map as (key, first seen) pairs in file order; missing, unreadable or not an object of
// texts: empty. The caller holds file_lock().
std::vector<std::pair<std::string, std::string>> load_pairs(const std::filesystem::path& data_dir);
// Adds the key, keeps the kCap latest first sightings and writes the file (two-space
// pretty form through the atomic write). The caller holds file_lock().
void add_and_save(const std::filesystem::path& data_dir, std::vector<std::pair<std::string, std::string>>& map,
                  const std::string& key, const std::string& first_seen);

std::map<std::string, std::string> load(const std::filesystem::path& data_dir);

// True when `key` was seen before (the file is left alone); false after recording it with
// the current time.
bool seen(const std::filesystem::path& data_dir, const std::string& key);
bool seen_at(const std::filesystem::path& data_dir, const std::string& key, std::chrono::system_clock::time_point now);

}  // namespace workflows::dedup
