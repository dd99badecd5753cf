/*
 * Carries one upgrade from the feed's answer to an installed package and turns the outcome into a
 * printed line and an exit status. run calls do_upgrade, which asks the feed, stops early when no
 * update is offered, derives the package kind and the file extension from the offered address,
 * streams the body into a new file and hands it to install. The kind picks the installer, while
 * the extension just names the file. PackageFile owns the temporary folder, so an early return
 * removes it, but a failed install sets keep and leaves it in place.
 */
#include "upgrade/upgrade.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include "auth_tolvane/maker.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "file_download/download.hpp"
#include "net/http.hpp"

namespace upgrade {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRequestLimit{60};

// The size test comes first because s.size() - tail.size() is unsigned and would wrap around for
// an s shorter than the tail.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 404 becomes "404 Not Found"; a status without a reason phrase stays a bare number.
std::string status_text(int status) {
  std::string out = std::to_string(status);
  auto reason = core::http_status::reason_phrase(status);
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Runs one command with the terminal's streams. Nothing when it exited 0; the exit status
// when it ran and failed; an error when it could not be started at all.
core::Result<bool> run_inherited(const std::vector<std::string>& argv) {
  core::process::Options o;
  o.argv = argv;
  // Inherited streams let sudo or doas ask for a password in the terminal and show the package
  // tool's own output.
  o.in = o.out = o.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(o);
  if (!child.ok()) {
    // When the program cannot be found and the lookup yields an errno, the error reads like "No
    // such file or directory (os error 2)"; otherwise spawn's own message is passed on.
    int err = 0;
    if (core::process::find_program(argv[0], &err).empty() && err) return core::fail(os_error(err));
    return core::fail(child.error().message);
  }
  // False means the command started but did not succeed, which lets install go on to its next
  // tool.
  return child->wait().success();
}

std::vector<std::string> with_args(std::vector<std::string> cmd, std::initializer_list<std::string> args) {
  cmd.insert(cmd.end(), args);
  return cmd;
}

core::Status replace_executable(const fs::path& file) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // The staging file sits beside the executable so that the rename below stays within one
  // filesystem; the temporary folder may be on another, where a rename fails. "/opt/tolvane" is
  // staged as "/opt/tolvane.update"; an existing extension is replaced.
  fs::path staging = exe;
  staging.replace_extension("update");
  fs::copy_file(file, staging, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail("cannot stage new build: " + ec.message());
  // The download was created with mode 0600, so the execute bits have to be set before the new
  // build takes the executable's place.
  fs::permissions(staging, fs::perms(0755), ec);
  ec.clear();
  // The rename swaps the directory entry in one step: the running process keeps its old file, and
  // a start at that moment finds the old build or the new one, not a half-written file.
  fs::rename(staging, exe, ec);
  if (ec) return core::fail("cannot replace " + core::json::Json(exe.string()).dump() + ": " + ec.message());
  return {};
}

}  // namespace

// The source's folder is emptied so that its destructor removes nothing; otherwise the moved
// package would lose its folder.
PackageFile::PackageFile(PackageFile&& o) noexcept : folder(std::move(o.folder)), file(std::move(o.file)), keep(o.keep) {
  o.folder.clear();
}

// An empty folder marks a default-made or moved-from object, which owns nothing on disk.
PackageFile::~PackageFile() {
  if (keep || folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

core::Result<PackageFile> package_file(const std::string& prefix, const std::string& version, const std::string& ext) {
  auto dir = core::TempDir::create("tolvane-update-");
  if (!dir.ok()) return core::fail(dir.error().message);
  PackageFile p;
  // From here on PackageFile is responsible for removing the folder. The file itself is not
  // created here, just named: "tolvane-", "1.21.0" and "deb" give "tolvane-1.21.0.deb".
  p.folder = dir->keep();
  p.file = p.folder / (prefix + file_safe_version(version) + "." + ext);
  return p;
}

std::string file_safe_version(const std::string& version) {
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values.
  // "1.2/../3" becomes "1.2_.._3", so no separator is left to leave the folder with.
  for (unsigned char c : version)
    out += (std::isalnum(c) && c < 128) || c == '.' || c == '-' || c == '_' || c == '+' ? static_cast<char>(c) : '_';
  // A version of dots alone would name the folder or its parent.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out.assign(out.size(), '_');
  return out;
}

std::string feed_url(const std::string& running_version) {
  return auth_tolvane::maker_api_base() + "/api/desktop/update/latest?os=linux&arch=x86_64&channel=stable&version=" +
         running_version;
}

// Lower-casing lets ".AppImage" match. "dmg", "windows" and "bin" have no installer here; install
// refuses them and names the kind in its error.
std::string kind_from_url(const std::string& url) {
  std::string u = core::text::ascii_lower(url);
  if (ends_with(u, ".deb")) return "deb";
  if (ends_with(u, ".rpm")) return "rpm";
  if (ends_with(u, ".appimage")) return "appimage";
  if (ends_with(u, ".dmg")) return "dmg";
  if (ends_with(u, ".msi") || ends_with(u, ".exe")) return "windows";
  return "bin";
}

std::optional<std::string> ext_from_url(const std::string& url) {
  // The query goes first, since it may hold slashes and dots of its own: "a/b.DEB?x=1.2" gives
  // "deb".
  std::string before = url.substr(0, url.find('?'));
  auto slash = before.rfind('/');
  std::string last = slash == std::string::npos ? before : before.substr(slash + 1);
  auto dot = last.rfind('.');
  // No dot means no extension, whereas a trailing dot gives an empty one; do_upgrade turns both
  // into "bin".
  if (dot == std::string::npos) return std::nullopt;
  return core::text::ascii_lower(last.substr(dot + 1));
}

bool command_exists(const std::string& name) {
  core::process::Options o;
  // "command -v" is built into the shell, hence sh. The name becomes part of the shell text, so
  // callers pass fixed words such as "sudo".
  o.argv = {"sh", "-c", "command -v " + name};
  auto r = core::process::run(o);
  return r.ok() && r->status.success();
}

std::vector<std::string> sudo_cmd(const std::string& program) {
  if (command_exists("sudo")) return {"sudo", program};
  if (command_exists("doas")) return {"doas", program};
  // With neither tool present the program runs with the current rights, which suffices when the
  // user is already root.
  return {program};
}

core::Status install(const fs::path& file, const std::string& kind) {
  const std::string f = file.string();
  if (kind == "deb") {
    if (TV_TRY(run_inherited(with_args(sudo_cmd("dpkg"), {"-i", f})))) return {};
    // dpkg -i leaves a package unpacked but unconfigured when dependencies are missing; apt-get -f
    // install then fetches them and completes it.
    if (TV_TRY(run_inherited(with_args(sudo_cmd("apt-get"), {"-f", "install", "-y"})))) return {};
    return core::fail("dpkg and apt-get both failed");
  }
  if (kind == "rpm") {
    // dnf and zypper are tried first because they fetch dependencies, which plain rpm does not.
    if (command_exists("dnf") && TV_TRY(run_inherited(with_args(sudo_cmd("dnf"), {"install", "-y", f})))) return {};
    if (command_exists("zypper") && TV_TRY(run_inherited(with_args(sudo_cmd("zypper"), {"install", "-y", f}))))
      return {};
    if (TV_TRY(run_inherited(with_args(sudo_cmd("rpm"), {"-i", f})))) return {};
    return core::fail("rpm/dnf/zypper all failed");
  }
  if (kind == "appimage") return replace_executable(file);
  // Disk images and Windows installers cannot be installed here; on Linux the programs that
  // would open them are something else altogether (Debian's `open` is openvt).
  return core::fail("unsupported package kind: " + kind);
}

core::Result<std::string> do_upgrade() {
  const std::string running = core::kAppVersion;
  net::Request check;
  check.url = feed_url(running);
  check.headers = {{"Accept", "application/json"}};
  check.timeout = kRequestLimit;
  check.https_only = true;
  auto opened = net::open(check);
  if (!opened.ok()) return core::fail("update check failed: " + opened.error().innermost());
  auto& answer = *opened.value();
  // This test must precede the 2xx range: 204 lies inside it, and its empty body would end as "bad
  // update json".
  if (answer.status() == 204) return "TolVane " + running + " is already up to date.";
  if (answer.status() < 200 || answer.status() > 299)
    return core::fail("update check failed: HTTP " + status_text(answer.status()));
  auto text = answer.read_all();
  if (!text.ok()) return core::fail("bad update json: " + text.error().innermost());
  auto parsed = core::json::parse(text.value());
  if (!parsed.ok()) return core::fail("bad update json: " + parsed.error().message);
  const core::json::Json& feed = *parsed;
  // Gives null for a missing key and for a feed that is no object, so an answer of [] counts as no
  // update instead of throwing.
  auto member = [&](const char* k) -> const core::json::Json* {
    if (!feed.is_object()) return nullptr;
    auto it = feed.find(k);
    return it == feed.end() ? nullptr : &*it;
  };
  const core::json::Json* avail = member("update_available");
  if (!avail || !avail->is_boolean() || !avail->get<bool>()) return "TolVane " + running + " is already up to date.";
  const core::json::Json* v = member("version");
  // A missing version is tolerated: the text stays empty and the file becomes, for example,
  // "tolvane-.deb".
  const std::string version = v && v->is_string() ? v->get<std::string>() : std::string();
  const core::json::Json* u = member("url");
  if (!u || !u->is_string() || u->get<std::string>().empty())
    return core::fail("the server reported an update but no download URL");
  const std::string url = u->get<std::string>();
  const std::string kind = kind_from_url(url);
  const std::string ext = ext_from_url(url).value_or("bin");
  std::cout << "Downloading TolVane " << version << " (" << kind << ") \u2026" << std::endl;

  net::Request get;
  get.url = url;
  get.timeout = kRequestLimit;
  get.https_only = true;
  get.max_redirects = 10;
  auto dl = net::open(get);
  if (!dl.ok()) return core::fail("download failed: " + dl.error().innermost());
  auto& body = *dl.value();
  if (body.status() < 200 || body.status() > 299)
    return core::fail("download failed: HTTP " + status_text(body.status()));
  // The folder is made after the status check, so a refused download creates nothing on disk.
  auto pkg = package_file("tolvane-", version, ext.empty() ? "bin" : ext);
  if (!pkg.ok()) return core::fail("cannot write temp file: " + pkg.error().message);
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists or is a link, so the body
  // goes into a file created here.
  int fd = ::open(pkg->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail("cannot write temp file: " + os_error(errno));
  auto failed = file_download::write_body(body, fd);
  // The descriptor is closed before any result is judged, so no return leaks it. Its status counts
  // too, because some filesystems report a failed write at close.
  int closed = ::close(fd);
  if (failed && failed->kind == file_download::BodyFailure::Kind::Read)
    return core::fail("download failed: " + failed->text);
  if (failed) return core::fail("cannot write temp file: " + failed->text);
  if (closed != 0) return core::fail("cannot write temp file: " + os_error(errno));
  if (auto done = install(pkg->file, kind); !done.ok()) {
    pkg->keep = true;  // left for the user to install by hand
    return core::fail("install failed: " + done.error().message);
  }
  return "TolVane " + version + " installed.";
}

int run() {
  auto r = do_upgrade();
  if (r.ok()) {
    std::cout << *r << std::endl;
    return 0;
  }
  std::cerr << "tolvane upgrade: " << r.error().message << std::endl;
  return 1;
}

}  // namespace upgrade
