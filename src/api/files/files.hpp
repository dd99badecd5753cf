// The file API of the web interface: browsing, reading with encoding detection, writing,
// creating, renaming, deleting, copying and moving, opening with the desktop, live folder
// watches, the fuzzy file finder, the folder picker's browser and the git views. Paths are
// taken as the client sends them (absolute, or relative to the server's working folder).
// Failures answer {"ok": false, "error"} with 400 (`fs_bad`, the input is wrong) or 500
// (`fs_err`, the file-system operation failed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::files {

// ---- replies and texts shared by every endpoint (common.cpp)

Response fs_bad(std::string_view message);
Response fs_err(std::string_view message);
// The object {"ok": true} that every success answer begins with.
Json fs_ok();

// "<system description> (os error N)" for an errno value.
std::string os_error_text(int err);
// A failure text of the file helpers (the system's description alone) with its
// " (os error N)" added when it is one; other texts unchanged.
std::string with_os_code(const std::string& description);

// A path or a name as answer text: invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view raw);
// `base` joined with `name`: one "/" between them unless `base` is empty or ends with "/".
std::string join_name(const std::string& base, const std::string& name);
// The parent of a path the way paths compose: none for "" and "/", "" for a bare name.
std::optional<std::string> parent_of(const std::string& path);
// The final name of a path; none for "/", "" or a path ending in "..".
std::optional<std::string> final_name(const std::string& path);
// The components of a path (a leading "/" is one, repeated "/" and inner "." dropped), so
// that "a/b/" and "a//b" compare equal to "a/b".
std::vector<std::string> components(const std::string& path);
// The home folder of the user running the server; none when it cannot be told.
std::optional<std::string> home_folder();

// ---- browsing (browse.cpp)

struct DecodedText {
  std::string text;
  std::string encoding;  // "utf-8", "utf-8-bom", "utf-16le", "utf-16be", "utf-32le", "utf-32be", "binary"
  bool binary = false;
};
DecodedText fs_decode_text(std::string_view bytes);
// 32-bit units to text; units that are no Unicode scalar value become U+FFFD.
std::string fs_utf32_lossy(const std::vector<uint32_t>& units);

// The folder picker's listing: visible folders and files (no links, no hidden names), sorted.
Json list_folder_entries(const std::string& folder);

Response get_home_path(const ApiState& st, Request& req);
Response fs_list(const ApiState& st, Request& req);
Response fs_read(const ApiState& st, Request& req);
Response fs_stat(const ApiState& st, Request& req);
Response browse_directories(const ApiState& st, Request& req);

// ---- writing and creating (write.cpp)

// A file or folder name: not empty, not "." or "..", no "/", "\" or NUL.
bool fs_valid_name(std::string_view name);
// Canonical padded Base64; the fault in words when the text is not.
core::Result<std::string> decode_base64(std::string_view text);
// Puts `data` in the file at `path` (a final link followed) without ever leaving it half
// written: a new sibling with the file's permission bits renamed over it. A file with several
// hard links, or one that is no regular file, is written in place. Failure: the errno value.
std::optional<int> save_file(const std::string& path, std::string_view data);

Response fs_write(const ApiState& st, Request& req);
Response fs_create_file(const ApiState& st, Request& req);
Response create_directory(const ApiState& st, Request& req);

// ---- operations on items (ops.cpp)

// A free path for `name` in `folder` ("x (1).txt" ... "x (999).txt", then "x (<pid>).txt");
// none when all of them are taken.
std::optional<std::string> fs_unique_dest(const std::string& folder, const std::string& name);
// Copies a file (links followed) or a whole folder tree (links inside copied as the files
// they name) to `target`, where no file may stand yet; the first failure's text, or none.
std::optional<std::string> fs_copy_recursive(const std::string& source, const std::string& target);
// Starts `xdg-open` on the path without waiting for it; the failure message otherwise.
std::optional<std::string> fs_open_with_os(const std::string& path);

Response fs_rename(const ApiState& st, Request& req);
Response fs_delete(const ApiState& st, Request& req);
Response fs_paste(const ApiState& st, Request& req, std::string_view mode);
Response fs_copy(const ApiState& st, Request& req);
Response fs_move(const ApiState& st, Request& req);
Response fs_open(const ApiState& st, Request& req);

// ---- watch and finder (find.cpp)

double fuzzy_score(std::string_view query, std::string_view candidate);

struct FoundFile {
  std::string path;  // relative to the root; folders end in "/"
  std::string type;  // "file" or "directory"
  double score = 0;
};
// The best `limit` matches under `root`, best first (ties: files, then folders, each in walk
// order). `type` is "", "file" or "directory"; anything else finds nothing.
std::vector<FoundFile> find_matches(const std::string& root, const std::string& query, const std::string& type,
                                    uint64_t limit);

Response fs_watch(const ApiState& st, Request& req);
Response find_files(const ApiState& st, Request& req);

// ---- git views (git_views.cpp)

Response fs_git_log(const ApiState& st, Request& req);
Response fs_git_status(const ApiState& st, Request& req);
Response fs_git_branches(const ApiState& st, Request& req);
Response fs_git_commit_files(const ApiState& st, Request& req);
Response fs_git_restore_preview(const ApiState& st, Request& req);
Response fs_diff(const ApiState& st, Request& req);
Response fs_git_restore(const ApiState& st, Request& req);

// ---- request records (common.cpp)

// Reads the named query keys (each at most once) into the strings; the framework's 400
// refusal when a key is repeated, or when a key in `required` is missing.
std::optional<Response> read_query(const Request& req, std::initializer_list<std::pair<const char*, std::string*>> keys,
                                   std::initializer_list<const char*> required = {});

// A JSON body read onto text fields: every key of `fields` is a string when present;
// `required` ones must be present. The framework's refusal (415, 400, 422) otherwise.
struct TextField {
  const char* key;
  std::string* out;
  bool required;
};
std::optional<Response> read_text_body(const Request& req, const char* record, std::initializer_list<TextField> fields);

}  // namespace api::files
