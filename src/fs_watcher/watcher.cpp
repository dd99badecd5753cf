/*
 * Turns raw inotify events into batched JSON change events, one independent pipeline per watched
 * root. The reader thread translates each event into a path and a Notification and sends it
 * through a channel; the batching thread converts it, collects it and calls emit. Threads of a
 * root share only that channel, and shutdown runs along it: the reader stops, drops the sender,
 * and the batcher flushes and ends. The map of roots and the holder counts are guarded by mu_,
 * which is released before a root's threads are joined.
 */
#include "fs_watcher/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>

#include "app_state/services.hpp"
#include "core/channel.hpp"
#include "core/unicode.hpp"

namespace fs_watcher {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the call fail if the folder has meanwhile become something else, IN_DONT_FOLLOW
// keeps links from leading out of the tree, and IN_EXCL_UNLINK ends events for files that are
// unlinked but still open.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A path that cannot be resolved, for instance because it does not exist, comes back unchanged.
std::string canonical_or_same(const std::string& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

// The rest of `p` after `base` when base is a component-wise prefix of it.
std::optional<std::string> rest_under(const std::string& p, const std::string& base) {
  std::string b = base;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (p == b) return std::string();
  if (b == "/") return p.starts_with('/') ? std::optional(p.substr(1)) : std::nullopt;
  // The slash check keeps the match on whole components: under "/a/b", "/a/b/c.txt" gives "c.txt",
  // but "/a/bc" gives nothing.
  if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/') return p.substr(b.size() + 1);
  return std::nullopt;
}

}  // namespace

Notification classify(uint32_t mask, std::string path) {
  Notification n;
  n.paths.push_back(std::move(path));
  // The first matching test wins, so the order decides when several bits are set; extra bits such
  // as IN_ISDIR have no influence.
  if (mask & (IN_CREATE)) n.kind = Kind::Create;
  else if (mask & (IN_DELETE | IN_DELETE_SELF)) n.kind = Kind::Remove;
  else if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) n.kind = Kind::Modify, n.modify = ModifyKind::Name;
  else if (mask & IN_MODIFY) n.kind = Kind::Modify, n.modify = ModifyKind::Data;
  else if (mask & IN_ATTRIB) n.kind = Kind::Modify, n.modify = ModifyKind::Metadata;
  else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) n.kind = Kind::Access;
  else n.kind = Kind::Other;
  return n;
}

std::optional<Json> event_to_json(const Notification& n, const std::string& root, const std::string& display) {
  const char* kind = nullptr;
  switch (n.kind) {
    case Kind::Create: kind = "created"; break;
    case Kind::Remove: kind = "removed"; break;
    case Kind::Modify: kind = n.modify == ModifyKind::Name ? "renamed" : "modified"; break;
    default: return std::nullopt;
  }
  Json paths = Json::array();
  for (const auto& p : n.paths) {
    // The path is tried as spelled, then canonically, then against the display name. A removed
    // file can no longer be resolved, so for it only the first and last tries count. With root
    // "/data/real" shown as "/data/link", "/data/real/x.txt" becomes "/data/link/x.txt".
    auto rel = rest_under(p, root);
    if (!rel) {
      std::error_code ec;
      auto c = fs::canonical(p, ec);
      if (!ec) rel = rest_under(c.string(), root);
    }
    if (!rel) rel = rest_under(p, display);
    if (!rel) continue;
    std::string shown = display;
    if (!shown.ends_with('/')) shown += '/';
    shown += *rel;
    paths.push_back(core::text::repair_utf8(shown));
  }
  if (paths.empty()) return std::nullopt;
  return Json{{"kind", kind}, {"paths", std::move(paths)}};
}

// One watched root: the inotify descriptor with a watch per folder, the reader thread that
// turns its events into notifications, and the batching thread that emits them.
struct FsWatcher::Root {
  std::string root, display;
  size_t holders = 1;
  int ino = -1, wake = -1;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> folder (reader thread only)
  // Optional so that the reader can destroy the sender, which is what closes the channel.
  std::optional<core::Sender<Notification>> tx;
  std::jthread reader, batcher;

