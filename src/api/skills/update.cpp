/*
 * Serves the endpoints that turn a chat into a skill or improve an installed one, and holds the
 * model call and file writes behind them. A handler first reads its body through a field table and
 * answers a refusal at once if that fails; later errors become an object with ok false. Making a
 * skill only hands a prompt to a chat, whose own turn does the work. Proposing and applying share
 * no state: the proposal goes back to the caller, and applying takes its texts from its own
 * request, so both look the skill up anew in a company's manager.
 */
#include "api/skills/update.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "api/chat/chat.hpp"
#include "api/http/json_body.hpp"
#include "api/routines/routines.hpp"
#include "api/skills/skills.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "memory/scopes.hpp"
#include "skills/authoring.hpp"
#include "skills/manager.hpp"

namespace api {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// Only the source chat is marked Required. The struct starts generalize at true, the one default
// here that is not empty.
constexpr auto kMakeSkill = core::record::table<MakeSkillRequest>(
    "MakeSkillRequest", field<&MakeSkillRequest::source_session_id>("source_session_id", Required),
    field<&MakeSkillRequest::target>("target"), field<&MakeSkillRequest::name>("name"),
    field<&MakeSkillRequest::instructions>("instructions"), field<&MakeSkillRequest::generalize>("generalize"),
    field<&MakeSkillRequest::model_id>("model_id"), field<&MakeSkillRequest::provider>("provider"),
    field<&MakeSkillRequest::provider_id>("provider_id"), field<&MakeSkillRequest::api_key>("api_key"),
    field<&MakeSkillRequest::api_base>("api_base"));

constexpr auto kPropose = core::record::table<ProposeSkillUpdateRequest>(
    "ProposeSkillUpdateRequest", field<&ProposeSkillUpdateRequest::focus>("focus"),
    field<&ProposeSkillUpdateRequest::model_id>("model_id"), field<&ProposeSkillUpdateRequest::provider>("provider"),
    field<&ProposeSkillUpdateRequest::provider_id>("provider_id"),
    field<&ProposeSkillUpdateRequest::api_key>("api_key"), field<&ProposeSkillUpdateRequest::api_base>("api_base"));

// The keys are the ones propose puts in its answer, so accepted texts can be sent back under the
// same names.
constexpr auto kApply = core::record::table<ApplySkillUpdateRequest>(
    "ApplySkillUpdateRequest", field<&ApplySkillUpdateRequest::skl_md>("skl_md", Required),
    field<&ApplySkillUpdateRequest::setup_md>("setup_md"));

// The error shape of the three handlers once the body has been read; refusals of the body itself
// are built by read_json_body and unfit_body instead.
Json failure(const std::string& error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  return out;
}

// Fills `out` and returns nothing on success; otherwise returns the response to send and leaves
// `out` untouched. R needs a static from_json that returns a core::Result<R>.
template <class R>
std::optional<Response> read_body(const Request& req, R& out) {
  Json body;
  if (auto refusal = read_json_body(req, body)) return refusal;
  auto r = R::from_json(body);
  if (!r.ok()) return unfit_body(r.error().message);
  out = std::move(r).value();
  return std::nullopt;
}

}  // namespace

core::Result<MakeSkillRequest> MakeSkillRequest::from_json(const Json& v) { return kMakeSkill.read(v); }
core::Result<ProposeSkillUpdateRequest> ProposeSkillUpdateRequest::from_json(const Json& v) { return kPropose.read(v); }
core::Result<ApplySkillUpdateRequest> ApplySkillUpdateRequest::from_json(const Json& v) { return kApply.read(v); }

llm::LlmConfig resolve_request_llm(app_state::AppState& app, const std::optional<std::string>& model_id,
                                   std::optional<std::string> provider, const std::optional<std::string>& provider_id,
                                   std::optional<std::string> api_key, std::optional<std::string> api_base) {
  // An empty id counts as none, and an id the store does not know is passed over, so in both cases
  // the request's own provider stands.
  if (provider_id && !provider_id->empty()) {
    auto stored = app.providers.with([&](auto& s) { return s.get_provider(*provider_id); });
    if (stored) {
      provider = stored->name;
      // Presence decides, not content: a key sent as "" is kept and the stored one is not used. A
      // request with a key but no address keeps its key and takes the stored address.
      if (!api_key && !stored->api_key.empty()) api_key = stored->api_key;
      if (!api_base && !stored->base_url.empty()) api_base = stored->base_url;
    }
  }
  return resolve_llm_config(app, model_id, provider, api_key, api_base);
}

