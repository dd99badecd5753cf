// The team rooms as the room tools (group_notes, group_tasks, group_events, office) reach
// them: the room store (notes, task board, calendar) and the office services (digest,
// archive, room transcript). The application's room subsystem implements these; a tool
// handle without them answers that the group store is not available.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tools {

class RoomDirectory;  // tools/channel_seams.hpp

struct GroupNote {
  std::string id;
  std::string group_id;
  std::string title;
  std::string content;
  bool pinned = false;
  bool deleted = false;
  std::string created_at;
  std::string updated_at;
  std::string created_by;
  std::string updated_by;
};

struct OfficeTask {
  std::string id;
  std::string group_id;
  std::string title;
  std::string details;
  std::string assignee;
  std::string requester;
  std::string status = "open";
  std::string priority = "normal";
  std::string due;
  std::string result;
  std::string created_at;
  std::string updated_at;
  std::string created_by;
  std::string updated_by;
};

struct OfficeEvent {
  std::string id;
  std::string group_id;
  std::string title;
  std::string start;
  std::string end;
  std::vector<std::string> participants;
  std::string location;
  std::string notes;
  std::string created_at;
  std::string updated_at;
  std::string created_by;
};

// The rooms' notes, tasks and events. Callers hold the store lock (`Groups::lock`) around
// every call; a failure is the store's own text.
class GroupStore {
 public:
  virtual ~GroupStore() = default;
  // The room's notes as finished text for the model.
  virtual std::string notes_tool_list(const std::string& group) = 0;
  virtual std::string notes_tool_get(const std::string& group, const std::string& note_id) = 0;
  // A stored note, deleted ones included.
  virtual std::optional<GroupNote> get_note(const std::string& group, const std::string& note_id) = 0;
  // Creates the note or replaces its title and content (clearing a deleted mark).
  virtual core::Result<GroupNote> save_note(const std::string& group, const std::string& note_id,
                                            const std::string& title, const std::string& content,
                                            const std::string& author, const std::string& change) = 0;
  virtual core::Result<void> delete_note(const std::string& group, const std::string& note_id,
                                         const std::string& author) = 0;
  virtual core::Result<GroupNote> set_note_pinned(const std::string& group, const std::string& note_id, bool pinned,
                                                  const std::string& author) = 0;
  // Open tasks first (earliest readable due, then priority), the others most recently updated first.
  virtual std::vector<OfficeTask> list_tasks(const std::string& group) = 0;
  virtual std::optional<OfficeTask> get_task(const std::string& group, const std::string& task_id) = 0;
  // Trims and requires the title, stamps the task and stores it under its id.
  virtual core::Result<OfficeTask> save_task(const std::string& group, OfficeTask task) = 0;
  // The room's events sorted by start: those on `day` (%Y-%m-%d, local), or without a day the
  // ones from an hour ago on.
  virtual std::vector<OfficeEvent> list_events(const std::string& group, const std::optional<std::string>& day) = 0;
  // Trims and requires the title, requires a readable start, stamps and stores the event.
  virtual core::Result<OfficeEvent> save_event(const std::string& group, OfficeEvent event) = 0;
};

// The office services around the store. They take the locks they need themselves.
class GroupOffice {
 public:
  virtual ~GroupOffice() = default;
  // The morning digest of every room; entries name their room unless its title is `label`.
  virtual std::string compose_digest(const std::string& label) = 0;
  // The file `archive_file` would move for these arguments (a relative path taken inside the
  // workspace folder); nothing when it would refuse before touching any file.
  virtual std::optional<std::filesystem::path> archive_source(const std::string& workspace, const std::string& path,
                                                              const std::optional<std::string>& group) = 0;
  // Moves the file into the workspace's archive; the success text, or the refusal.
  virtual core::Result<std::string> archive_file(const std::string& workspace, const std::string& path,
                                                 const std::string& category, const std::optional<std::string>& group,
                                                 const std::string& author) = 0;
  // Appends a system message with `meta` to the room's transcript and announces it.
  virtual core::Result<void> post_system_note(const std::string& group, const std::string& text,
                                              const nlohmann::ordered_json& meta) = 0;
};

// What a tool handle carries of the rooms: the store behind the application's one lock, the
// office services and the wall clock that marks overdue tasks.
struct Groups {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<GroupStore> store;
  std::shared_ptr<GroupOffice> office;
  std::shared_ptr<RoomDirectory> rooms;  // the rooms' titles and automatic output
  std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tools
