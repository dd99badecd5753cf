// The plugin installer: finds the one plugin in a folder, archive or download and copies it
// into the plugins folder.
#include <fstream>
#include <iostream>

#include "core/unicode.hpp"
#include "net/http.hpp"
#include "plugins/alias.hpp"
#include "plugins/folders.hpp"
#include "plugins/helpers.hpp"
#include "plugins/manager.hpp"
#include "plugins/manifest.hpp"

namespace plugins::manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoManifest = "no .claude-plugin/plugin.json found in the source";

bool has_direct_manifest(const fs::path& root) {
  std::error_code ec;
  for (const char* d : {".claude-plugin", ".vazav-plugin", ".codex-plugin"})
    if (fs::is_regular_file(root / d / "plugin.json", ec)) return true;
  return false;
}

// The folder holding the plugin: the root itself, or its one sub-folder with a manifest.
core::Result<fs::path> plugin_folder(const fs::path& root) {
  // A manifest in the root wins without a look at the sub-folders. Otherwise one level below is
  // searched, which covers archives that wrap the plugin in a folder; a downloaded archive lying
  // beside it is a file and is skipped.
  if (has_direct_manifest(root)) return root;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return core::fail(std::string(kNoManifest));
  std::optional<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (!it->is_directory(e) || !find_plugin_manifest(it->path())) continue;
    if (found) return core::fail("source contains multiple plugins — install them one at a time");
    found = it->path();
  }
  if (!found) return core::fail(std::string(kNoManifest));
  return *found;
}

// Removes the staging folder on every ending once it was created.
struct Staging {
  fs::path path;
  bool created = false;
  ~Staging() { remove_now(); }
  void remove_now() {
    if (!created) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    created = false;
  }
  core::Status create() {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return core::fail(ec.message());
    // Set only after success, so the destructor touches nothing when create() failed or was not
    // called, as with a folder source.
    created = true;
    return {};
  }
};

}  // namespace

// Reduces the three kinds of source to one root folder, then runs the same checks for each. The
// manifest, name and alias checks come before the first change to the plugins folder, so a source
// they refuse leaves an installed plugin of that name running.
core::Result<std::string> PluginManager::install(std::string_view source_text) {
  const std::string source(core::text::trim(source_text));
  if (source.empty()) return core::fail("source is required (URL, archive path or plugin folder)");
  Staging staging{data_dir_ / "tmp" / ("plugin-install-" + gen_token())};
  // Failures before the manifest search leave what was staged, for a look at what came.
  auto keep_staging = [&] { staging.created = false; };

  fs::path root;
  std::error_code ec;
  if (source.starts_with("http://") || source.starts_with("https://")) {
    if (auto s = staging.create(); !s.ok()) return core::fail(s.error().message);
    // The name is what follows the last slash, up to a question mark: an address ending in
    // /a/p.zip?v=2 gives p.zip. One ending in a slash falls back to plugin.zip, and so do "." and
    // "..", which would name folders.
    std::string file = source.substr(source.rfind('/') + 1);
    file = file.substr(0, file.find('?'));
    if (file.empty() || file == "." || file == "..") file = "plugin.zip";
    net::Request req;
    req.method = "GET";
    req.url = source;
    auto got = net::perform(req);
    if (!got.ok()) {
      keep_staging();
      return core::fail("download failed: " + got.error().message());
    }
    if (got.value().status < 200 || got.value().status > 299) {
      keep_staging();
      return core::fail("download failed: http " + std::to_string(got.value().status));
    }
    const fs::path archive = staging.path / file;
    {
      // The inner scope closes the file, and so flushes it, before extract_archive reads it.
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      out << got.value().body;
      if (!out) {
        keep_staging();
        return core::fail("cannot write " + archive.string());
      }
    }
    if (auto s = extract_archive(archive, staging.path); !s.ok()) {
      keep_staging();
      return core::fail(s.error().message);
    }
    root = staging.path;
  } else if (fs::is_directory(source, ec)) {
    root = source;
  } else if (fs::is_regular_file(source, ec)) {
    if (auto s = staging.create(); !s.ok()) return core::fail(s.error().message);
    if (auto s = extract_archive(source, staging.path); !s.ok()) {
      keep_staging();
      return core::fail(s.error().message);
    }
    root = staging.path;
  } else {
    return core::fail("'" + source + "' is not a folder, archive, or URL");
  }

  auto folder = plugin_folder(root);
  if (!folder.ok()) return core::fail(folder.error().message);
  auto manifest_path = find_plugin_manifest(*folder);
  if (!manifest_path) return core::fail(std::string(kNoManifest));
  auto manifest = read_plugin_manifest(*manifest_path);
  if (!manifest) return core::fail("invalid plugin.json (missing name)");
  const std::string name = manifest->name;
  // The name becomes a path below that is deleted and rewritten, so this check must stay ahead of
  // target.
  if (!is_safe_name(name)) return core::fail("unsafe plugin name '" + name + "'");

  const std::string alias = normalize_alias(manifest->api_alias);
  if (!alias.empty()) {
    for (const auto& other : list()) {
      // A reinstalled plugin does not clash with its own alias. For a contested alias the install
      // is refused, while reload() would only drop the alias.
      if (other->manifest.name == name) continue;
      if (aliases_conflict(other->manifest.api_alias, alias))
        return core::fail("plugin '" + other->manifest.name + "' already owns the API alias '" + alias +
                          "' — every addon needs a unique tolvane.apiAlias in its .claude-plugin/plugin.json");
    }
  }

  const fs::path target = plugins_dir_ / name;
  // symlink_status does not follow links, so a dangling link counts as present too, and remove_all
  // deletes the link instead of what it points to.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Ends the old service before its folder goes; for a folder without a registered entry this
    // does nothing.
    stop(name);
    fs::remove_all(target, ec);
    if (ec) return core::fail("failed to replace existing plugin: " + ec.message());
  }
  if (auto s = copy_plugin_dir(*folder, target); !s.ok()) return core::fail(s.error().message);
  staging.remove_now();
  // The new entry takes over the state of an earlier entry of this name, its enabled and
  // setup_done flags included.
  reload();
  std::cout << "[plugins] installed '" << name << "' from " << source << std::endl;
  return name;
}

}  // namespace plugins::manager
