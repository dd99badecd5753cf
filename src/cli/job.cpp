// `tolvane cli job`: a task recorded for later, once or repeating, as a four-line TOML file
// in ai/jobs, and the listing of the recorded tasks. Recording is all the system does with a
// job; nothing reads the files to run them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app_state/data_dir.hpp"
#include "cli/live.hpp"
#include "cli/style.hpp"
#include "cli/subcommands.hpp"
#include "cli/writer.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace cli::cmd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kListedCommandColumns = 60;
constexpr size_t kReaderThreads = 4;
constexpr size_t kFilesPerReader = 500;

fs::path jobs_dir() { return app_state::resolve_data_dir() / "ai" / "jobs"; }

// The whole file as bytes; "" for a folder or a file that cannot be read. A listing reads
// thousands of these small files, so each costs an open, one read and a close: a read that
// returns less than asked for has reached the end of a regular file.
std::string read_all(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    text.append(buf, size_t(n));
    if (size_t(n) < sizeof buf) break;
  }
  ::close(fd);
  return text;
}

// Whether the last character of `text` is escaped: an odd run of backslashes before it.
bool escaped_end(std::string_view text) {
  size_t slashes = 0;
  for (size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 1;
}

// The command of a job file: the first line that begins with "cmd = ", every leading "cmd = "
// and every outer double quote removed; escapes are left as they stand.
std::string listed_command(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kPrefix = "cmd = ";
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      while (line.substr(0, kPrefix.size()) == kPrefix) line.remove_prefix(kPrefix.size());
      while (!line.empty() && line.front() == '"') line.remove_prefix(1);
      // A quote escaped by the JSON encoding belongs to the task ("say \"hi\"" ends in one).
      while (!line.empty() && line.back() == '"' && !escaped_end(line)) line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

}  // namespace

std::optional<uint64_t> parse_interval(std::string_view text) {
  text = core::text::trim(text);
  uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'd': scale = 86400; break;
      case 'h': scale = 3600; break;
      case 'm': scale = 60; break;
      case 's': scale = 1; break;
      default: scale = 0;
    }
    if (scale != 0) text.remove_suffix(1);
    else scale = 1;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;  // digits only: no sign
  auto n = style::read_decimal(text);
  if (!n || *n > UINT64_MAX / scale) return std::nullopt;
  return *n * scale;
}

int list_jobs() {
  struct Entry {
    std::string id;
    std::string command;
  };
  std::vector<Entry> entries;
  std::vector<std::string> names;  // the folder's names, in the order it lists them
  DIR* d = ::opendir(jobs_dir().c_str());
  if (d) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string stem = fs::path(name).stem().string();
      if (stem.empty() || !core::text::is_valid_utf8(stem)) continue;
      names.emplace_back(name);
      entries.push_back({std::move(stem), {}});
    }
    // Opening and reading thousands of small files is the kernel's work; a few threads
    // share it so a long listing still comes back at once.
    const int dir_fd = ::dirfd(d);
    const size_t threads =
        std::min<size_t>(kReaderThreads, std::max<size_t>(1, names.size() / kFilesPerReader));
    auto read_share = [&](size_t first) {
      for (size_t i = first; i < names.size(); i += threads)
        entries[i].command = listed_command(read_all(dir_fd, names[i].c_str()));
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(read_share, t);
    read_share(0);
    for (auto& h : helpers) h.join();
    ::closedir(d);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id > b.id; });
  if (entries.empty()) {
    out("No jobs yet. `tolvane cli job \"task text\" [--every 30m]`.\n");
    return 0;
  }
  std::string text = "Jobs (" + std::to_string(entries.size()) + "):\n";
  for (const auto& e : entries) text += "  " + e.id + "  " + live::clip_to(e.command, kListedCommandColumns) + "\n";
  out(text);
  return 0;
}

int cmd_job(const std::vector<std::string>& words) {
  std::vector<std::string> task_words;
  std::optional<uint64_t> every;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "ls" || w == "list") continue;
    if (w == "--every") {
      if (i + 1 < words.size()) every = parse_interval(words[++i]);
      continue;
    }
    task_words.push_back(w);
  }
  if (task_words.empty()) return list_jobs();

  std::string task;
  for (size_t i = 0; i < task_words.size(); ++i) task += (i ? " " : "") + task_words[i];

  const fs::path dir = jobs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows as the write's own error below
  const std::string id = stores::new_id();
  const std::string schedule =
      every ? "schedule = \"every " + std::to_string(*every) + "s\"\n" : std::string("schedule = \"once\"\n");
  const std::string content = "id = \"" + id + "\"\nstatus = \"created\"\n" + schedule + "cmd = " +
                              core::json::dump_compact(core::json::Json(task)) + "\n";
  // The file is all a job is: without it nothing was recorded, and saying otherwise would
  // lose the task without a word.
  if (auto written = stores::write_text_atomically(dir / (id + ".toml"), content); !written.ok()) {
    err("tolvane: could not record the job: " + written.error().message + "\n");
    return 2;
  }
  out("job " + id + " created · " + task + "\n");
  if (every)
    out("  next run in ~" + std::to_string(*every) +
        "s (repeating). This CLI records jobs; a full scheduler is in the works.\n");
  return 0;
}

}  // namespace cli::cmd
