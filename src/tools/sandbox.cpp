#include "tools/sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tools::sandbox {
namespace {

namespace fs = std::filesystem;

// Access rights by the Landlock ABI that introduced them (older headers lack the later ones).
constexpr uint64_t kExecute = 1ULL << 0, kWriteFile = 1ULL << 1, kReadFile = 1ULL << 2, kReadDir = 1ULL << 3;
constexpr uint64_t kAbi1All = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kRefer = 1ULL << 13;          // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;       // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;       // ABI 5
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
// Scopes (ABI 6): no abstract unix sockets and no signals to processes outside the sandbox.
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0, kScopeSignal = 1ULL << 1;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));
constexpr int kRulePathBeneath = 1;

int landlock_abi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

uint64_t handled_fs(int abi) {
  uint64_t all = kAbi1All;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  return all;
}

// A place of the view, held open (O_PATH) with the access it gets (file rights only for a
// file).
struct Place {
  int fd = -1;
  uint64_t access = 0;
  fs::path path;
};

Place open_place(const fs::path& path, uint64_t access) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
  return {fd, access, path};
}

core::Status add_rule(int ruleset, const Place& place, uint64_t handled) {
  if (place.fd < 0) return {};  // a place that does not exist is left out
  PathBeneathAttr attr{place.access & handled, place.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0u) != 0)
    return core::fail("the sandbox could not take " + place.path.string() + ": " + std::strerror(errno));
  return {};
}

