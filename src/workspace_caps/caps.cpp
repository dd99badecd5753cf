/*
 * Describes a workspace as a channel and carries out file operations on its folder. call_interface
 * looks the workspace up, turns the `path` argument into a full path, then picks the branch for
 * the interface name; the branches share small helpers that read, write, list or search. Failures
 * come back as result values carrying the message text. Interfaces adapts the same function to the
 * seam the channel tools use, and registration wraps it as a service. Nothing is cached here, so
 * each call looks at the store and the disk afresh.
 */
#include "workspace_caps/caps.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "tools/channel_seams.hpp"
#include "tools/file_io.hpp"
#include "tools/files.hpp"

namespace workspace_caps {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSearchCap = 50;

// Returns the record by value, so callers can go on using it after the `with` callback has ended.
std::optional<stores::workspaces::Workspace> find_workspace(app_state::AppState& app, const std::string& id) {
  return app.workspaces.with([&](const auto& ws) { return ws.get_workspace(id); });
}

Json arg(std::string name, std::string title, std::string description, bool required) {
  return Json{{"name", std::move(name)}, {"title", std::move(title)}, {"type", "string"},
              {"description", std::move(description)}, {"required", required}};
}

Json iface(std::string name, std::string title, std::string description, Json args) {
  return Json{{"name", std::move(name)}, {"title", std::move(title)}, {"description", std::move(description)},
              {"args", std::move(args)}};
}

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string, so callers cannot tell them apart from an empty argument.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "a.txt" in "/w" or "/w/" becomes "/w/a.txt". An empty path in "/w" gives "/w/", the folder
// itself, which is how listing and searching default to the workspace root.
std::string resolve(const std::string& folder, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return folder.ends_with('/') ? folder + path : folder + "/" + path;
}

// The whole file as UTF-8 text under the file tools' bound.
core::Result<std::string> read_text(const std::string& op, const std::string& resolved) {
  auto r = tools::file_io::read_bounded(resolved, tools::files::kWholeFileLimit);
  if (!r) {
    // The size is spelled out in the message, so it must change together with kWholeFileLimit.
    if (r.error().kind == tools::file_io::kTooLarge) return core::fail(op + " " + resolved + ": file larger than 64 MiB");
    return core::fail(op + " " + resolved + ": " + r.error().message);
  }
  if (!core::text::is_valid_utf8(*r)) return core::fail(op + " " + resolved + ": stream did not contain valid UTF-8");
  return std::move(*r);
}

core::Status write_whole(const std::string& resolved, const std::string& content) {
  std::FILE* f = std::fopen(resolved.c_str(), "wb");
  if (!f) return core::fail(os_error(errno));
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  // fclose comes first in the condition so the file is closed after a short write too. Its own
  // failure counts, because buffered bytes may reach the disk only at that point.
  if (std::fclose(f) != 0 || !ok) return core::fail(os_error(ok ? errno : err));
  return {};
}

// stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
// examined does not.
bool is_dir_following(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Result<std::string> list_folder(const std::string& resolved) {
  if (!is_dir_following(resolved)) return core::fail("not a folder: " + resolved);
  DIR* d = ::opendir(resolved.c_str());
  if (!d) return core::fail("list_folder " + resolved + ": " + os_error(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string name = core::text::repair_utf8(n);
    unsigned char t = e->d_type;
    // Some file systems do not report the entry type, so it is looked up. lstat does not follow
    // links, which matches d_type: a link to a folder gets no slash either way. The lookup needs
    // the raw name, since a repaired one may not exist on disk.
    if (t == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat((fs::path(resolved) / std::string(n)).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) t = DT_DIR;
    }
    if (t == DT_DIR) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  if (names.empty()) return std::string("(empty)");
  // readdir promises no order. The slash is already part of the name and takes part in the
  // byte-wise comparison, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "\n") + n;
  return out;
}

}  // namespace

Json capabilities(app_state::AppState& app, const std::string& workspace_id) {
  auto ws = find_workspace(app, workspace_id);
  Json out;
  out["id"] = "workspace:" + workspace_id;
  out["title"] = ws ? ws->name : workspace_id;
  out["workspace"] = workspace_id;
  out["path"] = ws ? ws->path : std::string();
  out["kind"] = "workspace";
  const Json path_arg = arg("path", "Path", "File path relative to the workspace.", true);
  Json inputs = Json::array({
      Json{{"id", "interval"}, {"title", "Interval trigger"}, {"description", "Fires on a fixed interval (seconds)."}},
      Json{{"id", "new_file"},
           {"title", "New file in folder"},
           {"description", "Fires when a new file appears in a folder."}},
      Json{{"id", "file_update"},
           {"title", "Specific file updated"},
           {"description", "Fires when a specific file changes."}},
  });
  // The interface names here must match the strings compared in call_interface, and the argument
  // names the keys it reads with text_arg.
  Json interfaces = Json::array({
      iface("read_file", "Read file", "Read a file from the workspace.", Json::array({path_arg})),
      iface("list_folder", "List folder", "List the contents of a workspace folder.",
            Json::array({arg("path", "Path", "Folder path (defaults to workspace root).", false)})),
      iface("search_folder", "Search folder", "Find files by name inside the workspace.",
            Json::array({arg("query", "Query", "Filename fragment to match.", true)})),
      iface("write_file", "Write file", "Create/overwrite a file in the workspace.",
            Json::array({path_arg, arg("content", "Content", "Text to write.", true)})),
      iface("update_file", "Update file", "Edit an existing file in the workspace.",
            Json::array({path_arg, arg("old_string", "Old string", "Text to replace.", true),
                         arg("new_string", "New string", "Replacement text.", true)})),
      iface("delete_file", "Delete file", "Remove a file from the workspace.", Json::array({path_arg})),
  });
  out["capabilities"] = Json{{"inputs", std::move(inputs)}, {"interfaces", std::move(interfaces)},
                             {"outputs", Json::array()}};
  return out;
}

// `query` must already be lower-case, since only the entry names are lowered here. A folder that
// cannot be opened is skipped silently, so the rest of the search still yields its matches.
void walk(const std::string& folder, const std::string& query, std::vector<std::string>& out) {
  if (out.size() >= kSearchCap) return;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // The entries are collected and the handle closed before descending, so a deep tree does not
  // hold one open directory per level.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  for (auto& [raw, type] : entries) {
    // Checked again for each entry because a recursive call may have filled the list.
    if (out.size() >= kSearchCap) return;
    const std::string path = (fs::path(folder) / raw).string();
    unsigned char t = type;
    if (t == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) t = DT_DIR;
    }
    // Linked folders are not DT_DIR, so they are matched by name like files and not entered; a
    // link cycle therefore cannot trap the recursion.
    if (t == DT_DIR) {
      walk(path, query, out);
      continue;
    }
    if (core::text::to_lower(core::text::repair_utf8(raw)).find(query) != std::string::npos)
      out.push_back(core::text::repair_utf8(path));
  }
}

core::Result<std::string> call_interface(app_state::AppState& app, const std::string& workspace_id,
                                         const std::string& interface, const Json& args) {
  auto ws = find_workspace(app, workspace_id);
  // With an empty folder, resolve would turn "a.txt" into "/a.txt", at the root of the file
  // system.
  if (!ws || ws->path.empty()) return core::fail("workspace has no path");
  const std::string path = text_arg(args, "path");
  const std::string resolved = resolve(ws->path, path);
  if (interface == "read_file") return read_text("read_file", resolved);
  if (interface == "write_file") {
    // An empty path would resolve to the workspace folder itself. Trimming serves only this test;
    // the path is used as given.
    if (core::text::trim(path).empty()) return core::fail("write_file needs a non-empty `path`");
    if (is_dir_following(resolved))
      return core::fail("write_file " + resolved +
                        " is a directory, not a file — remove it or target a file inside it");
    std::error_code ec;
    fs::create_directories(fs::path(resolved).parent_path(), ec);  // the write below reports a failure
    const std::string content = text_arg(args, "content");
    if (auto st = write_whole(resolved, content); !st.ok())
      return core::fail("write_file " + resolved + ": " + st.error().message);
    // Counts bytes, not characters: "é" in UTF-8 counts as 2.
    return "wrote " + std::to_string(content.size()) + " bytes to " + path;
  }
  if (interface == "list_folder") return list_folder(resolved);
  if (interface == "search_folder") {
    const std::string query = core::text::to_lower(text_arg(args, "query"));
    std::vector<std::string> found;
    walk(resolved, query, found);
    // Finding nothing is a success with a message, which shows the lowered query: "README" is
    // reported as 'readme'.
    if (found.empty()) return "no matches for '" + query + "'";
    std::string out;
    for (const auto& f : found) out += (out.empty() ? "" : "\n") + f;
    return out;
  }
  if (interface == "update_file") {
    auto text = read_text("update_file", resolved);
    // read_text has already put the operation and path into the message, so it is passed on
    // unchanged.
    if (!text) return std::move(text).error();
    const std::string old_s = text_arg(args, "old_string");
    // Only the first occurrence is replaced: "a" to "b" turns "a a" into "b a".
    const size_t at = text->find(old_s);
    if (at == std::string::npos) return core::fail("old_string not found in " + path);
    text->replace(at, old_s.size(), text_arg(args, "new_string"));
    if (auto st = write_whole(resolved, *text); !st.ok())
      return core::fail("update_file " + resolved + ": " + st.error().message);
    return "updated " + path;
  }
  if (interface == "delete_file") {
    // unlink removes a link itself, not its target, and on Linux it fails on a folder.
    if (::unlink(resolved.c_str()) != 0) return core::fail("delete_file " + resolved + ": " + os_error(errno));
    return "deleted " + path;
  }
  return core::fail("unknown workspace interface '" + interface + "'");
}

namespace {

class Interfaces final : public tools::WorkspaceInterfaces {
 public:
  explicit Interfaces(std::weak_ptr<app_state::AppState> app) : app_(std::move(app)) {}
  core::Result<std::string> call_interface(const std::string& workspace_id, const std::string& interface,
                                           const nlohmann::ordered_json& args) override {
    // The locked pointer keeps the application state alive until the call returns.
    auto app = app_.lock();
    if (!app) return core::fail("workspace has no path");
    // Qualified because the member of the same name hides the free function.
    return workspace_caps::call_interface(*app, workspace_id, interface, args);
  }

 private:
  // Weak because the application state holds this service; a shared pointer back would keep both
  // alive for good.
  std::weak_ptr<app_state::AppState> app_;
};

}  // namespace

app_state::Service registration(std::weak_ptr<app_state::AppState> app) {
  return app_state::Service::of<tools::WorkspaceInterfaces>(std::string(tools::seam_name::workspace_interfaces),
                                                            std::make_shared<Interfaces>(std::move(app)));
}

}  // namespace workspace_caps
