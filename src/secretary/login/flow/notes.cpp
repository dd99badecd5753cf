/*
 * Carries a login flow's messages to the user over two routes: lasting notes written to the
 * session store and then announced on the bus, and passing progress events that go to the bus
 * alone. screenshot_within supplies the optional picture for the latter, and pause gives the flow
 * a wait that a stop request can end.
 */
#include "secretary/login/flow/notes.hpp"

#include <future>

#include "agent/parts.hpp"
#include "secretary/abandonable.hpp"
#include "stores/json_files.hpp"

namespace secretary::login {

using core::json::Json;

void login_note(app_state::AppState& state, const std::string& session_id, const std::string& text) {
  using stores::sessions::SessionStore;
  // The message is added first because the update below needs its id. This copy is taken before
  // the parts exist, so "message.created" carries the bare message and "message.completed" the
  // finished one.
  auto added = state.sessions.with([&](SessionStore& s) { return s.add_message(session_id, "assistant", text, {}); });
  Json part = agent::tag_part(Json{{"type", "text"}, {"id", "text-" + stores::new_id()}, {"text", text}}, "secretary");
  auto stored = state.sessions.with([&](SessionStore& s) {
    Json parts = Json::array();
    parts.push_back(part);
    s.update_message(session_id, added.id,
                     {{"content", Json(text)}, {"parts", std::move(parts)}, {"agent", Json("secretary")},
                      {"completed_at", Json(stores::now_iso())}});
    return s.get_message(session_id, added.id);
  });
  // Events go out after both store calls, so a listener that reads the session on
  // "message.created" already finds the full text.
  state.bus().emit(session_id, "message.created", added.to_json());
  state.bus().emit_message_part(session_id, added.id, part);
  state.bus().emit(session_id, "message.completed",
                   Json{{"message_id", added.id}, {"message", stored ? stored->to_json() : Json(nullptr)}});
}

std::optional<std::string> screenshot_within(const std::shared_ptr<cdp::CdpBackend>& browser,
                                             std::chrono::milliseconds limit) {
  if (!browser) return std::nullopt;
  // The screenshot runs on its own thread holding the browser, so a page that does not answer
  // costs the flow only the limit; the late answer is dropped.
  auto future = start_abandonable([browser] {
    auto shot = browser->screenshot(std::nullopt);
    // An empty picture counts as a failure; otherwise the caller would get a data URL with a
    // prefix and no image.
    return shot && !shot->empty() ? std::optional<std::string>(*shot) : std::nullopt;
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  auto b64 = future.get();
  if (!b64) return std::nullopt;
  return "data:image/png;base64," + *b64;
}

void emit_login_progress(app_state::AppState& state, std::string_view app_id, std::string_view note,
                         const std::optional<std::string>& snapshot) {
  Json props{{"id", app_id}, {"note", note}};
  // Without a picture the key is left out rather than sent as null.
  if (snapshot) props["snapshot"] = *snapshot;
  state.bus().emit_global("secretary.login_progress", props);
}

bool pause(const LoginEnv& env, std::chrono::milliseconds d) { return env.waits.clock->sleep_for(d, env.waits.stop); }

}  // namespace secretary::login
