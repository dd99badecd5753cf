// `tolvane upgrade`: one pass from the update check to one printed line. The feed is asked
// over HTTPS only; the offered package is streamed into a fresh owner-only temporary folder
// and installed with dpkg/apt-get or dnf/zypper/rpm (raised with sudo or doas when found),
// or, for an application image, put in place of the running executable.
#pragma once

#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace upgrade {

// Prints the outcome and returns the exit status (0 or 1).
int run();
// The success text, or the error text.
core::Result<std::string> do_upgrade();

// "deb", "rpm", "appimage", "dmg", "windows" or "bin", from the whole address's ending.
std::string kind_from_url(const std::string& url);
// The lower-cased text after the last "." of the address's last path segment (query cut).
std::optional<std::string> ext_from_url(const std::string& url);
// The offered version made safe for a file name: ASCII letters, digits and ".-_+" kept,
// every other byte "_".
std::string file_safe_version(const std::string& version);
// Runs the install action of `kind` for the downloaded file.
core::Status install(const std::filesystem::path& file, const std::string& kind);
// The command that runs `program` raised to root (the caller adds its arguments).
std::vector<std::string> sudo_cmd(const std::string& program);
bool command_exists(const std::string& name);

// The update feed's address for this build: <maker api>/api/desktop/update/latest with os,
// arch, channel and version.
std::string feed_url(const std::string& running_version);
// Creates the download file `tolvane-<safe version>.<ext>` (or with the given prefix) in a
// fresh owner-only folder under the system's temporary folder; the folder is removed with
// the object unless kept.
struct PackageFile {
  std::filesystem::path folder;
  std::filesystem::path file;
  bool keep = false;
  PackageFile() = default;
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();
};
core::Result<PackageFile> package_file(const std::string& prefix, const std::string& version, const std::string& ext);

}  // namespace upgrade
