// The model-written session title that replaces the provisional one cut from the first
// message.
#include "api/chat/chat.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "app_state/app_state.hpp"

namespace api::sessions {

namespace {

// Trims white space, then every straight quote and apostrophe at either end.
std::string clean_title(std::string_view reply) {
  std::string_view t = core::text::trim(reply);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

void refine_session_title(const ApiState& st, const std::string& session_id, const std::string& text,
                          const std::string& provider, const std::string& model_id,
                          const std::optional<std::string>& api_key, const std::optional<std::string>& api_base) {
  // The provider decides the path, the headers and the body of the request, as for the turn
  // itself: an Anthropic-style or Ollama-style provider does not speak chat completions.
  llm::LlmConfig cfg;
  cfg.provider = provider;
  cfg.model = model_id;
  cfg.api_key = api_key;
  cfg.base_url = api_base;
  std::vector<llm::ChatRequestMessage> messages = {llm::ChatRequestMessage::simple(
      "user",
      "Return ONLY a short title (max 6 words) for this user request, written in the SAME language as the user "
      "request. No explanation, no quotes.\nUser request: " +
          text)};
  auto reply = llm::generate::generate(cfg, messages, {});
  if (!reply.ok()) return;
  std::string cleaned = clean_title(reply.value().text);
  if (core::text::trim(cleaned).empty()) return;
  const std::string title = truncate_title(cleaned, 80);
  if (title.empty()) return;
  app_state::AppState& app = *st.app;
  app.sessions.with([&](stores::sessions::SessionStore& s) { s.update_session(session_id, {{"title", Json(title)}}); });
  auto session = app.sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(session_id); });
  if (session) app.bus().emit(session_id, "session.updated", session->to_json());
}

}  // namespace api::sessions