  // The order matters: the reader must end before the batcher can, and the descriptors are closed
  // only when no thread uses them. A root whose setup failed has no threads yet and just closes
  // what it opened.
  ~Root() {
    if (reader.joinable()) {
      reader.request_stop();
      // The reader sleeps in poll without a timeout, and a stop request alone would not wake it;
      // the eventfd write does.
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      reader.join();
    }
    if (batcher.joinable()) batcher.join();  // ends once the reader dropped the sender
    if (ino >= 0) ::close(ino);
    if (wake >= 0) ::close(wake);
  }

  // Adds a watch on `dir` and, below it, on every folder (links are not followed).
  void add_tree(const std::string& dir, core::Sender<Notification>* announce) {
    // The watch comes before the listing, so an entry created in between is seen by one or the
    // other, possibly by both. A folder that cannot be watched is skipped with all below it.
    int wd = ::inotify_add_watch(ino, dir.c_str(), kMask);
    if (wd < 0) return;
    // inotify returns the same descriptor for a folder it already watches, so adding a renamed
    // folder again replaces its old path here.
    dirs[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code tec;
      // The link test is needed because is_directory follows links.
      if (!it->is_symlink(tec) && it->is_directory(tec)) {
        const std::string sub = it->path().string();
        // What appeared in a new folder before its watch existed is reported as created.
        if (announce) announce->send(classify(IN_CREATE, sub));
        add_tree(sub, announce);
      } else if (announce && !tec) {
        announce->send(classify(IN_CREATE, it->path().string()));
      }
    }
  }

  void read_loop(std::stop_token stop) {
    // Events are read in place from this buffer, hence the alignment of inotify_event.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ino, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents || stop.stop_requested()) break;
      ssize_t len = ::read(ino, buf, sizeof buf);
      if (len <= 0) {
        // The descriptor is non-blocking; finding nothing to read just leads back to poll.
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in length by their name field. The step comes before the checks below, so
        // that their continue statements still advance.
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) continue;  // the kernel's queue overflowed: a dropped error
        // The kernel has dropped this watch, for instance because the folder was deleted, and its
        // descriptor no longer stands for a path.
        if (ev->mask & IN_IGNORED) {
          dirs.erase(ev->wd);
          continue;
        }
        auto d = dirs.find(ev->wd);
        if (d == dirs.end()) continue;
        std::string path = d->second;
        // An event about the watched item itself carries no name, and the stored path is then the
        // whole path.
        if (ev->len > 0 && ev->name[0]) path += "/" + std::string(ev->name);
        const bool new_dir = (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO));
        // Sent before the tree is added, so a new folder is announced ahead of its contents.
        tx->send(classify(ev->mask, path));
        if (new_dir) add_tree(path, &*tx);
      }
    }
    tx.reset();  // closes the channel: the batcher emits what is pending and ends
  }
};

FsWatcher::FsWatcher(std::function<void(const Json&)> emit, std::shared_ptr<core::Clock> clock, Limits limits)
    : emit_(std::move(emit)), clock_(std::move(clock)), limits_(limits) {}

FsWatcher::~FsWatcher() { stop_all(); }

namespace {

void batch_loop(core::Receiver<Notification> rx, std::string root, std::string display,
                std::function<void(const Json&)> emit, std::shared_ptr<core::Clock> clock, Limits limits) {
  Json pending = Json::array();
  // Both are set while a batch is open and empty otherwise; flush resets them together.
  std::optional<core::Clock::time_point> quiet_until, first_at;
  auto flush = [&] {
    if (!pending.empty())
      emit(Json{{"root", core::text::repair_utf8(display)}, {"events", std::exchange(pending, Json::array())}});
    quiet_until.reset();
    first_at.reset();
  };
  while (true) {
    std::optional<Notification> n;
    if (quiet_until) {
      // Each change pushes the quiet limit on, but the cap stays put. With the default limits and
      // steady changes from 0 to 1900 ms, quiet would end at 2200 ms, so the batch goes out at
      // 2000 ms.
      const auto deadline = std::min(*quiet_until, *first_at + limits.longest);
      n = rx.recv_until(*clock, deadline);
      if (!n) {
        // The channel is closed and drained; the flush after the loop sends what is pending.
        if (rx.is_finished()) break;
        if (clock->now() >= deadline) flush();
        continue;
      }
    } else {
      n = rx.recv();
      if (!n) break;
    }
    auto ev = event_to_json(*n, root, display);
    // A notification that yields no event neither opens a batch nor prolongs one.
    if (!ev) continue;
    const auto now = clock->now();
    if (!first_at) first_at = now;
    pending.push_back(std::move(*ev));
    quiet_until = now + limits.quiet;
    if (pending.size() >= limits.max_batch) flush();
  }
  flush();
}

}  // namespace

