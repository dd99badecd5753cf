// Publishing a local skill, plugin or tool-server configuration to the store: the item is
// packed into a zip in a private temporary folder and uploaded with the account's token.
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "addonstore/client.hpp"
#include "addonstore/install.hpp"
#include "addonstore/publish.hpp"
#include "api/http/json_body.hpp"
#include "api/state.hpp"
#include "auth_tolvane/auth.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "packs/archive.hpp"
#include "plugins/manifest.hpp"
#include "skills/types.hpp"

namespace addonstore {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Loads the whole file into memory. `error` is set only when false is returned, and `out` is then
// left as it was.
bool read_bytes(const fs::path& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return false;
  }
  std::ostringstream ss;
  // Inserting an empty file sets the fail bit on ss, which is deliberately not consulted: such a
  // file yields an empty string.
  ss << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path.string();
    return false;
  }
  out = std::move(ss).str();
  return true;
}

std::string zip_text(zip_t* za) {
  const char* s = zip_strerror(za);
  return s ? s : "zip error";
}

// Files a skill keeps for this machine alone: its saved configuration values (passwords
// among them) and its endpoint session state.
bool private_file(std::string_view entry) {
  // The name must match a whole path tail: "sub/config.values.json" is private,
  // "myconfig.values.json" is not.
  for (std::string_view f : {"config.values.json", "server/state.json"})
    if (entry == f || (entry.size() > f.size() && entry.ends_with(f) && entry[entry.size() - f.size() - 1] == '/'))
      return true;
  return false;
}

// Owns one libzip handle. open must succeed before anything is added, and nothing reaches the disk
// until finish; a writer destroyed earlier discards its entries, which is what lets callers simply
// return on an error.
class ZipWriter {
 public:
  ~ZipWriter() {
    if (za_) zip_discard(za_);
  }
  core::Status open(const fs::path& path) {
    int err = 0;
    // ZIP_TRUNCATE drops whatever an existing file at this path holds. On failure there is no
    // handle to ask, so the text is built from the error code.
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      return core::fail(text);
    }
    // Taken once, so all entries of an archive carry the same time.
    now_ = std::time(nullptr);
    return {};
  }
  core::Status add_dir(const std::string& name) {
    zip_int64_t idx = zip_dir_add(za_, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return core::fail(zip_text(za_));
    // The mode is the Unix directory type with permissions 755.
    return stamp(idx, 040755);
  }
  core::Status add_file(const std::string& name, std::string data) {
    // libzip reads the buffer only in zip_close, long after `data` is gone, so it needs a copy of
    // its own. It releases that copy with free, hence malloc; one byte is asked for when the file
    // is empty because malloc(0) may return null.
    void* copy = std::malloc(data.size() ? data.size() : 1);
    if (!copy) return core::fail("out of memory");
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    // The final 1 hands the copy to the source; until this call succeeds it still has to be freed
    // here.
    zip_source_t* src = zip_source_buffer(za_, copy, data.size(), 1);
    if (!src) {
      std::free(copy);
      return core::fail(zip_text(za_));
    }
    // Repairing names can make two different file names equal; with the overwrite flag the later
    // one replaces the earlier instead of failing.
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // The archive takes over the source only on success. Freeing the source frees the copied
      // data with it.
      zip_source_free(src);
      return core::fail(zip_text(za_));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      return core::fail(zip_text(za_));
    return stamp(idx, 0100644);
  }
  core::Status finish() {
    // Compression and writing happen here. After a failed close the handle is still valid, so za_
    // is cleared only on success and the destructor can discard it.
    if (zip_close(za_) != 0) return core::fail(zip_text(za_));
    za_ = nullptr;
    return {};
  }

 private:
  core::Status stamp(zip_int64_t idx, unsigned mode) {
    auto i = static_cast<zip_uint64_t>(idx);
    // Unix keeps its mode in the upper 16 bits of the external attributes, so 0100644 is shifted
    // left by 16 before it is stored.
    if (zip_file_set_mtime(za_, i, now_, 0) != 0 ||
        zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0)
      return core::fail(zip_text(za_));
    return {};
  }
  zip_t* za_ = nullptr;
  time_t now_ = 0;
};

// The walk of one item's tree. `root` is the item's real folder: links that lead out of it
// are left out, and a folder already on the way down is not entered again.
struct Walk {
  ZipWriter& zip;
  fs::path root;
  // Real paths of the folders between the root and the current one, not of all folders seen: two
  // sibling links to one folder are both packed, while a link to a parent is skipped.
  std::set<fs::path> open_folders;

