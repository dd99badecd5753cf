// Plugin folders as whole things: the folders of plugins that come with the program, version
// comparison, safe plugin names, copying a plugin folder and unpacking a plugin archive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace plugins {

// TOLVANE_PLUGINS_DIR when it names a folder, then the existing ones of addons, ../addons,
// ../../addons (from the working folder) and of X/../../../addons, X/../../addons,
// X/../addons (X the executable's folder), made canonical, each once.
std::vector<std::filesystem::path> bundled_plugin_dirs();

// `a` is newer than `b`: the dot-separated pieces that read as unsigned decimal integers
// compared in order, a longer list newer when the other is its prefix.
bool version_gt(std::string_view a, std::string_view b);

// 1 to 63 bytes, each an ASCII letter or digit, "-" or "_".
bool is_safe_name(std::string_view name);

// Copies the folder's entries into `to` (which exists) at every depth, following links,
// overwriting files of the same name, and leaving out env, setup.log, service.log,
// __pycache__ and node_modules. Stops at the first failure with the system's text.
core::Status copy_recursive(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates `to` with its parents, then copy_recursive.
core::Status copy_plugin_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// Unpacks a .zip (unzip) or .tar.gz / .tgz (tar) archive into the existing folder `dest`.
// The archive's listing is checked first: an entry with an absolute name or a ".." step, or
// a link (symbolic or hard) that would lead outside `dest`, refuses the whole archive with
// "extract failed: unsafe entry {}" before anything is unpacked.
core::Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// One archive member as its listing shows it, for the safety check.
struct ArchiveMember {
  std::string name;
  enum class Kind { File, Symlink, Hardlink } kind = Kind::File;
  std::string target;  // the link's target
};
// The first member that would be written outside the destination, or "" when none is.
std::string first_unsafe_member(const std::vector<ArchiveMember>& members);

}  // namespace plugins
