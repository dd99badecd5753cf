/*
 * Carries out two tools that act on the run and answers each with plain text, refusals included. A
 * lesson call copies its arguments into a request and returns whatever the hook answers. A persona
 * call without an agent name lists the choices; with one it fills the run's persona slot, then
 * relabels the stored message, then announces the change on the event bus. The slot is shared
 * state and is read and written only under persona_mu.
 */
#include "agent/runner/run_tools.hpp"

#include "agent/dispatch/tool_ops.hpp"
#include "agent/parts.hpp"
#include "agents/agents.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"

namespace agent::runner {

namespace {

using core::json::Json;

// A JSON string argument, else the empty text.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string learn_lesson(const AgentRunContext& ctx, const Json& args) {
  const auto& hook = ctx.services.hooks.learn_lesson;
  if (!hook) return dispatch::not_available("learn_lesson");
  LessonRequest req;
  // Only the exact text "skill" selects a skill; a missing, misspelt or non-string kind becomes
  // "rule".
  req.kind = text_arg(args, "kind") == "skill" ? "skill" : "rule";
  req.intent = text_arg(args, "intent");
  req.reason = text_arg(args, "reason");
  // Present only as a non-empty string; blanks count as present and are kept as they are.
  if (std::string trigger = text_arg(args, "trigger"); !trigger.empty()) req.trigger = std::move(trigger);
  req.agent = ctx.agent;
  return hook(*ctx.services.app, req);
}

std::string switch_persona(const AgentRunContext& ctx, const Json& args) {
  // Returns a copy so that persona_mu is released at once: it is not held during the agent
  // lookups, and the later write can lock it again.
  auto slot_copy = [&] {
    std::lock_guard g(*ctx.persona_mu);
    return *ctx.active_persona;
  };
  // A run whose slot already holds a persona counts as an AUTO run.
  if (!ctx.config.auto_mode && !slot_copy()) return "switch_persona is only available in AUTO mode.";
  auto& app = *ctx.services.app;
  const auto all = agents::list(app.data_dir());
  // A name of blanks trims to empty and so asks for the list; any other name must match exactly,
  // case included.
  const std::string wanted(core::text::trim(text_arg(args, "agent")));
  if (wanted.empty()) {
    std::string lines;
    for (const auto& a : all) {
      if (a.name == "auto" || a.mode == "auto") continue;
      if (!lines.empty()) lines += "\n";
      lines += "- " + a.name + " (mode: " + a.mode + "): " + a.title;
    }
    return "Available agents for switch_persona (pass one as the `agent` argument):\n" + lines;
  }
  const agents::Agent* chosen = nullptr;
  for (const auto& a : all)
    if (a.name == wanted) {
      chosen = &a;
      break;
    }
  if (!chosen)
    return "Unknown agent '" + wanted + "'. Call switch_persona with no arguments to list available agents.";
  std::string directives = agents::effective_persona(app.data_dir(), chosen->name, chosen->mode);
  // Compares names only, so calling again with the current persona changes no label and emits no
  // event.
  if (auto current = slot_copy(); current && current->name == chosen->name)
    return "Already on persona '" + chosen->name + "'. Nothing to switch.";
  {
    std::lock_guard g(*ctx.persona_mu);
    *ctx.active_persona = AutoPersona{chosen->name, chosen->mode, std::move(directives)};
  }

  app.sessions.with([&](stores::sessions::SessionStore& s) {
    s.update_message(ctx.session_id, ctx.message_id, {{"mode", Json(chosen->mode)}, {"agent", Json(chosen->name)}});
  });
  // Reads the message back after the update so that the event carries the stored form with its new
  // labels; if it isn't found, only the persona part below is emitted.
  auto stored = app.sessions.with(
      [&](stores::sessions::SessionStore& s) { return s.get_message(ctx.session_id, ctx.message_id); });
  if (stored) {
    Json props = Json::object();
    props["message_id"] = ctx.message_id;
    props["message"] = stored->to_json();
    app.bus().emit(ctx.session_id, "message.updated", props);
  }
  Json part = Json::object();
  part["type"] = "persona_switch";
  part["agent"] = chosen->name;
  part["mode"] = chosen->mode;
  part["title"] = chosen->title;
  app.bus().emit_message_part(ctx.session_id, ctx.message_id, tag_part(std::move(part), ctx.agent));
  return "Switched persona to '" + chosen->name + "' (mode: " + chosen->mode +
         "). The new persona applies from the next step.";
}

}  // namespace agent::runner
