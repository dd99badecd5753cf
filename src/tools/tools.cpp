/*
 * Builds a run's tool handle and implements what its tools share: pending images, the screen
 * scale, path resolution and event announcements. The constructor allocates the shared state, and
 * copies of the handle copy only the pointers, so a change through one copy shows in the others.
 * Images and scale each have their own mutex. Announcements build their JSON on the calling
 * thread, then pass it with the sink to a background job.
 */
#include "tools/tools.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "core/background.hpp"
#include "core/unicode.hpp"
#include "models/session.hpp"

namespace tools {

Tools::Tools(ToolContext c, std::shared_ptr<questions::QuestionService> q, std::shared_ptr<app_state::AppState> s,
             std::string sid, std::string mid)
    : ctx(std::move(c)),
      questions(std::move(q)),
      state(std::move(s)),
      session_id(std::move(sid)),
      message_id(std::move(mid)),
      images_(std::make_shared<Images>()),
      scale_(std::make_shared<Scale>()),
      computer_approved_(std::make_shared<std::atomic<bool>>(false)),
      unconfined_noted_(std::make_shared<std::atomic<bool>>(false)),
      navigation_refusals_(std::make_shared<NavigationRefusals>()),
      stop_chord_(make_stop_chord()) {}

// New runner objects are allocated instead of changing the old ones, so copies of the handle taken
// earlier keep their runners.
Tools Tools::with_runners(StaffRunner staff, WorkflowRunner workflow) && {
  staff_runner = std::make_shared<const StaffRunner>(std::move(staff));
  workflow_runner = std::make_shared<const WorkflowRunner>(std::move(workflow));
  return std::move(*this);
}

void Tools::push_pending_image(std::string tool, std::string data_url) {
  std::lock_guard g(images_->mu);
  images_->list.emplace_back(std::move(tool), std::move(data_url));
}

std::vector<std::pair<std::string, std::string>> Tools::take_pending_images() {
  std::lock_guard g(images_->mu);
  // The list is emptied under the same lock that reads it, so a queued image is handed out once.
  return std::exchange(images_->list, {});
}

void Tools::set_screen_scale(std::optional<std::pair<double, double>> scale) {
  std::lock_guard g(scale_->mu);
  scale_->value = scale;
}

std::optional<std::pair<double, double>> Tools::screen_scale() const {
  std::lock_guard g(scale_->mu);
  return scale_->value;
}

std::filesystem::path Tools::resolve_path(const std::filesystem::path& path) const {
  if (path.is_absolute() || !ctx.workdir) return path;
  return *ctx.workdir / path;
}

Json running_file_part(const std::string& tool, const std::string& path) {
  std::string dashed = tool;
  for (char& c : dashed)
    if (c == '_') c = '-';
  Json part = Json::object();
  part["type"] = "tool";
  // The same tool and path give the same id: write_file on a.txt gives "running-write-file-a.txt",
  // while the name keeps its underscore.
  part["id"] = "running-" + dashed + "-" + path;
  part["name"] = tool;
  part["state"] = "running";
  part["input"] = Json{{"path", path}};
  part["file"] = path;
  return part;
}

void Tools::emit_tool_running(const std::string& tool, const std::string& path) const {
  if (core::text::is_blank(path) || session_id.empty() || message_id.empty() || !events) return;
  Json part = running_file_part(tool, path);
  // The announcement goes out on its own thread: a tool never waits on the event bus.
  core::background::spawn([sink = events, sid = session_id, mid = message_id, part = std::move(part)] {
    sink->emit_message_part(sid, mid, part);
  });
}

void Tools::emit_todo_updated(const std::vector<models::Todo>& todos) const {
  if (!events) return;
  Json props = Json::object();
  props["session_id"] = session_id;
  // Set to an array first, so an empty list is announced as [] and not as null.
  props["todos"] = Json::array();
  for (const auto& t : todos) props["todos"].push_back(t.to_json());
  // The job holds its own reference to the sink, so it may outlive this handle.
  core::background::spawn([sink = events, sid = session_id, props = std::move(props)] {
    sink->emit(sid, "todo.updated", props);
  });
}

std::string truncate_str(std::string_view text, size_t max_chars) {
  if (core::text::char_count(text) <= max_chars) return std::string(text);
  // The mark comes on top of the limit: "abcdef" with 3 gives "abc…", four characters.
  return std::string(core::text::take_chars(text, max_chars)) + "…";
}

}  // namespace tools
