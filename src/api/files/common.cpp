/*
 * Shared ground for the file endpoints: refusals and the success object, errno texts, path
 * arithmetic, and readers that turn a query or a JSON body into strings. The path functions work
 * on the text alone and never ask the disk, so links and ".." stay unresolved. Both readers return
 * nothing when the input was accepted; a returned reply is the refusal the endpoint must send at
 * once, and by then some of the output strings may already be set.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "api/companies/companies.hpp"
#include "api/files/files.hpp"
#include "api/http/json_body.hpp"
#include "core/unicode.hpp"
#include "tools/file_io.hpp"

namespace api::files {

Response fs_bad(std::string_view message) { return refusal(400, std::string(message)); }
Response fs_err(std::string_view message) { return refusal(500, std::string(message)); }

Json fs_ok() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

std::string os_error_text(int err) {
  return tools::file_io::describe_errno(err) + " (os error " + std::to_string(err) + ")";
}

std::string with_os_code(const std::string& description) {
  // The file helpers report the system's description alone; the number is found back from it.
  static const std::map<std::string, int> by_text = [] {
    std::map<std::string, int> m;
    // emplace keeps the first entry, so when two errno values share a description the lower number
    // is the one reported.
    for (int e = 1; e < 134; ++e) m.emplace(tools::file_io::describe_errno(e), e);
    return m;
  }();
  auto it = by_text.find(description);
  return it == by_text.end() ? description : os_error_text(it->second);
}

std::string path_text(std::string_view raw) { return core::text::repair_utf8(raw); }

std::string join_name(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

std::optional<std::string> parent_of(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // "" or only slashes: the root has no parent
  // Searching from end - 1 ignores trailing slashes: "/a/b//" has end 4 and slash 2, which gives
  // "/a".
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  // Repeated slashes before the final name go too, so "a//b" gives "a"; reaching 0 means only
  // slashes stood there, hence "/".
  size_t pend = slash;
  while (pend > 0 && path[pend - 1] == '/') --pend;
  if (pend == 0) return std::string("/");
  return path.substr(0, pend);
}

std::optional<std::string> final_name(const std::string& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

// ".." is kept as a component, since removing it by text would be wrong where a link precedes it.
// "./a//b/." gives ".", "a", "b".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  if (!path.empty() && path[0] == '/') out.push_back("/");
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    // A leading "." of a relative path stays; any other "." says nothing.
    if (!part.empty() && (part != "." || (out.empty() && i == 0))) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings of `pw` live in this buffer, so the folder is copied out before it goes.
  // getpwuid_r also returns 0 when the user has no entry; only `found` tells.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<Response> read_query(const Request& req, std::initializer_list<std::pair<const char*, std::string*>> keys,
                                   std::initializer_list<const char*> required) {
  // An absent optional key leaves its string untouched, so the caller's initial value acts as the
  // default.
  for (const auto& [key, out] : keys) {
    auto [lo, hi] = req.query.equal_range(key);
    if (lo == hi) {
      for (const char* r : required)
        if (std::string_view(r) == key)
          return Response::text(400, std::string("Failed to deserialize query string: missing field `") + key + "`");
      continue;
    }
    if (std::next(lo) != hi)
      return Response::text(400, std::string("Failed to deserialize query string: duplicate field `") + key + "`");
    *out = lo->second;
  }
  return std::nullopt;
}

std::optional<Response> read_text_body(const Request& req, const char* record, std::initializer_list<TextField> fields) {
  Json body;
  if (auto refused = read_json_body(req, body)) return refused;
  core::json::RecordReader r(record);
  for (const auto& f : fields)
    r.field(f.key, *f.out, f.required ? core::json::Need::Required : core::json::Need::Optional);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  return std::nullopt;
}

}  // namespace api::files
