// Live watches of folders for the file API: one recursive inotify watch per root (a watch
// per folder, folders created later added as they appear), read on a thread of the root's
// own that hands each notification to the root's channel; a second thread per root batches
// the changes and emits them as one "fs.changed" ({"root", "events"}) after 300 ms of quiet,
// at the latest 2 s after the batch's first change or once it holds 10,000 changes.
// The application state holds the one watcher (`fs_watcher::of`); the folder watch endpoint
// calls watch and unwatch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace app_state { class Services; struct Service; }

namespace fs_watcher {

using core::json::Json;

// What a notification says happened, as the event objects classify it.
enum class Kind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct Notification {
  Kind kind = Kind::Any;
  ModifyKind modify = ModifyKind::Any;
  std::vector<std::string> paths;  // absolute
};

// The notification for one inotify event mask (IN_ACCESS/IN_OPEN/IN_CLOSE_* are access,
// IN_ATTRIB a metadata modify, IN_MOVED_* a name modify).
Notification classify(uint32_t mask, std::string path);

// {"kind", "paths"} for a notification under root R (canonical) shown as D (as the request
// named it); nothing for access/any/other kinds or when no path lies under R or D.
std::optional<Json> event_to_json(const Notification& n, const std::string& root, const std::string& display);

struct Limits {
  std::chrono::milliseconds quiet{300};     // a batch is sent after this long without a change
  std::chrono::milliseconds longest{2000};  // ... and at the latest this long after its first
  size_t max_batch = 10000;                 // ... or as soon as it holds this many changes
};

class FsWatcher {
 public:
  // `emit` receives the properties of each "fs.changed" event.
  explicit FsWatcher(std::function<void(const Json&)> emit, std::shared_ptr<core::Clock> clock = core::system_clock(),
                     Limits limits = {});
  ~FsWatcher();
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Starts watching `path` (true) or adds a hold on the root already watched under the same
  // canonical path (false). Fails with "watcher init failed: …" or "watcher subscribe
  // failed: …" (e.g. "No such file or directory (os error 2)").
  core::Result<bool> watch(const std::string& path);
  // Releases one hold; the last one ends the root, whose pending changes are still emitted.
  void unwatch(const std::string& path);
  // Ends every root (the process is stopping).
  void stop_all();

  // The canonical roots watched now, with their holder counts.
  std::map<std::string, size_t> roots() const;

 private:
  struct Root;
  std::function<void(const Json&)> emit_;
  std::shared_ptr<core::Clock> clock_;
  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Root>> roots_;
};

// The registry name of the watcher.
inline constexpr std::string_view kServiceName = "fs_watcher";
app_state::Service registration(std::shared_ptr<FsWatcher> watcher);
std::shared_ptr<FsWatcher> of(const app_state::Services& services);

}  // namespace fs_watcher