  core::Status add(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return core::fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Entries are added with the UTF-8 flag, and a file name on disk may hold arbitrary bytes.
      const std::string file = core::text::repair_utf8(it->path().filename().string());
      // Applies at every depth, to files as well as folders.
      if (file == "env") continue;
      const std::string name = prefix.empty() ? file : prefix + "/" + file;
      std::error_code e;
      // Links are resolved before the comparison with `root`, which must itself be canonical for
      // the test to mean anything.
      const fs::path real = fs::canonical(it->path(), e);
      if (e || !packs::lies_below(real, root)) continue;  // a broken link, or one that leads out
      if (it->is_directory(e)) {
        if (open_folders.count(real)) continue;  // a link back up the tree
        std::string dir = name;
        if (!dir.ends_with('/') && !dir.ends_with('\\')) dir += '/';
        if (auto s = zip.add_dir(dir); !s.ok()) return s;
        // Marked only for the time of the descent and unmarked before the status is looked at, so
        // the set is right again on both outcomes.
        open_folders.insert(real);
        auto s = add(it->path(), name);
        open_folders.erase(real);
        if (!s.ok()) return s;
        continue;
      }
      // Pipes, sockets and devices are passed over too; opening a pipe for reading could block the
      // request.
      if (private_file(name) || !fs::is_regular_file(real, e)) continue;
      std::string data, error;
      // One unreadable file fails the whole archive, so an incomplete item is not uploaded.
      if (!read_bytes(it->path(), data, error)) return core::fail(error);
      if (auto s = zip.add_file(name, std::move(data)); !s.ok()) return s;
    }
    return {};
  }
};

api::Response not_found(const std::string& name, const std::string& kind) {
  const std::string expected = kind == "mcp" ? name + ".toml" : kind == "plugin" ? ".claude-plugin/plugin.json" : "SKILL.md";
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "'" + name + "' not found locally as a " + kind + " (expected " + expected + ")";
  return api::Response::json(404, j);
}

api::Response failure(int status, const std::string& error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  return api::Response::json(status, j);
}

}  // namespace

// `name` is joined into the path unchecked, so callers must first make sure it is a plain name, as
// store_publish does.
std::optional<fs::path> resolve_local_dir(const fs::path& data_dir, const std::string& name, const std::string& kind) {
  std::error_code ec;
  if (kind == "mcp") {
    fs::path p = data_dir / "config" / "ai" / "mcp" / (name + ".toml");
    if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
  }
  if (kind == "plugin") {
    fs::path p = data_dir / "config" / "plugins" / name;
    if (fs::is_directory(p, ec) && plugins::find_plugin_manifest(p)) return p;
    return std::nullopt;
  }
  // Any other kind is looked up among the skills, not only "skill" itself.
  fs::path p = data_dir / "config" / "ai" / "skills" / name;
  if (fs::is_regular_file(p / "SKILL.md", ec)) return p;
  return std::nullopt;
}

core::Status zip_skill_dir(const fs::path& folder, const fs::path& archive) {
  ZipWriter zip;
  if (auto s = zip.open(archive); !s.ok()) return s;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return core::fail(ec.message());
  // The root starts out as an open folder, so a link inside the item that points back to it is not
  // followed.
  Walk walk{zip, root, {root}};
  if (auto s = walk.add(folder, ""); !s.ok()) return s;
  return zip.finish();
}

core::Status zip_single_file(const fs::path& file, const fs::path& archive) {
  ZipWriter zip;
  if (auto s = zip.open(archive); !s.ok()) return s;
  std::string data, error;
  if (!read_bytes(file, data, error)) return core::fail(error);
  if (auto s = zip.add_file(file.filename().string(), std::move(data)); !s.ok()) return s;
  return zip.finish();
}

