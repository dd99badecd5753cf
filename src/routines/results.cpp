// The failure policy of routines: a warning changes only the status, errors are counted and
// the third in a row stops the routine, a panic stops it at once. Only a rerun clears a
// stopped routine.
#include "app_state/app_state.hpp"
#include "routines/tasks.hpp"
#include "stores/json_files.hpp"

namespace routines {

bool record_routine_result(app_state::AppState& app, const std::string& routine_id, const std::string& result,
                           const std::string& note_text) {
  if (result != "success" && result != "warning" && result != "error" && result != "panic") return false;
  std::optional<Json> event;
  bool stopped = false;
  update_list(app.data_dir(), [&](std::vector<Routine>& list) {
    Routine* r = find(list, routine_id);
    if (!r) return false;
    const std::string note = clamp_note(note_text);
    if (result == "success") {
      r->last_status = "success";
      r->status_note.clear();
      r->error_streak = 0;
    } else if (result == "warning") {
      r->last_status = "warning";
      r->status_note = note;
    } else if (result == "error") {
      if (r->error_streak < UINT32_MAX) ++r->error_streak;
      if (r->error_streak <= 2) {
        r->last_status = "error";
        r->status_note = note;
      } else {
        r->last_status = "panic";
        r->status_note = note.empty() ? std::to_string(r->error_streak) + " consecutive failed runs" : note;
        stopped = !r->panicked;
        r->panicked = true;
        r->next_run.clear();
      }
    } else {
      r->last_status = "panic";
      r->status_note = note;
      stopped = !r->panicked;
      r->panicked = true;
      r->next_run.clear();
    }
    r->updated_at = stores::now_iso();
    Json props = Json::object();
    props["routine_id"] = r->id;
    props["session_id"] = r->session_id;
    props["title"] = r->title;
    props["status"] = r->last_status;
    props["panicked"] = r->panicked;
    props["note"] = r->status_note;
    event = std::move(props);
    return true;
  });
  if (event) app.bus().emit_global("routine.status", *event);
  return stopped;
}

}  // namespace routines
