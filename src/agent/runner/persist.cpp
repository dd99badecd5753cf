// Writing a step into the run's stored assistant message: parts (merged by id and type),
// content, usage and cost with the session's total, provider-run tool blocks, and what an
// interrupted step had produced. Events go out after the store lock is released.
#include <map>

#include "agent/parts.hpp"
#include "agent/runner/agent_run.hpp"
#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "llm/modelinfo.hpp"
#include "stores/json_files.hpp"
#include "app_state/app_state.hpp"
#include "stores/sessions.hpp"

namespace agent::runner {

namespace {

bool announced_kind(const Json& part) {
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) return false;
  static const char* kinds[] = {"text", "tool", "image", "audio", "question", "reasoning", "file_diff", "tool_result"};
  const auto& t = part["type"].get_ref<const std::string&>();
  for (const char* k : kinds)
    if (t == k) return true;
  return false;
}

// (id, type) of a part; a missing member is JSON null.
std::string part_key(const Json& p) {
  Json key = Json::array();
  key.push_back(p.is_object() && p.contains("id") ? p["id"] : Json(nullptr));
  key.push_back(p.is_object() && p.contains("type") ? p["type"] : Json(nullptr));
  return key.dump();
}

bool has_id(const Json& p) { return p.is_object() && p.contains("id") && !p["id"].is_null(); }

}  // namespace

std::vector<Json> merge_parts(const std::vector<Json>& stored, const std::vector<Json>& fresh) {
  // A step's parts can share an id and type (every file diff of step n is "diff-n"): the
  // k-th new part of a key stands for the k-th stored one, so a re-persisted step updates
  // its parts in place and none of several same-keyed parts is lost.
  std::vector<Json> merged = stored;
  std::map<std::string, std::vector<size_t>> positions;
  for (size_t i = 0; i < merged.size(); ++i)
    if (has_id(merged[i])) positions[part_key(merged[i])].push_back(i);
  std::map<std::string, size_t> seen;
  for (const auto& p : fresh) {
    if (!has_id(p)) {
      merged.push_back(p);
      continue;
    }
    std::string key = part_key(p);
    size_t k = seen[key]++;
    auto& pos = positions[key];
    if (k < pos.size()) {
      merged[pos[k]] = p;
    } else {
      pos.push_back(merged.size());
      merged.push_back(p);
    }
  }
  return merged;
}

void AgentRun::persist_parts(const std::string& content, const std::vector<Json>& parts) {
  std::vector<Json> fresh;
  fresh.reserve(parts.size());
  for (const auto& p : parts) fresh.push_back(tag_part(p, ctx.agent));
  auto& app = *ctx.services.app;
  {
    auto store = app.sessions.lock();
    auto stored = store->get_message(ctx.session_id, ctx.message_id);
    Json list = Json::array();
    for (auto& p : merge_parts(stored ? stored->parts : std::vector<Json>{}, fresh)) list.push_back(std::move(p));
    store->update_message(ctx.session_id, ctx.message_id, {{"content", Json(content)}, {"parts", std::move(list)}});
  }
  for (const auto& p : fresh)
    if (announced_kind(p)) app.bus().emit_message_part(ctx.session_id, ctx.message_id, p);
  if (!content.empty()) app.bus().emit_message_update(ctx.session_id, ctx.message_id, content);
}

void AgentRun::persist_message_usage(const llm::LlmUsage& usage) {
  auto info = modelinfo::lookup(ctx.config.model);
  double cost = modelinfo::usage_cost(usage, info);
  auto& app = *ctx.services.app;
  std::optional<models::Session> session;
  {
    auto store = app.sessions.lock();
    Json tokens{{"input", usage.input},
                {"output", usage.output},
                {"reasoning", usage.reasoning},
                {"cache_read", usage.cache_read},
                {"cache_write", usage.cache_write}};
    store->update_message(ctx.session_id, ctx.message_id,
                          {{"tokens", tokens},
                           {"cost", cost},
                           {"provider_id", ctx.config.provider},
                           {"model_id", ctx.config.model},
                           {"context_limit", info.context_limit}});
    store->update_session(ctx.session_id, {{"cost", store->messages_cost(ctx.session_id)}});
  }
  session = app.sessions.with([&](stores::sessions::SessionStore& st) { return st.get_session(ctx.session_id); });
  if (session) app.bus().emit(ctx.session_id, "session.updated", session->to_json());
}

void AgentRun::persist_provider_blocks(std::vector<Json> blocks) {
  {
    std::lock_guard g(memory_mu);
    memory.push_back(ProviderBlocksStep{blocks, 0});
  }
  std::string query;
  for (const auto& b : blocks)
    if (b.is_object() && b.value("type", Json()) == "server_tool_use" && b.contains("input") && b["input"].is_object() &&
        b["input"].contains("query") && b["input"]["query"].is_string()) {
      query = b["input"]["query"].get<std::string>();
      break;
    }
  Json results(nullptr);
  for (const auto& b : blocks)
    if (b.is_object() && b.value("type", Json()) == "web_search_tool_result") {
      results = b.contains("content") ? b["content"] : Json(nullptr);
      break;
    }
  std::string output;
  if (results.is_array()) {
    bool first = true;
    for (const auto& r : results) {
      if (!first) output += "\n";
      first = false;
      output += "- ";
      if (r.is_object() && r.contains("title") && r["title"].is_string()) output += r["title"].get<std::string>();
      if (r.is_object() && r.contains("url") && r["url"].is_string() && !r["url"].get_ref<const std::string&>().empty())
        output += " (" + r["url"].get<std::string>() + ")";
    }
  } else {
    output = results.dump();
  }
  Json input = Json::object();
  if (!query.empty()) input["query"] = query;
  Json part{{"type", "tool"},
            {"id", "tool-provider-" + stores::new_id()},
            {"name", "web_search"},
            {"input", input},
            {"output", output},
            {"state", "complete"}};
  emit_part(part);
}

void AgentRun::persist_interrupted_step(const std::string& text, const std::string& reasoning,
                                        const llm::LlmUsage& usage, size_t step) {
  std::string prose(core::text::trim(streaming::split_final_answer_marker(reasoning).before));
  std::string narration = streaming::clean_narration(core::text::trim(text));
  if (prose.empty() && core::text::trim(narration).empty()) return;
  std::vector<Json> parts;
  const std::string n = std::to_string(step);
  if (!prose.empty()) parts.push_back(Json{{"type", "reasoning"}, {"id", "reasoning-" + n}, {"text", prose}});
  if (!core::text::trim(narration).empty()) parts.push_back(Json{{"type", "text"}, {"id", "text-" + n}, {"text", narration}});
  persist_parts(narration, parts);
  persist_message_usage(usage);
}

}  // namespace agent::runner