// The system part of the view, opened once and kept open for every later run.
const std::vector<Place>& system_places() {
  static const std::vector<Place> places = [] {
    std::vector<Place> out;
    const View& v = system_view();
    for (const auto& p : v.read_exec) out.push_back(open_place(p, kExecute | kReadFile | kReadDir));
    for (const auto& p : v.read) out.push_back(open_place(p, kReadFile | kReadDir));
    for (const auto& p : v.devices) out.push_back(open_place(p, kReadFile | kWriteFile | kIoctlDev));
    return out;
  }();
  return places;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

View make_system_view() {
  View v;
  for (const char* d : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"})
    if (present(d)) v.read_exec.emplace_back(d);
  // What programs read from /etc: the loader's cache, users and groups, name service and
  // time zone, certificates, the alternatives links, and the system's own Python and git
  // settings.
  for (const char* f : {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/passwd", "/etc/group",
                        "/etc/nsswitch.conf", "/etc/hosts", "/etc/resolv.conf", "/etc/host.conf", "/etc/gai.conf",
                        "/etc/services", "/etc/protocols", "/etc/localtime", "/etc/timezone", "/etc/ssl",
                        "/etc/ca-certificates", "/etc/alternatives", "/etc/mime.types", "/etc/locale.alias",
                        "/etc/os-release", "/etc/debian_version", "/etc/gitconfig"})
    if (present(f)) v.read.emplace_back(f);
  std::error_code ec;
  for (fs::directory_iterator it("/etc", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with("python3")) v.read.push_back(it->path());
  // The processes' own facts (/proc: other processes stay out of reach, since the kernel
  // lets a confined process inspect only processes of its own sandbox) and the processor
  // count.
  for (const char* d : {"/proc", "/sys/devices/system/cpu"})
    if (present(d)) v.read.emplace_back(d);
  for (const char* d : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
    if (present(d)) v.devices.emplace_back(d);
  return v;
}

}  // namespace

bool bubblewrap_works() {
  static const bool works = [] {
    if (core::process::find_program("bwrap").empty()) return false;
    auto tmp = core::TempDir::create("tv-sandbox-probe-");
    if (!tmp) return false;
    auto c = Confinement::prepare(tmp->path(), Kind::Bubblewrap);
    if (!c) return false;
    core::process::Options o;
    o.argv = {"true"};
    o.cwd = tmp->path();
    c->apply(o);
    auto r = core::process::run(o, core::process::RunLimits{.timeout = std::chrono::seconds(10)});
    return r && r->status.success();
  }();
  return works;
}

namespace {

std::vector<std::string> bubblewrap_args(const fs::path& work, const fs::path& tmp, const std::vector<fs::path>& hidden,
                                         const std::vector<fs::path>& granted) {
  const View& v = system_view();
  // A process namespace of its own with its own /proc: the manager's processes stay out of
  // sight. The run stays in the runner's process group, so a kill still reaches all of it.
  std::vector<std::string> a = {core::process::find_program("bwrap").string(), "--die-with-parent", "--unshare-ipc",
                                "--unshare-uts", "--unshare-pid", "--tmpfs", "/"};
  for (const auto& p : v.read_exec) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  for (const auto& p : v.read)
    if (p != "/proc") a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc"});
  a.insert(a.end(), {"--bind", work.string(), work.string(), "--bind", tmp.string(), tmp.string()});
  for (const auto& g : granted)
    if (present(g)) a.insert(a.end(), {"--bind", g.string(), g.string()});
  for (const auto& h : hidden) {
    std::error_code ec;
    if (fs::is_directory(h, ec))
      a.insert(a.end(), {"--tmpfs", h.string()});
    else if (present(h))
      a.insert(a.end(), {"--ro-bind", "/dev/null", h.string()});
  }
  a.insert(a.end(), {"--chdir", work.string(), "--"});
  return a;
}

}  // namespace

const View& system_view() {
  static const View v = make_system_view();
  return v;
}

Kind available() {
  if (landlock_abi() >= 1) return Kind::Landlock;
  if (bubblewrap_works()) return Kind::Bubblewrap;
  return Kind::None;
}

core::Result<Confinement> Confinement::prepare(const fs::path& workdir, Kind kind, const std::vector<fs::path>& hidden,
                                               const std::vector<fs::path>& granted) {
  Confinement c;
  c.kind_ = kind;
  auto tmp = core::TempDir::create("tv-run-");
  if (!tmp) return std::move(tmp).error();
  c.tmp_.emplace(std::move(*tmp));
  if (kind == Kind::Bubblewrap) {
    c.wrapper_ = bubblewrap_args(workdir, c.tmp_->path(), hidden, granted);
    return c;
  }
  if (kind != Kind::Landlock) return c;
  if (!hidden.empty()) return core::fail("Landlock cannot hide a place inside the working folder");
  int abi = landlock_abi();
  if (abi < 1) return core::fail("Landlock is not available");
  RulesetAttr attr{handled_fs(abi), 0, abi >= 6 ? (kScopeAbstractUnix | kScopeSignal) : 0};
  size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0u);
  if (fd < 0) return core::fail(std::string("the sandbox could not be made: ") + std::strerror(errno));
  c.ruleset_ = static_cast<int>(fd);
  uint64_t all = attr.handled_access_fs;
  for (const auto& p : system_places()) TV_CHECK(add_rule(c.ruleset_, p, all));
  for (const auto& own : {workdir, c.tmp_->path()}) {
    Place p = open_place(own, all);
    if (p.fd < 0) return core::fail("the sandbox could not open " + own.string() + ": " + std::strerror(errno));
    auto added = add_rule(c.ruleset_, p, all);
    ::close(p.fd);
    TV_CHECK(std::move(added));
  }
  for (const auto& g : granted) {
    Place p = open_place(g, all);  // one that does not exist is left out
    auto added = add_rule(c.ruleset_, p, all);
    if (p.fd >= 0) ::close(p.fd);
    TV_CHECK(std::move(added));
  }
  return c;
}

Confinement::Confinement(Confinement&& o) noexcept
    : kind_(o.kind_), tmp_(std::move(o.tmp_)), ruleset_(o.ruleset_), wrapper_(std::move(o.wrapper_)) {
  o.ruleset_ = -1;
  o.tmp_.reset();
}

Confinement& Confinement::operator=(Confinement&& o) noexcept {
  if (this != &o) {
    this->~Confinement();
    new (this) Confinement(std::move(o));
  }
  return *this;
}

Confinement::~Confinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

void Confinement::apply(core::process::Options& opts) const {
  if (tmp_) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) opts.env_set.emplace_back(name, tmp_->path().string());
  }
  if (kind_ == Kind::Landlock && ruleset_ >= 0) opts.landlock_rulesets.push_back(ruleset_);
  if (kind_ == Kind::Bubblewrap && !wrapper_.empty()) {
    // bubblewrap looks the program up on the PATH of the view; give it the full path.
    std::vector<std::string> argv = wrapper_;
    std::string program = opts.argv.empty() ? std::string() : core::process::find_program(opts.argv[0]).string();
    if (!program.empty()) argv.push_back(program);
    for (size_t i = program.empty() ? 0 : 1; i < opts.argv.size(); ++i) argv.push_back(opts.argv[i]);
    opts.argv = std::move(argv);
  }
}

}  // namespace tools::sandbox
