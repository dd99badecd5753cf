/*
 * Carries out the file nodes of a workflow. exec_file_op turns the node's path setting into one
 * target, then picks a helper by the node's kind. The helpers at the bottom use the POSIX calls
 * and hand back a result or the system's error text; the ones above them turn that into a
 * sentence. Success and failure both leave exec_file_op as plain text, so a caller cannot tell
 * them apart by type. No state is kept between calls.
 */
#include <pwd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "workflows/engine/runtime/node_actions.hpp"

namespace workflows::engine {

namespace fs = std::filesystem;

namespace {

// A missing setting and one that is not text both read as empty, so callers need only one test for
// emptiness, made after the placeholders are filled in.
std::string setting_text(const Node& node, std::string_view key, const ContextBag& context) {
  const Json* v = node.setting(key);
  return v && v->is_string() ? context.substitute(v->get<std::string>()) : std::string();
}

// The ".." steps of a path.
size_t parent_steps(std::string_view path) {
  // Counts whole segments only: "a/../b/.." gives 2, while "..x" gives 0. The loop runs while at
  // equals the size too, so the segment after the last slash is looked at; at then becomes size +
  // 1 and ends the loop.
  size_t n = 0, at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") ++n;
    at = end + 1;
  }
  return n;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// An empty HOME counts as unset. The user database comes next, and the current folder is the last
// resort, so the result is never a null pointer turned into a string.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Relative paths start here: the workspace's own folder if it has one, otherwise the user's home.
std::string root_folder(app_state::AppState& app, const std::string& workspace) {
  auto ws = app.workspaces.with([&](auto& s) { return s.get_workspace(workspace); });
  if (ws && !ws->path.empty()) return ws->path;
  return core::text::repair_utf8(home_folder());
}

// The whole file, or the error text (a folder fails on its read, as the system reports it).
core::Result<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(os_error(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the call before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the code is saved before the descriptor is released.
      const int err = errno;
      ::close(fd);
      return core::fail(os_error(err));
    }
    // A read of zero bytes marks the end of the file.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The check waits for the whole text, because a character of several bytes may be split between
  // two reads of the buffer.
  if (!core::text::is_valid_utf8(text)) return core::fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Creates the file if needed, then either adds at its end or empties it first. Empty text skips
// the loop, but the open has already done its part: an append leaves the content alone, a plain
// write leaves an empty file.
core::Status write_bytes(const std::string& path, const std::string& text, bool append) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return core::fail(os_error(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so done marks where the next call goes on.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::fail(os_error(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

// The error is dropped on purpose here: if the folder could not be made, the open in write_bytes
// fails and reports the reason.
void make_parent(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

// Accepts an integer of zero or more, stored as signed or unsigned. A negative number, a fraction,
// text or a missing setting gives 2000.
uint64_t read_limit(const Node& node) {
  const Json* v = node.setting("limit");
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v && v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 2000;
}

std::string read_op(const std::string& target, const Node& node) {
  auto text = read_text(target);
  if (!text.ok()) return "act.file.read " + target + ": " + text.error().message;
  const uint64_t limit = read_limit(node);
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // Splits into views on the text, which must therefore outlive them. "a\r\nb\n" gives "a" and
  // "b": the carriage return goes with its newline, and a final newline adds no empty line.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A text within the limit goes back unchanged, line ends included. Only a shortened one is
  // joined again with plain newlines: "a\nb\nc" with limit 2 gives "a\nb (truncated to first 2
  // lines)".
  if (lines.size() <= limit) return *text;
  std::string out;
  for (uint64_t i = 0; i < limit; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out + " (truncated to first " + std::to_string(limit) + " lines)";
}

std::string list_op(const std::string& target) {
  std::error_code ec;
  // Follows symbolic links, so a link to a folder is listed like the folder and a link to a file
  // is reported as a file.
  const auto status = fs::status(target, ec);
  if (ec || !fs::exists(status)) return "path not found: " + target;
  if (fs::is_regular_file(status)) return "file: " + target;
  fs::directory_iterator it(target, ec);
  if (ec) return "cannot read directory: " + target;
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure midway ends the listing, and the names gathered so far are still returned.
    if (ec) break;
    std::string name = core::text::repair_utf8(it->path().filename().string());
    std::error_code type_ec;
    // Looks at the entry itself, not at what it links to, so a link to a folder gets no slash.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) name += "/";
    names.push_back(std::move(name));
  }
  if (names.empty()) return "(empty directory)";
  // The system gives entries in no fixed order. The slash is already part of the name and counts
  // in the sort: "a-b" comes before "a/".
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "\n" : "") + names[i];
  return out;
}

// Both loops of search_op test this cap, so the walk stops as soon as enough files are found.
constexpr size_t kSearchCap = 20;

// Walks the tree with its own stack instead of recursion and compares names without regard to
// case. Only the last part of a path is compared, and folders are entered but never reported
// themselves.
std::string search_op(const std::string& target, const std::string& query) {
  const std::string needle = core::text::to_lower(query);
  std::vector<std::string> stack{target}, found;
  while (!stack.empty() && found.size() < kSearchCap) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened is skipped. This holds for the starting folder too, so a
    // missing one ends as "no matches".
    if (ec) continue;
    for (fs::directory_iterator end; it != end && found.size() < kSearchCap; it.increment(ec)) {
      if (ec) break;
      const std::string name = core::text::repair_utf8(it->path().filename().string());
      // Built from the name as the system gave it, since a repaired name might not open; the
      // repair is applied only to the path that is reported.
      const std::string path = (fs::path(folder) / it->path().filename()).string();
      std::error_code type_ec;
      // Links to folders are not entered, which keeps a link to a parent from sending the walk
      // round in circles. Such a link is matched by name like a file.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        stack.push_back(path);
        continue;
      }
      if (core::text::to_lower(name).find(needle) != std::string::npos) found.push_back(core::text::repair_utf8(path));
    }
  }
  if (found.empty()) return "no matches for '" + query + "' under " + target;
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) out += (i ? "\n" : "") + found[i];
  return out;
}

}  // namespace

std::string exec_file_op(app_state::AppState& app, const std::string& workspace, const Node& node,
                         const ContextBag& context) {
  const std::string path = setting_text(node, "path", context);
  // A value put in by a placeholder (a message's text, a trigger's data) may name a file
  // but never climb out of the folder the workflow's author wrote: ".." steps come only from
  // the setting as written.
  if (const Json* raw = node.setting("path"); raw && raw->is_string() && parent_steps(path) > parent_steps(raw->get<std::string>()))
    return node.kind + ": a placeholder in the path may not add \"..\" steps (" + path + ")";
  const std::string target =
      fs::path(path).is_absolute() ? path : core::text::repair_utf8((fs::path(root_folder(app, workspace)) / path).string());
  const std::string& kind = node.kind;
  // "act.file.list" gives "list". A kind without a dot stays whole, because npos + 1 wraps to 0.
  const std::string op = kind.substr(kind.rfind('.') + 1);
  // An empty path is allowed for list and search, where the target is then the root folder itself.
  if (path.empty() && op != "search" && op != "list") return kind + ": path is required";
  if (kind == "act.file.read") return read_op(target, node);
  if (kind == "act.file.write" || kind == "act.file.append") {
    const bool append = kind == "act.file.append";
    const std::string content = setting_text(node, "content", context);
    make_parent(target);
    if (auto w = write_bytes(target, content, append); !w.ok()) return kind + " " + target + ": " + w.error().message;
    // The size is in bytes, not characters. Success messages show the path as set, while system
    // errors show the resolved target.
    return std::string(append ? "appended " : "wrote ") + std::to_string(content.size()) + " bytes to " + path;
  }
  if (kind == "act.file.edit") {
    const std::string old_string = setting_text(node, "old_string", context);
    // An empty search text would match at position 0 and put the new text at the front of the
    // file.
    if (old_string.empty()) return "act.file.edit: old_string is required";
    // May be empty: a missing new_string makes the edit remove the old text.
    const std::string new_string = setting_text(node, "new_string", context);
    auto text = read_text(target);
    if (!text.ok()) return "act.file.edit " + target + ": " + text.error().message;
    // Only the first occurrence is replaced, even if the text appears again.
    const size_t at = text->find(old_string);
    if (at == std::string::npos) return "act.file.edit: old_string not found in " + path;
    text->replace(at, old_string.size(), new_string);
    if (auto w = write_bytes(target, *text, false); !w.ok()) return "act.file.edit " + target + ": " + w.error().message;
    return "edited " + path;
  }
  if (kind == "act.file.delete") {
    // unlink removes a symbolic link itself, not the file it points to.
    if (::unlink(target.c_str()) != 0) return "act.file.delete " + target + ": " + os_error(errno);
    return "deleted " + path;
  }
  if (kind == "act.file.list") return list_op(target);
  if (kind == "act.file.search") {
    const std::string query = setting_text(node, "query", context);
    if (query.empty()) return "act.file.search: query is required";
    return search_op(target, query);
  }
  return "unknown file operation '" + kind + "'";
}

}  // namespace workflows::engine
