// The installation of an offered update: choice of package, download with progress events,
// the package tools with administrator rights, the image swap, and the restart.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "auth_tolvane/maker.hpp"
#include "core/http_status.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "file_download/download.hpp"
#include "net/http.hpp"
#include "updater/updater.hpp"
#include "upgrade/upgrade.hpp"

namespace updater {

namespace {

constexpr auto kProgressSpacing = std::chrono::milliseconds(120);
constexpr auto kRestartPause = std::chrono::milliseconds(800);

// The size test runs first because `s.size() - tail.size()` is unsigned and would wrap for a
// string shorter than the tail. The comparison is case-sensitive, so callers that want otherwise
// lower the string beforehand.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns the link's target as the kernel words it, without resolving it further. Once the program
// file has been replaced on disk that text ends in " (deleted)", which restart_program_from takes
// off.
std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

bool exists(const char* path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Asks `id -u` and accepts only a plain decimal zero. A failed run, invalid UTF-8, empty output or
// a non-digit all count as not root, so elevated_install then looks for a launcher instead of
// running the tool directly.
bool is_root() {
  core::process::Options o;
  o.argv = {"id", "-u"};
  auto r = core::process::run(o);
  if (!r.ok() || !r->status.success() || !core::text::is_valid_utf8(r->out)) return false;
  std::string_view v = core::text::trim(r->out);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Ten digits are the length of the largest 32-bit id, 4294967295, so the sum below cannot
  // overflow 64 bits.
  if (v.empty() || v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n == 0 && n <= UINT32_MAX;
}

// `start_error` is filled only when `started` is false, and `status` means something only when it
// is true.
struct RunOutcome {
  bool started = false;
  std::string start_error;
  core::process::ExitStatus status;
};

// Blocks until the child ends. The child shares this process's standard streams, so whatever the
// package tool prints goes where the program's own output goes and is not captured for the error
// text.
RunOutcome run_waiting(const std::vector<std::string>& argv) {
  core::process::Options o;
  o.argv = argv;
  o.in = o.out = o.err = core::process::Stdio::Inherit;
  RunOutcome out;
  auto child = core::process::spawn(o);
  if (!child.ok()) {
    out.start_error = child.error().message;
    return out;
  }
  out.started = true;
  out.status = child->wait();
  return out;
}

std::string describe(const std::string& program, const char* launcher, const RunOutcome& r) {
  if (!r.started) return program + " via " + launcher + ": " + r.start_error;
  if (r.status.signal != 0) return program + " via " + launcher + " could not be started";
  return program + " via " + launcher + " exited with " + std::to_string(r.status.code);
}

// The outcome of one package tool as the installation words it.
std::optional<std::string> tool(const std::string& program, const std::vector<std::string>& args) {
  // An empty optional means success, as in elevated_install. A cancellation carries an empty text
  // there, so the wording is supplied here.
  auto e = elevated_install(program, args);
  if (!e) return std::nullopt;
  return e->kind == ElevateError::Kind::Cancelled ? std::string("update cancelled") : e->text;
}

// Returns nothing on success and the error text otherwise. Only the AppImage branch works without
// elevated_install; it writes with the rights of the running process.
std::optional<std::string> install_package(const std::string& ext, const fs::path& file) {
  const std::string f = file.string();
  if (ext == "appimage") {
    auto r = replace_running_appimage(file);
    return r.ok() ? std::nullopt : std::optional<std::string>(r.error().message);
  }
  // dpkg does not fetch missing dependencies and can leave the package unpacked but unconfigured.
  // `apt-get -f install` then pulls them in and finishes the configuration, and its result becomes
  // the result of the whole step. A cancelled prompt ends the step at once, so the user is not
  // asked a second time for apt-get.
  if (ext == "deb") {
    auto e = elevated_install("dpkg", {"-i", f});
    if (!e) return std::nullopt;
    if (e->kind == ElevateError::Kind::Cancelled) return "update cancelled";
    return tool("apt-get", {"-f", "install", "-y"});
  }
  // dnf and zypper resolve dependencies from the repositories, which plain rpm cannot do, so rpm
  // is the last choice. `--replacepkgs` lets rpm install a version that is already present.
  if (ext == "rpm") {
    if (command_exists("dnf")) return tool("dnf", {"install", "-y", f});
    if (command_exists("zypper")) return tool("zypper", {"--no-gpg-checks", "--non-interactive", "install", "-y", f});
    return tool("rpm", {"-U", "--replacepkgs", f});
  }
  // The fallback extension "bin" ends up here, after the download has been made.
  return "unsupported package kind: " + ext;
}

}  // namespace

std::optional<std::string> ext_from_url(const std::string& url) { return upgrade::ext_from_url(url); }

bool command_exists(const std::string& name) { return upgrade::command_exists(name); }

// `percent` is a fraction from 0 to 1, not a number up to 100: 30 of 120 bytes gives 0.25. An
// unknown total is passed as 0 and yields 0.0, which also avoids the division by zero.
void emit_progress(AppHandle& app, const std::string& phase, uint64_t downloaded, uint64_t total) {
  Json p = Json::object();
  p["phase"] = phase;
  p["downloaded"] = downloaded;
  p["total"] = total;
  p["percent"] = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total);
  app.emit("update://progress", p);
}

std::optional<std::pair<std::string, std::string>> pick_linux_asset(const UpdateInfo& info) {
  // The order of this list decides which asset wins. A program running as an AppImage prefers
  // another AppImage, even on Debian, because that is the form that must be replaced; otherwise
  // marker files in /etc name the package family, and an unknown system tries deb, rpm and
  // appimage in turn.
  std::vector<std::string> prefs;
  auto exe = running_executable();
  // The AppImage runtime sets APPIMAGE to the path of the image file. The name of the executable
  // is the second sign, used when the variable is absent.
  if (std::getenv("APPIMAGE") || (exe && ends_with(core::text::ascii_lower(exe->string()), ".appimage")))
    prefs = {"appimage", "deb", "rpm"};
  else if (exists("/etc/debian_version"))
    prefs = {"deb", "appimage"};
  else if (exists("/etc/redhat-release") || exists("/etc/fedora-release") || exists("/etc/SuSE-release") ||
           exists("/etc/centos-release"))
    prefs = {"rpm", "appimage"};
  else
    prefs = {"deb", "rpm", "appimage"};
  // Kinds outside the list are passed over: on a Debian system an offer whose only asset is an rpm
  // falls through to the general URL below.
  for (const auto& kind : prefs)
    if (auto it = info.assets.find(kind); it != info.assets.end()) return std::make_pair(kind, it->second);
  // Without a matching asset the single URL of the offer is taken whatever the system, and its
  // ending gives the kind. With no URL either, the empty result makes install_linux open the
  // download page.
  if (!info.url) return std::nullopt;
  std::string lower = core::text::ascii_lower(*info.url);
  std::string kind = ends_with(lower, ".deb")        ? "deb"
                     : ends_with(lower, ".rpm")      ? "rpm"
                     : ends_with(lower, ".appimage") ? "appimage"
                                                     : ext_from_url(*info.url).value_or("bin");
  return std::make_pair(kind, *info.url);
}

// Streams the body to `file`, which must not exist yet, and reports progress on the way. On
// failure a partly written file may remain; install_linux's package object owns the file and its
// folder and removes them.
core::Status download_to_file(const std::string& url, const fs::path& file, AppHandle& app) {
  net::Request req;
  req.url = url;
  req.headers = {{"Accept", "*/*"}};
  req.only_given_headers = true;
  req.https_only = true;
  req.max_redirects = 10;
  req.timeout = kDownloadLimit;
  auto opened = net::open(req);
  if (!opened.ok()) return core::fail("download failed: " + opened.error().innermost());
  auto& stream = *opened.value();
  if (stream.status() < 200 || stream.status() > 299) {
    std::string reason(core::http_status::reason_phrase(stream.status()));
    return core::fail("download failed: HTTP " + std::to_string(stream.status()) + (reason.empty() ? "" : " ") + reason);
  }
  // Stays 0 when the server sends no Content-Length, and the progress events then show a fraction
  // of 0 until the closing one.
  uint64_t total = 0;
  if (auto len = net::header_value(stream.headers(), "Content-Length")) total = std::strtoull(len->c_str(), nullptr, 10);
  // The file is new in a folder of this user's alone: nothing placed there beforehand is
  // written through.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(std::string("cannot create temp file: ") + std::strerror(errno));
  auto clock = app.clock();
  // Set one spacing into the past so that the first piece of the body is reported immediately;
  // later events come at least 120 ms apart.
  auto last = clock->now() - kProgressSpacing;
  uint64_t downloaded = 0;
  auto failed = file_download::write_body(stream, fd, [&](uint64_t n) {
    downloaded = n;
    auto now = clock->now();
    if (now - last >= kProgressSpacing) {
      emit_progress(app, "downloading", downloaded, total);
      last = now;
    }
  });
  if (failed) {
    ::close(fd);
    return core::fail((failed->kind == file_download::BodyFailure::Kind::Read ? "download failed: " : "cannot write temp file: ") +
                      failed->text);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return core::fail(std::string("cannot flush temp file: ") + std::strerror(errno));
  // The throttle may have swallowed the last piece, so the end is reported once more. Taking the
  // larger total makes the fraction 1 even without a Content-Length: 5000 bytes against a total of
  // 0 is sent as 5000 of 5000.
  emit_progress(app, "downloading", downloaded, std::max(total, downloaded));
  return {};
}

// Runs a package tool with administrator rights and returns nothing on success. Root runs it
// directly. Otherwise pkexec, if present, is the only route and its failure is final; without
// pkexec, sudo is tried and then the bare program.
std::optional<ElevateError> elevated_install(const std::string& program, const std::vector<std::string>& args) {
  // Puts the launcher's words before the program and its arguments: {"sudo", "-n"} with dpkg gives
  // sudo, -n, dpkg, -i, file. An empty head gives the direct call.
  auto argv_of = [&](std::vector<std::string> head) {
    head.push_back(program);
    head.insert(head.end(), args.begin(), args.end());
    return head;
  };
  std::vector<std::pair<const char*, std::vector<std::string>>> attempts;
  if (is_root()) {
    attempts.push_back({"direct", argv_of({})});
  } else if (command_exists("pkexec")) {
    auto r = run_waiting(argv_of({"pkexec"}));
    if (!r.started) return ElevateError{ElevateError::Kind::Failed, program + " via pkexec: " + r.start_error};
    if (r.status.success()) return std::nullopt;
    // pkexec exits with 126 when the user dismisses the authentication dialog, which is kept apart
    // from a real failure so that install_package can stop there. The signal is tested first
    // because an exit code counts only for a process that ended by itself.
    if (r.status.signal == 0 && r.status.code == 126) return ElevateError{ElevateError::Kind::Cancelled, ""};
    return ElevateError{ElevateError::Kind::Failed, describe(program, "pkexec", r)};
  } else {
    // `-n` makes sudo fail instead of asking for a password, so this attempt cannot hang on a
    // prompt; it succeeds only where sudo needs no password at that moment.
    if (command_exists("sudo")) attempts.push_back({"sudo", argv_of({"sudo", "-n"})});
    attempts.push_back({"direct", argv_of({})});
  }
  // Only the failure of the last attempt is reported, so a sudo error is replaced by that of the
  // direct run.
  std::string last;
  for (const auto& [launcher, argv] : attempts) {
    auto r = run_waiting(argv);
    if (r.started && r.status.success()) return std::nullopt;
    last = describe(program, launcher, r);
  }
  return ElevateError{ElevateError::Kind::Failed, last};
}

// Prefers the AppImage path, since the executable of a running AppImage lies inside its temporary
// mount. An empty variable counts as unset. Both inputs are parameters, so the choice depends on
// nothing but its arguments.
std::string restart_program_from(const char* appimage, const std::optional<fs::path>& exe_link) {
  if (appimage && *appimage) return appimage;
  if (!exe_link) return "/proc/self/exe";
  std::string path = exe_link->string();
  static constexpr std::string_view kDeleted = " (deleted)";
  // After a package tool has replaced the binary, the link reads like "/opt/app/prog (deleted)",
  // while the new program sits at "/opt/app/prog". Cutting the ten-character suffix makes the
  // restart start the new one. The strict size comparison keeps the path from becoming empty.
  if (path.size() > kDeleted.size() && ends_with(path, kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string restart_program() { return restart_program_from(std::getenv("APPIMAGE"), running_executable()); }

core::Status replace_running_appimage(const fs::path& new_image) {
  fs::path target;
  if (const char* v = std::getenv("APPIMAGE")) target = v;
  else if (auto exe = running_executable()) target = *exe;
  else return core::fail("cannot locate the running AppImage");
  // The new image is staged beside the target because a rename works only within one file system,
  // and the downloaded package may lie on another. A bare file name has no parent path, hence the
  // ".".
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path staged = folder / (".tolvane-update-" + std::to_string(std::max<int64_t>(ms, 0)));
  std::error_code ec;
  fs::copy_file(new_image, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail("cannot stage new AppImage: " + ec.message());
  fs::permissions(staged, fs::perms(0755), ec);
  ec.clear();
  // The rename swaps the name in one step: the target path holds either the old image or the
  // complete new one. The running process keeps the old file open through its inode, which writing
  // into the target itself would not allow.
  fs::rename(staged, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return core::fail("cannot replace " + target.string() + ": " + ec.message());
  }
  return {};
}

// Runs the phases in order: pick, download, install, remove the package, restart. Failures of the
// download or the installation return before the restart, so the running program carries on.
core::Result<Json> install_linux(AppHandle& app, const UpdateInfo& info) {
  const std::string version = info.version.value_or("");
  auto pick = pick_linux_asset(info);
  // Nothing in the offer can be installed here, so the user is sent to the download page, and the
  // "redirect" status tells the caller that no installation took place.
  if (!pick) {
    std::string page = auth_tolvane::maker_web_address() + "/en/download/";
    (void)app.open_url(page);
    Json out = Json::object();
    out["status"] = "redirect";
    out["url"] = page;
    return out;
  }
  const auto& [kind, url] = *pick;
  std::string ext = kind == "deb" || kind == "rpm" || kind == "appimage" ? kind : ext_from_url(url).value_or("bin");
  auto pkg = upgrade::package_file("tolvane-update-", version, ext.empty() ? "bin" : ext);
  if (!pkg.ok()) return core::fail("cannot create temp file: " + pkg.error().message);
  if (auto dl = download_to_file(url, pkg->file, app); !dl.ok()) return core::fail(dl.error().message);
  // The package tools report no progress of their own, so this phase is announced with zeros and
  // stays at fraction 0.
  emit_progress(app, "installing", 0, 0);
  auto failed = install_package(ext, pkg->file);
  {
    upgrade::PackageFile done = std::move(*pkg);  // the file and its folder go here, whatever the outcome
  }
  if (failed) return core::fail("install failed: " + *failed);
  emit_progress(app, "restarting", 1, 1);
  app.clock()->sleep_for(kRestartPause);
  app.restart();
  return Json(nullptr);
}

// Installs the stored offer if it is still newer than the running version; otherwise asks the feed
// again, without regard to the check interval. The new answer is stored before it is used, so
// later calls can start from it.
core::Result<Json> install_update(AppHandle& app) {
  const fs::path path = state_path(app);
  std::optional<UpdateInfo> offer = cached_result(path);
  if (!(offer && offer->available && !update_already_applied(app, *offer))) {
    // The time is noted before the request, so a failed check also counts towards the interval
    // that should_check applies.
    mark_checked(app, path);
    auto fresh = check_linux(app);
    if (!fresh.ok()) return core::fail(fresh.error().message);
    save_result(path, *fresh);
    offer = std::move(*fresh);
  }
  if (!offer->available) {
    Json out = Json::object();
    out["status"] = "up-to-date";
    return out;
  }
  return install_linux(app, *offer);
}

}  // namespace updater
