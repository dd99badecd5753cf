/*
 * Replaces the older part of a session, for the model's purposes, by a summary that a model
 * writes. The core reads the messages once, finds the cut and the message that will carry the
 * result, and turns everything before the cut into a transcript. It then settles provider and
 * model, asks for the summary, and stores it as a "compaction" part on the newest assistant
 * message. Events go out after the store has been written. The HTTP endpoint only reads the
 * optional overrides and translates the outcome.
 */
#include "api/sessions/compaction.hpp"

#include "agent/parts.hpp"
#include "api/sessions/compact_transcript.hpp"
#include "api/http/json_body.hpp"
#include "api/sessions/sessions.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "stores/json_files.hpp"

namespace api::sessions {

CompactError::CompactError(int s, std::string message) : status(s), body(Json::object()) {
  body["error"] = std::move(message);
}

// Relies on the constructor having set `error` to a string: reading a missing key of a const
// object is not allowed.
const std::string& CompactError::message() const { return body["error"].get_ref<const std::string&>(); }

namespace {

// What step 3 derives from one copy of the session's messages.
struct HistoryView {
  size_t cut = 0;
  std::string target_id;
  std::string remembered_provider;
  std::string remembered_model;
  std::optional<std::string> previous_summary;
  std::vector<models::Message> messages;
};

// Takes the messages by value and searches them from the end several times; they are moved into
// the view last, because each search still reads them.
HistoryView view_of(std::vector<models::Message> messages) {
  HistoryView v;
  const size_t n = messages.size();
  // The cut: the last user message that is not queued, else the last message.
  if (n > 0) {
    v.cut = n - 1;
    // The index is tested before it is decremented, so the unsigned counter ends cleanly at 0. For
    // user, assistant, user, assistant the cut is 2: the first two messages are summarised and the
    // last exchange stays.
    for (size_t i = n; i-- > 0;) {
      if (messages[i].role == "user" && !messages[i].queued) {
        v.cut = i;
        break;
      }
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (messages[i].role == "assistant") {
      v.target_id = messages[i].id;
      break;
    }
  }
  for (size_t i = n; i-- > 0;) {
    // Searched apart from the target, since the newest assistant message may have no model id; an
    // older one then supplies provider and model together.
    if (messages[i].role == "assistant" && !messages[i].model_id.empty()) {
      v.remembered_provider = messages[i].provider_id;
      v.remembered_model = messages[i].model_id;
      break;
    }
  }
  // The newest compaction part decides the previous summary (none when its summary is not
  // a string).
  bool found = false;
  for (size_t i = n; i-- > 0 && !found;) {
    const auto& parts = messages[i].parts;
    for (size_t j = parts.size(); j-- > 0;) {
      const Json& p = parts[j];
      if (p.is_object() && p.contains("type") && p["type"] == "compaction") {
        if (p.contains("summary") && p["summary"].is_string()) v.previous_summary = p["summary"].get<std::string>();
        // Set even when the summary is not a string, so the search does not fall back to an older,
        // outdated summary.
        found = true;
        break;
      }
    }
  }
  v.messages = std::move(messages);
  return v;
}

// An empty override counts as none given.
std::string chosen(const std::optional<std::string>& requested, const std::string& remembered) {
  return requested && !requested->empty() ? *requested : remembered;
}

bool has_model(const models::Provider& p, const std::string& model_id) {
  for (const auto& m : p.models) {
    if (m.id == model_id) return true;
  }
  return false;
}

}  // namespace

// Refusals come back as values with their HTTP status: 404 for an unknown session, 409 for a busy
// one, 400 when there is nothing or no model to work with, 502 when the model gives no summary.
// Nothing is stored or emitted before all of these are passed.
std::variant<Json, CompactError> compact_session_core(app_state::AppState& state, const std::string& sid,
                                                      const std::optional<std::string>& provider_id,
                                                      const std::optional<std::string>& model_id, bool is_auto) {
  auto session = state.sessions.with([&](stores::sessions::SessionStore& s) { return s.get_session(sid); });
  if (!session) return CompactError(404, "Session not found");
  if (session->state == "working") return CompactError(409, "Session is busy \u2014 wait for the run to finish");

  HistoryView view =
      view_of(state.sessions.with([&](stores::sessions::SessionStore& s) { return s.get_messages(sid); }));
  // A cut of 0 means that no message lies before the kept tail, as with an empty session or a
  // single exchange.
  if (view.target_id.empty() || view.cut == 0) return CompactError(400, "Nothing to compact yet");
  std::vector<models::Message> older(view.messages.begin(), view.messages.begin() + static_cast<long>(view.cut));
  const std::string transcript = compact_transcript(older);
  if (core::text::trim(transcript).empty()) return CompactError(400, "Nothing to compact yet");

  std::string model = chosen(model_id, view.remembered_model);
  const std::string wanted_provider = chosen(provider_id, view.remembered_provider);
  // Tried in order: the provider asked for or remembered, the first one that lists the wanted
  // model, then the first one with both a key and models.
  std::optional<models::Provider> provider = state.providers.with([&](stores::providers::ProviderStore& s) {
    if (auto p = s.get_provider(wanted_provider)) return p;
    const auto all = s.list();
    for (const auto& p : all) {
      if (has_model(p, model)) return std::optional<models::Provider>(p);
    }
    for (const auto& p : all) {
      if (!p.api_key.empty() && !p.models.empty()) return std::optional<models::Provider>(p);
    }
    return std::optional<models::Provider>();
  });
  if (!provider) return CompactError(400, "No provider configured to run the compaction");
  // Reached without a model when neither the request nor the history names one; the chosen
  // provider's first model is used.
  if (model.empty()) {
    model = state.providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.get_provider(provider->id);
      return p && !p->models.empty() ? p->models.front().id : std::string();
    });
    if (model.empty()) return CompactError(400, "No model available to run the compaction");
  }