namespace skills {

// Two chats are involved: source_session_id in the body supplies the messages, and sid in the path
// receives the prompt. Success means that the prompt was stored and its turn queued or started,
// not that a skill exists yet.
Response make_skill(const ApiState& st, Request& req) {
  MakeSkillRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  const std::string sid = req.param("sid");
  // Checked here so that an unknown chat answers 404; the same finding from ingest_skill_message
  // below would go out as 400.
  if (!st.app->sessions.with([&](auto& s) { return s.get_session(sid); }))
    return Response::json(404, failure("Session '" + sid + "' not found"));
  auto messages = st.app->sessions.with([&](auto& s) { return s.get_messages(body.source_session_id); });
  if (messages.empty()) return Response::json(400, failure("The source chat has no messages to distill."));
  std::string prompt =
      ::skills::util::build_skill_prompt(messages, body.target, body.name, body.instructions, body.generalize);
  auto config =
      resolve_request_llm(*st.app, body.model_id, body.provider, body.provider_id, body.api_key, body.api_base);
  auto ingested = ingest_skill_message(st, sid, prompt, {}, config, "build");
  if (!ingested.ok()) return Response::json(400, failure(ingested.error().message));
  Json out = Json::object();
  out["ok"] = true;
  out["session_id"] = sid;
  out["message_id"] = ingested->first;
  out["queued"] = ingested->second;
  return Response::json(200, out);
}

// The model is called within the request, so the answer waits for its whole reply.
Response propose_skill_update(const ApiState& st, Request& req) {
  ProposeSkillUpdateRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  auto config =
      resolve_request_llm(*st.app, body.model_id, body.provider, body.provider_id, body.api_key, body.api_base);
  auto proposal = ::skills::update::propose(st, req.param("skill"), req.param("sid"), body.focus, config);
  if (!proposal.ok()) return Response::json(400, failure(proposal.error().message));
  return Response::json(200, *proposal);
}

Response apply_skill_update(const ApiState& st, Request& req) {
  ApplySkillUpdateRequest body;
  if (auto refusal = read_body(req, body)) return *refusal;
  // The company comes from the request here, while propose takes it from the chat.
  const std::string company = routines::request_company(st, req, "default");
  auto applied = ::skills::update::apply(st, company, req.param("skill"), body.skl_md, body.setup_md);
  if (!applied.ok()) return Response::json(400, failure(applied.error().message));
  return Response::json(200, *applied);
}

}  // namespace skills
}  // namespace api

namespace skills::update {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr const char* kMaintainer =
    "You are a meticulous skill maintainer. You only improve what is clearly relevant to a skill's purpose and you "
    "never degrade it by importing unrelated chat activity.";

// A missing section reads as an empty one, and the caller decides which it can do without: propose
// fails only when SKILL.md is empty.
std::string section(const std::string& reply, std::string_view start, std::string_view end) {
  return extract(reply, start, end).value_or("");
}

// Writes `text` to `path`, creating or truncating it; the system's error text on failure.
core::Status write_whole(const fs::path& path, std::string_view text) {
  // Binary mode keeps the bytes as given, with no newline translation.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return core::fail(std::strerror(errno));
  bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may fail only when flushed or closed, so a full disk can let fwrite succeed and
  // fflush fail. All three steps are therefore checked, the first error is kept, and the file is
  // closed even after a failure.
  int err = wrote ? 0 : errno;
  if (std::fflush(f) != 0 && !err) err = errno;
  if (std::fclose(f) != 0 && !err) err = errno;
  // EIO stands in when the write fell short but errno was left at 0.
  if (!wrote || err) return core::fail(std::strerror(err ? err : EIO));
  return {};
}

// A file that receives the new text beside the target before it replaces it.
fs::path staged_path(const fs::path& target) { return target.parent_path() / ("." + target.filename().string() + ".new"); }

}  // namespace

core::Result<Json> propose(const api::ApiState& st, const std::string& skill, const std::string& session_id,
                           const std::string& focus, const llm::LlmConfig& config) {
  auto manager = skills_for_company(*st.app, memory::company_for_session(*st.app, session_id));
  if (!manager) return core::fail("Skill '" + skill + "' not found");
  // Reloaded before the lookup so that the prompt is built from the skill's current text, not from
  // an older load.
  manager->reload();
  auto found = manager->get(skill);
  if (!found) return core::fail("Skill '" + skill + "' not found");
  auto messages = st.app->sessions.with([&](auto& s) { return s.get_messages(session_id); });
  if (messages.empty()) return core::fail("The source chat has no messages to mine.");
  std::vector<llm::ChatRequestMessage> conversation = {
      llm::ChatRequestMessage::simple("system", kMaintainer),
      llm::ChatRequestMessage::simple("user", build_update_prompt(*found, messages, focus))};
  auto reply = llm::generate::generate(config, conversation, {});
  if (!reply.ok()) return core::fail(reply.error().message);
  const std::string& text = reply->text;
  std::string summary = section(text, "SUMMARY_START", "SUMMARY_END");
  std::string skill_md = section(text, "SKILL_MD_START", "SKILL_MD_END");
  std::string setup = section(text, "SETUP_MD_START", "SETUP_MD_END");
  // Without a full SKILL.md there is nothing to apply. A missing summary is let through as an
  // empty string.
  if (skill_md.empty()) return core::fail("The model did not return a revised SKILL.md. Try again.");
  Json out = Json::object();
  out["ok"] = true;
  out["skill"] = skill;
  out["current_version"] = found->version;
  // Read from the model's text, not computed, so it equals current_version if the model left the
  // version alone.
  out["new_version"] = types::frontmatter_version(skill_md);
  out["summary"] = summary;
  out["skl_md"] = skill_md;
  // Null means that setup.md stays as it is, whether the model left the section out or wrote
  // UNCHANGED.
  out["setup_md"] = setup.empty() || setup == "UNCHANGED" ? Json(nullptr) : Json(setup);
  return out;
}