// A missing, unreadable or malformed manifest gives two empty strings and does not stop the
// publishing.
std::pair<std::string, std::string> plugin_meta(const fs::path& folder) {
  auto manifest = plugins::find_plugin_manifest(folder);
  if (!manifest) return {};
  std::string text, error;
  Json j = Json::object();
  if (read_bytes(*manifest, text, error))
    if (auto parsed = core::json::parse(text); parsed.ok() && parsed->is_object()) j = std::move(*parsed);
  auto str = [&](const char* key) {
    const Json* v = core::json::get(j, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  return {str("description"), str("version")};
}

api::Response upload_to_store(const std::string& token, const std::string& name, const std::string& kind,
                              const std::string& description, const std::string& version, std::string archive,
                              std::chrono::milliseconds timeout, bool raw_object) {
  // The base address is settled before the form is built, so a failure here sends nothing.
  auto base = store_base();
  if (!base.ok()) return store_unreachable(base.error().message);
  auto form = net::multipart_body({
      {"name", std::nullopt, std::nullopt, name},
      {"type", std::nullopt, std::nullopt, kind},
      {"description", std::nullopt, std::nullopt, description},
      {"version", std::nullopt, std::nullopt, version},
      {"archive", name + ".zip", "application/zip", std::move(archive)},
  });
  net::Request req;
  req.method = "POST";
  req.url = *base + "/";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // This value carries the boundary that separates the parts, so it has to come from the same form
  // as the body.
  req.headers.emplace_back("Content-Type", form.content_type);
  req.body = std::move(form.body);
  req.send_body = true;
  auto sent = StoreClient(timeout).send(std::move(req));
  if (auto* why = std::get_if<std::string>(&sent)) return store_unreachable(*why);
  auto& reply = std::get<StoreReply>(sent);
  if (reply.too_large) return store_failure(kTooLargeAnswer);
  if (reply.status < 200 || reply.status > 299) return store_error(reply.status, reply.body);
  Json out = Json::object();
  out["ok"] = true;
  // A successful upload stays a success when the reply is not JSON: the text done becomes "done",
  // or {"raw": "done"} with raw_object.
  auto parsed = core::json::parse(reply.body);
  if (parsed.ok()) out["result"] = std::move(*parsed);
  else if (raw_object) out["result"] = Json{{"raw", reply.body}};
  else out["result"] = reply.body;
  return api::Response::json(200, out);
}

api::Response not_signed_in() {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = "not_logged_in";
  j["login_required"] = true;
  return api::Response::json(401, j);
}

// Checks run from cheap to costly: body shape, account token, names, local lookup, and only then
// packing and upload. A malformed body is therefore answered before a missing sign-in.
api::Response store_publish(const api::ApiState& st, api::Request& req) {
  Json body;
  if (auto bad = api::read_json_body(req, body)) return *bad;
  const Json* name_v = body.is_object() ? core::json::get(body, "name") : nullptr;
  if (!name_v) return api::unfit_body("missing field `name`");
  if (!name_v->is_string()) return api::unfit_body("name: invalid type: expected a string");
  const Json* type_v = core::json::get(body, "type");
  // A null type counts as absent, and like an empty one it later becomes "skill".
  if (type_v && !type_v->is_null() && !type_v->is_string()) return api::unfit_body("type: invalid type: expected a string");
  const std::string name = name_v->get<std::string>();
  const std::string given = type_v && type_v->is_string() ? type_v->get<std::string>() : "";

  const fs::path data_dir = st.app->data_dir();
  auto auth = auth_tolvane::load_auth(data_dir);
  if (auth.api_token.empty()) return not_signed_in();
  const std::string kind = given.empty() ? "skill" : given;
  // Both values end up in file paths, the type through the archive's name below, so separators
  // must be ruled out before either is used. A bad name gets the same 404 as an item that does not
  // exist.
  if (!packs::is_plain_name(name) || (!given.empty() && !packs::is_plain_name(given))) return not_found(name, kind);
  auto item = resolve_local_dir(data_dir, name, kind);
  if (!item) return not_found(name, kind);

  // A private folder (mode 0700) of this request: nobody else can plant a link at the
  // archive's name or read the archive, and it goes with the request whatever the outcome.
  auto tmp = core::TempDir::create("tolvane-store-");
  if (!tmp.ok()) return failure(500, "zip failed: " + tmp.error().message);
  const fs::path archive = tmp->path() / (kind + "-" + name + ".zip");
  // For "mcp" the lookup returned a file, for the other kinds a folder.
  core::Status zipped = kind == "mcp" ? zip_single_file(*item, archive) : zip_skill_dir(*item, archive);
  if (!zipped.ok()) return failure(500, "zip failed: " + zipped.error().message);

  // Both stay empty for kinds other than skill and plugin, and for a skill that does not parse.
  std::string description, version;
  if (kind == "skill") {
    if (auto skill = skills::types::parse_skill(*item)) {
      description = skill->description;
      version = skill->version;
    }
  } else if (kind == "plugin") {
    std::tie(description, version) = plugin_meta(*item);
  }
  std::string bytes, error;
  if (!read_bytes(archive, bytes, error)) return failure(500, "read zip failed: " + error);
  return upload_to_store(auth.api_token, name, kind, description, version, std::move(bytes));
}

}  // namespace addonstore
