#include "memory/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/unicode.hpp"

namespace memory {

namespace fs = std::filesystem;

namespace {

// A file's identity and state as its status reports them.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

int64_t ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

struct Kept {
  Stamp stamp;
  std::shared_ptr<const IndexedEntry> entry;
  uint64_t pass = 0;  // the last listing that found the file unchanged
};

// Names are looked up by view, without making a string of each listed name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Folder {
  std::mutex mu;
  std::unordered_map<std::string, Kept, NameHash, std::equal_to<>> files;  // by file name
  uint64_t pass = 0;
};

std::shared_ptr<Folder> folder_of(const fs::path& folder) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Folder>> folders;
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  std::string key = (ec ? folder : abs).lexically_normal().string();
  std::lock_guard g(mu);
  auto& slot = folders[key];
  if (!slot) slot = std::make_shared<Folder>();
  return slot;
}

std::atomic<int64_t> g_settle_ns{2'000'000'000};

}  // namespace

void set_index_settle_time(std::chrono::nanoseconds settle) { g_settle_ns = settle.count(); }

namespace {

struct Tokens {
  std::mutex mu;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> numbers;
};
Tokens& tokens() {
  static Tokens t;
  return t;
}

}  // namespace

std::optional<uint32_t> token_number(std::string_view token) {
  Tokens& t = tokens();
  std::lock_guard g(t.mu);
  auto it = t.numbers.find(token);
  if (it == t.numbers.end()) return std::nullopt;
  return it->second;
}

IndexedEntry IndexedEntry::of(MemoryEntry entry) {
  IndexedEntry out;
  const std::vector<std::string> words = tokenize(entry.searchable());
  out.length = words.size();
  std::vector<uint32_t> numbers;
  numbers.reserve(words.size());
  {
    Tokens& t = tokens();
    std::lock_guard g(t.mu);
    for (const auto& w : words) {
      auto it = t.numbers.find(w);
      if (it == t.numbers.end()) it = t.numbers.emplace(w, static_cast<uint32_t>(t.numbers.size())).first;
      numbers.push_back(it->second);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (uint32_t n : numbers) {
    if (!out.terms.empty() && out.terms.back().first == n)
      ++out.terms.back().second;
    else
      out.terms.emplace_back(n, 1);
  }
  out.entry = std::move(entry);
  return out;
}

uint32_t IndexedEntry::count(uint32_t token) const {
  auto it = std::lower_bound(terms.begin(), terms.end(), token, [](const auto& a, uint32_t t) { return a.first < t; });
  return it != terms.end() && it->first == token ? it->second : 0;
}

// The id of a directory item that load_dir reads: the name of a file with the extension
// "md" (as std::filesystem splits names: a name starting with its only dot has none) whose
// stem is valid UTF-8; none otherwise.
std::optional<std::string_view> entry_stem(std::string_view name) {
  if (name.size() < 4 || !name.ends_with(".md")) return std::nullopt;
  if (name.rfind('.') == 0) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 3);
  if (!core::text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

IndexedEntries load_dir_indexed(const fs::path& folder) {
  IndexedEntries out;
  std::shared_ptr<Folder> kept = folder_of(folder);
  std::lock_guard g(kept->mu);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    kept->files.clear();
    return out;
  }
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t settle = g_settle_ns.load();
  const uint64_t pass = ++kept->pass;
  // The same walk, tests and order as MemoryStore::load_dir. The names are listed first and
  // their status read by up to four threads in a large folder: the status calls are most of
  // a search's time.
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != ".." && entry_stem(name)) names.emplace_back(name);
  }
  std::vector<struct stat> stats(names.size());
  std::vector<char> found(names.size(), 0);
  auto stat_range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      found[i] = ::fstatat(::dirfd(dir), names[i].c_str(), &stats[i], 0) == 0 && !S_ISDIR(stats[i].st_mode);
  };
  const size_t workers = std::clamp<size_t>(names.size() / 2000, 1, 4);
  std::vector<std::thread> threads;
  const size_t share = (names.size() + workers - 1) / workers;
  for (size_t k = 1; k < workers; ++k)
    threads.emplace_back(stat_range, std::min(names.size(), k * share), std::min(names.size(), (k + 1) * share));
  stat_range(0, std::min(names.size(), share));
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) continue;
    const std::string& name = names[i];
    const struct stat& st = stats[i];
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
    auto it = kept->files.find(name);
    if (it != kept->files.end() && it->second.stamp == stamp) {
      it->second.pass = pass;
      out.push_back(it->second.entry);
      continue;
    }
    auto entry = MemoryStore::load_one_file(folder / name);
    if (!entry) continue;
    auto indexed = std::make_shared<const IndexedEntry>(IndexedEntry::of(std::move(*entry)));
    out.push_back(indexed);
    if (now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) < settle) continue;  // read again next time
    if (it == kept->files.end()) it = kept->files.emplace(name, Kept{}).first;
    it->second = Kept{stamp, std::move(indexed), pass};
  }
  ::closedir(dir);
  // Files gone, or changed and not kept again, are dropped.
  std::erase_if(kept->files, [&](const auto& f) { return f.second.pass != pass; });
  return out;
}

}  // namespace memory
