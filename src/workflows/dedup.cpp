#include "workflows/dedup.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "stores/json_files.hpp"
#include "workflows/scheduler/refresh.hpp"
#include "workflows/store.hpp"

namespace workflows::dedup {

namespace fs = std::filesystem;

namespace {

// A JSON string literal of `s` (UTF-8 kept as it is, control characters escaped).
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(ch));
    } else if (ch < 0x20) {
      out += "\\u00";
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  out.push_back('"');
}

}  // namespace

std::mutex& file_lock() {
  static std::mutex mu;
  return mu;
}

fs::path file_path(const fs::path& data_dir) { return data_dir / "data" / "dedup.json"; }

std::vector<std::pair<std::string, std::string>> load_pairs(const fs::path& data_dir) {
  std::vector<std::pair<std::string, std::string>> map;
  auto text = read_file(file_path(data_dir));
  if (!text) return map;
  // The key order carries no meaning, so the sorted object reads it: the order-keeping one
  // looks every key up again on insertion.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return map;
  map.reserve(parsed.size() + 1);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) return {};
    map.emplace_back(it.key(), it.value().get<std::string>());
  }
  return map;
}

void add_and_save(const fs::path& data_dir, std::vector<std::pair<std::string, std::string>>& map,
                  const std::string& key, const std::string& first_seen) {
  map.emplace_back(key, first_seen);
  // Past the cap the earliest first sightings leave (one, as a rule: one key was added).
  while (map.size() > kCap)
    map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
  // Written pair by pair: an ordered object would look every key up again on insertion.
  std::string out = map.empty() ? "{}" : "{\n";
  for (size_t i = 0; i < map.size(); ++i) {
    out += "  ";
    append_json_string(out, map[i].first);
    out += ": ";
    append_json_string(out, map[i].second);
    out += i + 1 < map.size() ? ",\n" : "\n}";
  }
  stores::atomic_write_text(file_path(data_dir), out);
}

std::map<std::string, std::string> load(const fs::path& data_dir) {
  std::lock_guard held(file_lock());
  auto pairs = load_pairs(data_dir);
  return {pairs.begin(), pairs.end()};
}

bool seen(const fs::path& data_dir, const std::string& key) {
  return seen_at(data_dir, key, std::chrono::system_clock::now());
}

bool seen_at(const fs::path& data_dir, const std::string& key, std::chrono::system_clock::time_point now) {
  std::lock_guard held(file_lock());
  auto map = load_pairs(data_dir);
  if (std::any_of(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; })) return true;
  add_and_save(data_dir, map, key, scheduler::iso_of(now));
  return false;
}

}  // namespace workflows::dedup