core::Result<bool> FsWatcher::watch(const std::string& path) {
  const std::string canon = canonical_or_same(path);
  std::lock_guard g(mu_);
  if (auto it = roots_.find(canon); it != roots_.end()) {
    ++it->second->holders;
    return false;
  }
  auto root = std::make_unique<Root>();
  root->root = canon;
  // The spelling of the first caller is used in the events; later holders of the same root do not
  // change it.
  root->display = path;
  root->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (root->ino < 0) return core::Error("watcher init failed: " + os_error(errno));
  root->wake = ::eventfd(0, EFD_CLOEXEC);
  if (root->wake < 0) return core::Error("watcher init failed: " + os_error(errno));
  struct stat st{};
  if (::stat(canon.c_str(), &st) != 0) return core::Error("watcher subscribe failed: " + os_error(errno));
  if (S_ISDIR(st.st_mode)) {
    // Tried here first because add_tree gives up silently, while a root that cannot be watched
    // must be an error.
    if (::inotify_add_watch(root->ino, canon.c_str(), kMask) < 0)
      return core::Error("watcher subscribe failed: " + os_error(errno));
    // No sender is passed: what already exists is not reported as created.
    root->add_tree(canon, nullptr);
  } else {
    int wd = ::inotify_add_watch(root->ino, canon.c_str(), kMask & ~IN_ONLYDIR);
    if (wd < 0) return core::Error("watcher subscribe failed: " + os_error(errno));
    root->dirs[wd] = canon;
  }
  auto [tx, rx] = core::make_channel<Notification>();
  root->tx = std::move(tx);
  // The raw pointer stays good because the Root lives on the heap and its destructor joins the
  // reader.
  Root* r = root.get();
  root->batcher = std::jthread([rx = std::move(rx), canon, display = path, emit = emit_, clock = clock_,
                                limits = limits_]() mutable {
    batch_loop(std::move(rx), canon, display, emit, clock, limits);
  });
  // Started last, since the reader uses dirs and tx without a lock.
  root->reader = std::jthread([r](std::stop_token stop) { r->read_loop(stop); });
  roots_.emplace(canon, std::move(root));
  return true;
}

void FsWatcher::unwatch(const std::string& path) {
  const std::string canon = canonical_or_same(path);
  std::unique_ptr<Root> gone;
  {
    std::lock_guard g(mu_);
    auto it = roots_.find(canon);
    if (it == roots_.end()) return;
    if (it->second->holders > 1) {
      --it->second->holders;
      return;
    }
    // Taken out under the lock but destroyed after it, because joining waits for the last emit and
    // would block every other caller meanwhile.
    gone = std::move(it->second);
    roots_.erase(it);
  }
  gone.reset();  // joins the root's threads once its last batch is out
}

// The roots end when the local map goes out of scope, after the lock is released. A second call
// finds an empty map, so the destructor may follow an earlier stop.
void FsWatcher::stop_all() {
  std::map<std::string, std::unique_ptr<Root>> all;
  {
    std::lock_guard g(mu_);
    all.swap(roots_);
  }
}

std::map<std::string, size_t> FsWatcher::roots() const {
  std::lock_guard g(mu_);
  std::map<std::string, size_t> out;
  for (const auto& [k, r] : roots_) out[k] = r->holders;
  return out;
}

app_state::Service registration(std::shared_ptr<FsWatcher> watcher) {
  auto s = app_state::Service::of<FsWatcher>(std::string(kServiceName), watcher);
  // The weak pointer keeps the stop callback from prolonging the watcher's life.
  s.stop = [w = std::weak_ptr<FsWatcher>(watcher)] {
    if (auto live = w.lock()) live->stop_all();
  };
  return s;
}

std::shared_ptr<FsWatcher> of(const app_state::Services& services) { return services.get<FsWatcher>(kServiceName); }

}  // namespace fs_watcher
