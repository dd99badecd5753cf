/*
 * Keeps a command's raw output on disk and returns a bracketed hint that tells the reader where it
 * is. Both hint builders call force_tee_path, which checks the environment switch and the config,
 * picks the directory and passes the text to write_tee_file. That step names, truncates and writes
 * the file, then prunes old logs. An empty optional at any step ends the chain, so a failed save
 * gives no hint instead of an error.
 */
#include "zaz/tee.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unicode.hpp"

namespace zaz::tee {

namespace fs = std::filesystem;
namespace txt = ::core::text;

namespace {

// The tee directory is made 0700. Its parent is created when missing, and only a parent
// this call created is made 0700: an existing one (the home directory, /tmp, a project)
// keeps its mode.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    bool existed = fs::exists(parent, ec);
    // create_directories returns true only when it made the directory itself, so a parent that
    // another process creates after the exists check also keeps its mode.
    if (!existed && fs::create_directories(parent, ec) && !ec) ::chmod(parent.c_str(), 0700);
  }
  // A failure on the parent is dropped here; the next two lines alone decide the result.
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

// The tilde is not in the set, because the ~/ written by display_shell_path must stay unquoted for
// the shell to expand it.
bool needs_quoting(char32_t cp) {
  if (txt::is_white_space(cp)) return true;
  switch (cp) {
    case '!': case '"': case '#': case '$': case '&': case '\'': case '(': case ')': case '*': case ';':
    case '<': case '>': case '?': case '[': case '\\': case ']': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Works by code point, so a multibyte character becomes a single underscore: "é/x" gives "__x".
// The result is pure ASCII without dots or slashes, so the cut at 40 cannot split a character and
// the label cannot add a path component.
std::string sanitize_slug(std::string_view label) {
  std::string out;
  size_t i = 0;
  while (i < label.size()) {
    size_t j = i;
    char32_t cp = txt::next_code_point(label, j);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_';
    out += keep ? static_cast<char>(cp) : '_';
    i = j;
  }
  if (out.size() > 40) out.resize(40);
  return out;
}

// Covers the characters that stay special inside double quotes: a$b becomes a\$b. The caller adds
// the surrounding quotes.
std::string escape_double_quoted_path(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string display_shell_path(const fs::path& path) {
  std::string text;
  bool below_home = false;
  if (auto home = conf::home_dir()) {
    // Component by component, ignoring a trailing separator of the home directory.
    std::vector<fs::path> hc, pc;
    for (const auto& c : *home)
      if (!c.empty()) hc.push_back(c);
    for (const auto& c : path)
      if (!c.empty()) pc.push_back(c);
    // The size test keeps std::equal from running past the end of pc. Comparing whole components
    // keeps /home/u2 from counting as below /home/u.
    if (pc.size() >= hc.size() && std::equal(hc.begin(), hc.end(), pc.begin())) {
      below_home = true;
      text = "~/";
      for (size_t k = hc.size(); k < pc.size(); ++k) {
        if (k > hc.size()) text += "/";
        text += pc[k].string();
      }
    }
  }
  if (!below_home) text = path.string();
  text = txt::repair_utf8(text);
  bool quote = false;
  size_t i = 0;
  while (i < text.size() && !quote) quote = needs_quoting(txt::next_code_point(text, i));
  if (!quote) return text;
  // The first two characters are the ~/ that $HOME/ replaces; $HOME stays outside the escaping so
  // that the shell still expands it.
  if (below_home) return "\"$HOME/" + escape_double_quoted_path(std::string_view(text).substr(2)) + "\"";
  return "\"" + escape_double_quoted_path(text) + "\"";
}

void cleanup_old_files(const fs::path& dir, uint64_t max_files) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".log") names.push_back(it->path().filename().string());
  }
  // Also keeps the unsigned subtraction below from wrapping.
  if (names.size() <= max_files) return;
  // Names start with the time in seconds, so name order puts older files first. With 12 logs and a
  // limit of 10, the first two go.
  std::stable_sort(names.begin(), names.end());
  for (size_t k = 0; k < names.size() - max_files; ++k) fs::remove(dir / names[k], ec);
}

std::optional<fs::path> write_tee_file(std::string_view raw, std::string_view label, const fs::path& dir,
                                       uint64_t max_file_size, uint64_t max_files) {
  if (!make_private_dir(dir)) return std::nullopt;
  std::string slug = sanitize_slug(label);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::nullopt;
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();

  std::string content;
  if (raw.size() <= max_file_size) {
    content.assign(raw);
  } else {
    // Steps over whole characters, so the cut never splits one but may pass the limit by a few
    // bytes: with a limit of 5, "abcdéf" keeps "abcdé", which is 6 bytes.
    size_t i = 0;
    while (i < raw.size() && i < max_file_size) txt::next_code_point(raw, i);
    content.assign(raw.substr(0, i));
    content += "\n\n--- truncated at " + std::to_string(max_file_size) + " bytes ---";
  }

  // A new file every time: a second write with the same label in the same second takes the
  // next free name instead of overwriting the first one.
  fs::path path;
  int fd = -1;
  for (int n = 1; n < 10000 && fd < 0; ++n) {
    std::string name = std::to_string(secs) + "_" + slug + (n == 1 ? "" : "_" + std::to_string(n)) + ".log";
    path = dir / name;
    // O_EXCL makes a taken name fail with EEXIST, which moves the loop from 1000_git.log to
    // 1000_git_2.log. Any other error would repeat for each name, so it ends the attempt.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return std::nullopt;
  }
  if (fd < 0) return std::nullopt;
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may take only part of the data, so the loop resumes at the first unwritten byte. A
  // return of 0 counts as failure, or the loop might never end.
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<size_t>(w);
  }
  cleanup_old_files(dir, max_files);
  ::close(fd);
  return path;
}

// The environment variable wins over the configured directory, which wins over the per-user data
// directory. A variable that is not valid UTF-8 is passed over.
std::optional<fs::path> get_tee_dir(const conf::TeeConfig& config) {
  const char* v = std::getenv("ZAZ_TEE_DIR");
  if (v && txt::is_valid_utf8(v)) return fs::path(v);
  if (config.directory) return *config.directory;
  if (auto d = conf::data_local_dir()) return *d / "zaz" / "tee";
  return std::nullopt;
}

std::optional<fs::path> force_tee_path(std::string_view raw, std::string_view label) {
  const char* v = std::getenv("ZAZ_TEE");
  if (v && std::string_view(v) == "0") return std::nullopt;
  if (raw.empty()) return std::nullopt;
  auto config = conf::Config::load();
  // A config that fails to load counts as tee being disabled.
  if (!config.ok() || !config->tee.enabled) return std::nullopt;
  auto dir = get_tee_dir(config->tee);
  if (!dir) return std::nullopt;
  if (!make_private_dir(*dir)) return std::nullopt;
  return write_tee_file(raw, label, *dir, config->tee.max_file_size, config->tee.max_files);
}

std::optional<std::string> force_tee_hint(std::string_view raw, std::string_view label) {
  auto path = force_tee_path(raw, label);
  if (!path) return std::nullopt;
  return "[full output: " + display_shell_path(*path) + "]";
}

// tail counts lines from 1, so a start_line of 41 skips the first 40 lines of the saved file.
std::optional<std::string> force_tee_tail_hint(std::string_view raw, std::string_view label, size_t start_line) {
  auto path = force_tee_path(raw, label);
  if (!path) return std::nullopt;
  return "[see remaining: tail -n +" + std::to_string(start_line) + " " + display_shell_path(*path) + "]";
}

}  // namespace zaz::tee
