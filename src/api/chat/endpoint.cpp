// POST /api/chat: stores the user's message in its session and either hands it to a running
// Zaderurud job, queues it behind the session's running turn, or settles the provider,
// credentials, model and thinking of a new turn and starts it in the background. The answer
// comes at once; the turn's progress reaches the client as events.
#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "agent/parts.hpp"
#include "secretary/ops/state.hpp"
#include "core/unicode.hpp"
#include "llm/efforts.hpp"
#include "memory_extract/extractor.hpp"
#include "app_state/app_state.hpp"
#include "staff/run/run.hpp"
#include "stores/json_files.hpp"
#include "stores/providers.hpp"
#include "wisdom/scribe.hpp"

namespace api::sessions {

namespace {

using Store = stores::sessions::SessionStore;

struct SendMessageRequest {
  std::optional<std::string> session_id;
  std::string content;
  std::string model_id = providers::default_model();
  std::string provider_id;
  std::string provider = providers::default_provider();
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> working_dir;
  std::string workspace_id;
  std::string directory;
  std::string agent = default_agent();
  std::vector<Json> attachments;
  std::string mode = default_build();
  std::string guard = default_guard();
  std::optional<std::string> surface;
  std::optional<std::string> reasoning_effort;
  bool enabled_memory = true;
};

// The keys in record order: the positional (array) form of the body follows it.
const char* const kFieldOrder[] = {"session_id", "content", "model_id",  "provider_id", "provider",    "api_key",
                                   "api_base",   "working_dir", "workspace_id", "directory", "agent",  "attachments",
                                   "mode",       "guard",   "surface",   "reasoning_effort", "enabled_memory"};

core::Status read_request(const Json& body, SendMessageRequest& r) {
  Json obj = body;
  if (body.is_array()) {
    if (body.size() < 2)
      return core::fail("invalid length " + std::to_string(body.size()) +
                        ", expected struct SendMessageRequest with 17 elements");
    if (body.size() > std::size(kFieldOrder))
      return core::fail("invalid length " + std::to_string(body.size()) +
                        ", expected struct SendMessageRequest with 17 elements");
    obj = Json::object();
    for (size_t i = 0; i < body.size(); ++i) obj[kFieldOrder[i]] = body[i];
  }
  using core::json::Need;
  core::json::RecordReader rd("SendMessageRequest");
  rd.field("session_id", r.session_id)
      .field("content", r.content, Need::Required)
      .field("model_id", r.model_id)
      .field("provider_id", r.provider_id)
      .field("provider", r.provider)
      .field("api_key", r.api_key)
      .field("api_base", r.api_base)
      .field("working_dir", r.working_dir)
      .field("workspace_id", r.workspace_id, Need::Optional, {"project_id"})
      .field("directory", r.directory)
      .field("agent", r.agent)
      .field("attachments", r.attachments)
      .field("mode", r.mode)
      .field("guard", r.guard)
      .field("surface", r.surface)
      .field("reasoning_effort", r.reasoning_effort)
      .field("enabled_memory", r.enabled_memory);
  return rd.read(obj);
}

bool has_enabled_model(const models::Provider& p) {
  for (const auto& m : p.models)
    if (m.enabled) return true;
  return false;
}

// Two base addresses name the same endpoint when they agree once trimmed and without
// trailing slashes.
bool same_base(const std::string& a, const std::string& b) {
  return stores::providers::normalize_base_url(a) == stores::providers::normalize_base_url(b);
}

// The provider, key and base address a turn uses. Stored providers fill only what the
// request lacks: a request that names an address of its own keeps it, its key and its
// provider, and a provider picked from the store for it is not taken as the turn's provider
// (its models are not discovered at its own address). A stored key only ever travels to its
// own provider's address. A blank key or address in the request counts as absent.
struct Credentials {
  std::string provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<models::Provider> chosen;
};

Credentials settle_credentials(app_state::AppState& app, const SendMessageRequest& req) {
  Credentials c;
  c.provider = req.provider;
  auto given = [](const std::optional<std::string>& v) {
    return v && !core::text::is_blank(*v) ? v : std::nullopt;
  };
  c.api_key = given(req.api_key);
  c.api_base = given(req.api_base);
  const bool own_base = c.api_base.has_value();
  auto may_take_key = [&](const models::Provider& p) {
    return !c.api_base || same_base(*c.api_base, p.base_url);
  };
  std::vector<models::Provider> all = app.providers.with([&](stores::providers::ProviderStore& s) { return s.list(); });
  if (!req.provider_id.empty()) {
    for (const auto& p : all) {
      if (p.id != req.provider_id || !has_enabled_model(p)) continue;
      c.provider = p.name;
      if (!c.api_key && !p.api_key.empty() && may_take_key(p)) c.api_key = p.api_key;
      if (!c.api_base && !p.base_url.empty()) c.api_base = p.base_url;
      c.chosen = p;
    }
  }
  if ((!c.chosen || (!c.api_key && !c.api_base)) && !all.empty()) {
    auto pick_by = [&](auto pred) -> const models::Provider* {
      for (const auto& p : all)
        if (pred(p)) return &p;
      return nullptr;
    };
    const models::Provider* pick = pick_by([](const models::Provider& p) {
      return has_enabled_model(p) && !p.api_key.empty() && !p.base_url.empty();
    });
    if (!pick) pick = pick_by([](const models::Provider& p) { return has_enabled_model(p) && !p.api_key.empty(); });
    if (!pick) pick = pick_by([](const models::Provider& p) { return !p.api_key.empty() && !p.base_url.empty(); });
    if (!pick) pick = pick_by([](const models::Provider& p) { return !p.api_key.empty(); });
    if (!pick) pick = &all.front();
    // The pick's key goes with the pick's own address only.
    const bool key_from_pick = !c.api_key && !pick->api_key.empty() && may_take_key(*pick);
    if (key_from_pick) c.api_key = pick->api_key;
    if (!c.api_base && !pick->base_url.empty()) c.api_base = pick->base_url;
    if (!c.chosen && (!own_base || same_base(*c.api_base, pick->base_url))) {
      c.provider = pick->name;
      c.chosen = *pick;
    }
  }
  return c;
}

Json answer(const std::string& sid, const std::string& mid, bool queued = false) {
  Json out = Json::object();
  out["session_id"] = sid;
  out["message_id"] = mid;
  if (queued) out["queued"] = true;
  return out;
}

}  // namespace

Response send_message(const ApiState& st, Request& http) {
  Json body;
  if (auto refused = read_json_body(http, body)) return *refused;
  SendMessageRequest req;
  if (auto read = read_request(body, req); !read.ok()) return unfit_body(read.error().message);
  app_state::AppState& app = *st.app;

  // 1. Session.
  auto [session, created] =
      app.sessions.with([&](Store& s) { return s.get_or_create_session(req.session_id, req.workspace_id, req.directory); });
  const std::string sid = session.id;
  if (created) app.bus().emit(sid, "session.created", session.to_json());

  // 2. Text. A Zaderurud turn on an inbound-message text gets the rooms on duty as they are now.
  const std::string text = session.agent == "secretary" || req.agent == "secretary"
                               ? staff::run::refresh_groups_on_duty(st, req.content)
                               : req.content;

  // 3. The user message with its attachment parts.
  models::Message user = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "user", text, build_attachment_parts(req.attachments));
    s.update_message(sid, added.id, {{"mode", Json(req.mode)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", user.to_json());

  // 4. A running Zaderurud job of this session takes the text as a note.
  std::optional<std::string> job_key;
  app.secretary_job_sessions.with([&](auto& m) {
    if (auto it = m.find(sid); it != m.end()) job_key = it->second;
  });
  if (job_key) {
    app.push_pipeline_note(*job_key, text);
    app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}}); });
    Json working = Json::object();
    working["id"] = sid;
    app.bus().emit(sid, "session.working", working);
    return Response::json(200, answer(sid, user.id));
  }

  // 5. Correction intake (decides at once; the review runs in the wisdom service's task).
  ::wisdom::scribe::maybe_ingest(st.app, sid, user.id, text);

  // 6. Working directory.
  std::string workdir;
  if (!session.directory.empty()) workdir = session.directory;
  else if (req.working_dir) workdir = *req.working_dir;
  else workdir = current_dir_text();

  // 7. The idle-time memory extraction check.
  if (auto ex = memory_extract::find(app))
    ex->maybe_extract_idle(sid, workdir.empty() ? std::nullopt : std::optional(workdir));

  // 8. Provider and credentials.
  Credentials cred = settle_credentials(app, req);
  std::string model_id = req.model_id;

  // 9. Model discovery for a store whose providers list no models at all.
  std::optional<std::string> discovery_error;
  if (cred.chosen && cred.chosen->models.empty()) {
    bool all_empty = app.providers.with([](stores::providers::ProviderStore& s) {
      auto list = s.list();
      if (list.empty()) return false;
      for (const auto& p : list)
        if (!p.models.empty()) return false;
      return true;
    });
    if (all_empty) {
      auto found = providers::auto_discover_provider_models(st, *cred.chosen);
      if (!found.ok()) discovery_error = found.error().message;
      else if (found.value().empty()) discovery_error = "No models found for provider '" + cred.chosen->name + "'";
      else model_id = found.value().front().id;
    }
  }

  // 10. What the named provider's model says about itself.
  std::optional<bool> supports_thinking;
  std::optional<std::string> model_effort;
  std::optional<std::vector<std::string>> supported_efforts;
  bool image_input = false;
  if (!req.provider_id.empty()) {
    auto p = app.providers.with([&](stores::providers::ProviderStore& s) { return s.get_provider(req.provider_id); });
    if (p) {
      for (const auto& m : p->models) {
        if (m.id != model_id) continue;
        supports_thinking = m.supports_thinking;
        if (m.reasoning_effort && !core::text::is_blank(*m.reasoning_effort)) model_effort = m.reasoning_effort;
        supported_efforts = m.supported_efforts;
        image_input = m.supports_image.value_or(false);
        break;
      }
    }
  }

  // 11. Thinking and reasoning effort.
  bool thinking = supports_thinking.value_or(true);
  bool thinking_unknown = !supports_thinking && !req.provider_id.empty();
  const std::optional<std::string> requested = normalize_reasoning_effort(req.reasoning_effort);
  // A turn of the Zaderurud takes its thinking mode from the default company's configuration.
  std::optional<std::string> thinking_mode;
  if (req.agent == "secretary")
    if (auto sm = secretary::manager_of(app)) thinking_mode = sm->load().thinking_mode;
  const bool says_no_thinking = supports_thinking == std::optional<bool>(false);
  std::optional<std::string> effort;
  auto fast = [&] {
    thinking = false;
    thinking_unknown = false;
  };
  if (requested == std::optional<std::string>("off")) {
    fast();
    effort = "none";
  } else if (requested && says_no_thinking) {
    fast();
  } else if (requested) {
    thinking = true;
    effort = requested;
  } else if (thinking_mode == std::optional<std::string>("accurate")) {
    if (says_no_thinking) fast();
    else {
      thinking = true;
      effort = model_effort.value_or("high");
    }
  } else if (thinking_mode == std::optional<std::string>("fast")) {
    fast();
  } else if (thinking_mode) {
    if (says_no_thinking) fast();
    else {
      thinking = true;
      effort = "low";
    }
  }
  if (effort && supported_efforts && !supported_efforts->empty()) {
    if (auto mapped = llm::efforts::map_reasoning_effort(*effort, *supported_efforts)) effort = mapped;
  }

  // 12. Surface.
  app_state::Surface surface = req.surface && !core::text::is_blank(*req.surface) ? app_state::surface::parse(*req.surface)
                                                                              : app.surface.get();

  // 13. Queue behind a working turn.
  auto now = app.sessions.with([&](Store& s) { return s.get_session(sid); });
  if (now && now->state == "working") {
    models::QueuedSend q;
    q.message_id = user.id;
    q.text = text;
    q.model_id = model_id;
    q.provider = cred.provider;
    q.api_key = cred.api_key;
    q.api_base = cred.api_base;
    q.provider_id = req.provider_id;
    q.thinking = thinking;
    q.reasoning_effort = effort;
    q.directory = workdir;
    q.attachments = req.attachments;
    q.mode = req.mode;
    q.agent = req.agent;
    q.guard = req.guard;
    q.memory = req.enabled_memory;
    q.surface = std::string(app_state::surface::name(surface));
    auto queued = app.sessions.with([&](Store& s) {
      s.queue_message(sid, std::move(q));
      return s.get_message(sid, user.id);
    });
    if (queued) {
      Json props = Json::object();
      props["message_id"] = user.id;
      props["message"] = queued->to_json();
      app.bus().emit(sid, "message.updated", props);
    }
    return Response::json(200, answer(sid, user.id, true));
  }

  // 14. Working.
  app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("working")}, {"agent", Json(req.agent)}}); });
  {
    Json working = Json::object();
    working["id"] = sid;
    app.bus().emit(sid, "session.working", working);
  }

  // 15. A provisional title now, the model's title in the background.
  if (is_default_title(session.title)) {
    auto titled = app.sessions.with([&](Store& s) {
      s.update_session(sid, {{"title", Json(truncate_title(text, 80))}});
      return s.get_session(sid);
    });
    if (titled) app.bus().emit(sid, "session.updated", titled->to_json());
    spawn_background([st, sid, text, provider = cred.provider, model_id, key = cred.api_key, base = cred.api_base] {
      refine_session_title(st, sid, text, provider, model_id, key, base);
    });
  }

  // 16. The reply message the turn fills.
  models::Message reply = app.sessions.with([&](Store& s) {
    models::Message added = s.add_message(sid, "assistant", "", {});
    s.update_message(sid, added.id, {{"mode", Json(req.mode)}, {"agent", Json(req.agent)}});
    return s.get_message(sid, added.id).value_or(added);
  });
  app.bus().emit(sid, "message.created", reply.to_json());

  // 17. A failed discovery ends the exchange in the reply message.
  if (discovery_error) {
    const std::string error_text = "Error: " + *discovery_error;
    Json part = agent::tag_part(Json{{"type", "text"}, {"text", error_text}}, req.agent);
    app.sessions.with([&](Store& s) {
      s.update_message(sid, reply.id,
                       {{"content", Json(error_text)},
                        {"parts", Json::array({part})},
                        {"agent", Json(req.agent)},
                        {"completed_at", Json(stores::now_iso())}});
    });
    app.bus().emit_message_part(sid, reply.id, part);
    app.bus().emit_message_update(sid, reply.id, error_text);
    auto done = app.sessions.with([&](Store& s) { return s.get_message(sid, reply.id); });
    Json props = Json::object();
    props["message_id"] = reply.id;
    props["message"] = done ? done->to_json() : Json(nullptr);
    app.bus().emit(sid, "message.completed", props);
    app.sessions.with([&](Store& s) { s.update_session(sid, {{"state", Json("idle")}}); });
    Json idle = Json::object();
    idle["id"] = sid;
    app.bus().emit(sid, "session.idle", idle);
    return Response::json(200, answer(sid, user.id));
  }

  // 18-19. Register and start the turn.
  TurnInput in;
  in.session_id = sid;
  in.message_id = reply.id;
  in.text = text;
  in.model_id = model_id;
  in.provider = cred.provider;
  in.provider_id = cred.chosen ? cred.chosen->id : req.provider_id;
  in.working_dir = workdir;
  in.attachments = req.attachments;
  in.mode = req.mode;
  in.guard = req.guard;
  in.agent = req.agent;
  in.api_key = cred.api_key;
  in.api_base = cred.api_base;
  in.reasoning_effort = effort;
  in.state = st;
  in.generation = register_turn(st, sid);
  in.thinking = thinking;
  in.thinking_unknown = thinking_unknown;
  in.image_input = image_input;
  in.enabled_memory = req.enabled_memory;
  in.surface = surface;
  spawn_agent_task(std::move(in));
  return Response::json(200, answer(sid, user.id));
}

}  // namespace api::sessions