core::Result<Json> apply(const api::ApiState& st, const std::string& company, const std::string& skill,
                         const std::string& skl_md, const std::optional<std::string>& setup_md) {
  auto manager = skills_for_company(*st.app, company);
  if (!manager) return core::fail("Skill '" + skill + "' not found");
  manager->reload();
  auto found = manager->get(skill);
  if (!found) return core::fail("Skill '" + skill + "' not found");
  const std::string_view body = core::text::trim(skl_md);
  if (body.empty()) return core::fail("The revised SKILL.md is empty.");
  const std::string name = parse_frontmatter_name(skl_md);
  if (name.empty())
    return core::fail("The revised SKILL.md frontmatter is invalid (needs a `name` field). Not applied.");
  // The comparison is exact, so even a change of letter case counts as a new name and is turned
  // down before anything is written.
  if (name != found->name)
    return core::fail("The revised SKILL.md changed the skill name — not applied. Ask it to keep the name.");
  std::optional<std::string_view> setup;
  // setup.md is left alone when the text is absent, blank or just the word UNCHANGED; "
  // UNCHANGED\n" is trimmed and matches too. An empty text therefore does not clear the file.
  if (setup_md) {
    std::string_view t = core::text::trim(*setup_md);
    if (!t.empty() && t != "UNCHANGED") setup = t;
  }

  // Both new texts are written beside their files first and replace them only once both are
  // complete, so a full disk or an unwritable setup.md leaves the skill as it was.
  const fs::path skill_file = found->dir / "SKILL.md";
  const fs::path setup_file = found->dir / "setup.md";
  // SKILL.md is staged as .SKILL.md.new in the same directory, so the later rename stays within
  // one directory and need not copy.
  const fs::path skill_new = staged_path(skill_file);
  const fs::path setup_new = staged_path(setup_file);
  // Can run at any step: removing a file that is not there is no error, and the error_code
  // overload does not throw.
  auto discard = [&] {
    std::error_code ec;
    fs::remove(skill_new, ec);
    fs::remove(setup_new, ec);
  };
  if (auto w = write_whole(skill_new, body); !w.ok()) {
    discard();
    return core::fail("Could not write SKILL.md: " + w.error().message);
  }
  if (setup) {
    std::error_code ec;
    // A file cannot be renamed over a directory, so this is caught before setup.md is staged. A
    // skill with no setup.md yet passes, as is_directory is then false.
    if (fs::is_directory(setup_file, ec)) {
      discard();
      return core::fail("Could not write setup.md: " + std::make_error_code(std::errc::is_a_directory).message());
    }
    if (auto w = write_whole(setup_new, *setup); !w.ok()) {
      discard();
      return core::fail("Could not write setup.md: " + w.error().message);
    }
    // The rename sets ec afresh, so what is_directory left in it for a missing file does not count
    // as a failure.
    fs::rename(setup_new, setup_file, ec);
    if (ec) {
      discard();
      return core::fail("Could not write setup.md: " + ec.message());
    }
  }
  std::error_code ec;
  fs::rename(skill_new, skill_file, ec);
  if (ec) {
    discard();
    return core::fail("Could not write SKILL.md: " + ec.message());
  }

  // The manager takes in the new files before the skill is marked, and the event goes out last,
  // when the new texts are already in place for its listeners.
  manager->reload();
  manager->mark_installed(skill);
  const std::string version = types::frontmatter_version(skl_md);
  Json props = Json::object();
  props["skill"] = skill;
  props["version"] = version;
  st.app->bus().emit_global("skill.updated", props);
  Json out = Json::object();
  out["ok"] = true;
  out["skill"] = skill;
  out["version"] = version;
  return out;
}

}  // namespace skills::update