  // The earlier summary goes into the instruction, so the new one can build on it.
  const std::string prompt = transcript + "\n\n" + agent::compaction_instruction(view.previous_summary);
  llm::LlmConfig config;
  config.provider = provider->id;
  config.model = model;
  if (!provider->api_key.empty()) config.api_key = provider->api_key;
  if (!provider->base_url.empty()) config.base_url = provider->base_url;
  config.max_tokens = kCompactionMaxTokens;
  auto reply = llm::generate::generate(config, {llm::ChatRequestMessage::simple("user", prompt)}, {});
  if (!reply.ok()) return CompactError(502, "Compaction failed: " + reply.error().to_string());
  const std::string summary(core::text::trim(reply.value().text));
  // An empty summary counts as a failure, so no blank compaction part is stored.
  if (summary.empty()) return CompactError(502, "Compaction timed out");

  Json part = Json::object();
  part["type"] = "compaction";
  part["id"] = "compaction-c" + stores::new_id();
  part["auto"] = is_auto;
  part["summary"] = summary;
  // Marks where the unsummarised messages begin: the message at the cut itself is not part of the
  // summary.
  part["tail_start_id"] = view.messages[view.cut].id;
  part = agent::tag_part(std::move(part), "main");

  state.sessions.with([&](stores::sessions::SessionStore& s) {
    // The messages are read again because the model call ran since the view was taken; appending
    // to the view's copy would drop parts stored on the target meanwhile.
    for (const auto& m : s.get_messages(sid)) {
      if (m.id != view.target_id) continue;
      std::vector<Json> parts = m.parts;
      parts.push_back(part);
      s.update_message(sid, view.target_id, {{"parts", Json(parts)}});
      break;
    }
  });
  state.bus().emit_message_part(sid, view.target_id, part);
  Json compacted = Json::object();
  compacted["id"] = sid;
  compacted["message_id"] = view.target_id;
  compacted["auto"] = is_auto;
  state.bus().emit(sid, "session.compacted", compacted);

  Json out = Json::object();
  out["ok"] = true;
  out["message_id"] = view.target_id;
  out["summary_chars"] = core::text::char_count(summary);
  return out;
}

Response compact_session(const ApiState& st, Request& req) {
  std::optional<std::string> provider_id, model_id;
  // Without a Content-Type the request counts as having no body, whatever it carries.
  if (req.header("content-type")) {
    Json body;
    if (auto refused = read_json_body(req, body)) return *refused;
    core::json::RecordReader r("CompactRequest");
    r.field("provider_id", provider_id, core::json::Need::Optional)
        .field("model_id", model_id, core::json::Need::Optional);
    if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  }
  auto outcome = compact_session_core(*st.app, req.param("sid"), provider_id, model_id, false);
  if (auto* err = std::get_if<CompactError>(&outcome)) return Response::json(err->status, err->body);
  return Response::json(200, std::get<Json>(outcome));
}

}  // namespace api::sessions
