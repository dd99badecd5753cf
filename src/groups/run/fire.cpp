/*
 * Turns a configured trigger into a message in its room. The room and trigger are copied under the
 * store's mutex, which is released before the text is composed and posted, because composing the
 * digest and posting both lock it themselves. The variables used for rendering also travel in the
 * message's metadata.
 */
#include "groups/run/fire.hpp"

#include <mutex>

#include "core/unicode.hpp"
#include "groups/out.hpp"
#include "stores/json_files.hpp"

namespace groups::run {

using core::json::Json;

// With config {"path": "in"}, input {"path": "a.txt", "group": "x"} and the title "Desk", the path
// is "a.txt" and the group "Desk".
Json trigger_variables(const types::GroupTrigger& trigger, const std::string& room_title, const Json& input) {
  Json vars = trigger.config;
  if (!vars.is_object()) return vars;
  if (input.is_object())
    for (const auto& [k, v] : input.items()) vars[k] = v;
  vars["group"] = room_title;
  vars["trigger"] = trigger.label;
  vars["time"] = stores::now_iso();
  return vars;
}

core::Result<types::GroupMessage> fire_trigger(const api::ApiState& st, const std::string& room_id,
                                               const std::string& trigger_id, Json input) {
  auto store = out::store_of(*st.app);
  if (!store) return core::fail("the group store is not available in this process");
  std::optional<types::Group> room;
  std::optional<types::GroupTrigger> trigger;
  {
    std::lock_guard g(*store->lock());
    room = store->get(room_id);
    if (!room) return core::fail("group '" + room_id + "' not found");
    for (const auto& t : room->triggers)
      if (t.id == trigger_id) {
        trigger = t;
        break;
      }
  }
  if (!trigger) return core::fail("trigger '" + trigger_id + "' not found");
  // Only the trigger's own switch is checked here; a disabled room is refused later by the
  // posting, since the role is "trigger".
  if (!trigger->enabled) return core::fail("trigger is disabled");

  std::string tmpl;
  if (trigger->config.is_object())
    if (auto t = trigger->config.find("template"); t != trigger->config.end() && t->is_string())
      tmpl = t->get<std::string>();
  Json vars = trigger_variables(*trigger, room->title, input);

  std::string text;
  // For a briefing the template is just the heading. The digest is added after rendering, so
  // placeholder-like text inside it stays as written. A template of spaces gives the default
  // heading, while the other kinds use their default only for an empty template.
  if (trigger->kind == "briefing") {
    const std::string digest = store->compose_digest(room->title);  // takes the store lock itself
    const std::string header(core::text::trim(tmpl));
    text = (header.empty() ? "☀️ Morning briefing — " + room->title + ":" : out::render(header, vars)) + "\n" + digest;
  } else {
    text = tmpl.empty() ? "⚡ Trigger " + trigger->label + " fired" : out::render(tmpl, vars);
  }

  Json meta = Json::object();
  meta["trigger_id"] = trigger->id;
  meta["trigger_kind"] = trigger->kind;
  // Moved last, since the rendering above still reads the variables.
  meta["vars"] = std::move(vars);
  return out::post_message(st, room_id, "trigger", "trigger", text, std::move(meta));
}

}  // namespace groups::run
