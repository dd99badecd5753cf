// Writing a step into the run's stored assistant message: parts (merged by id and type),
// content, usage and cost with the session's total, provider-run tool blocks, and what an
// interrupted step had produced. Events go out after the store lock is released.
#include <unordered_map>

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

// Turns the output of a finished or interrupted model turn into changes of the stored assistant
// message and into bus events. Parts are tagged with the agent's name and merged under the session
// store's lock; the session is copied under that same lock, and events go out only once it is
// free. A full step replaces content, tokens and cost together, while the narrower writers touch
// either parts and content or usage alone. Provider-run blocks take another path: they enter the
// run's memory first and are then shown as one completed tool part.
bool announced_kind(const Json& part) {
  if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) return false;
  static const char* kinds[] = {"text", "tool", "image", "audio", "question", "reasoning", "file_diff", "tool_result"};
  const auto& t = part["type"].get_ref<const std::string&>();
  for (const char* k : kinds)
    if (t == k) return true;
  return false;
}

// (id, type) of a part; a missing member is JSON null. Two texts, the usual one and the
// general one (the pair written as JSON), never equal each other.
std::string part_key(const Json& p) {
  // Absence is tested before access because a part may be a non-object or lack either member; both
  // cases end in the general form below, with null in the gap.
  const Json* id = p.is_object() ? core::json::get(p, "id") : nullptr;
  const Json* type = p.is_object() ? core::json::get(p, "type") : nullptr;
  if (id && type && id->is_string() && type->is_string()) {
    std::string key = "s";
    key += id->get_ref<const std::string&>();
    // The NUL between id and type keeps ("a", "btext") and ("ab", "text") from running together
    // into one key.
    key += '\0';
    key += type->get_ref<const std::string&>();
    return key;
  }
  Json pair = Json::array();
  pair.push_back(id ? *id : Json(nullptr));
  pair.push_back(type ? *type : Json(nullptr));
  return "j" + pair.dump();
}

// A part without a usable id can't be matched with a stored one, so merging appends it each time
// it is written.
bool has_id(const Json& p) { return p.is_object() && p.contains("id") && !p["id"].is_null(); }

}  // namespace

void merge_parts_into(std::vector<Json>& merged, const std::vector<Json>& fresh, std::vector<size_t>& changed) {
  // A step's parts can share an id and type (every file diff of step n is "diff-n"): the
  // k-th new part of a key stands for the k-th stored one, so a re-persisted step updates
  // its parts in place and none of several same-keyed parts is lost.
  std::unordered_map<std::string, std::vector<size_t>> positions;
  // Stored positions are gathered in ascending order, which is what lets the k-th new part of a
  // key find the k-th stored one.
  for (size_t i = 0; i < merged.size(); ++i)
    if (has_id(merged[i])) positions[part_key(merged[i])].push_back(i);
  std::unordered_map<std::string, size_t> seen;
  for (const auto& p : fresh) {
    if (!has_id(p)) {
      // The index is noted before push_back, while size() still equals the place the part is about
      // to take.
      changed.push_back(merged.size());
      merged.push_back(p);
      continue;
    }
    std::string key = part_key(p);
    // k is the number of earlier new parts with this key. With "diff-2" stored at 0 and 1 and
    // three new ones, k = 0 and 1 overwrite those places and k = 2 is appended.
    size_t k = seen[key]++;
    auto& pos = positions[key];
    if (k < pos.size()) {
      merged[pos[k]] = p;
      changed.push_back(pos[k]);
    } else {
      // After the append the list is k + 1 long and the next part of this key gets k + 1 as well,
      // so a part added in this call is never overwritten by a later one of the same call.
      pos.push_back(merged.size());
      changed.push_back(merged.size());
      merged.push_back(p);
    }
  }
}

// Works on a copy, so the caller's stored parts stay as they were; the list of changed indexes is
// dropped.
std::vector<Json> merge_parts(const std::vector<Json>& stored, const std::vector<Json>& fresh) {
  std::vector<Json> merged = stored;
  std::vector<size_t> changed;
  merge_parts_into(merged, fresh, changed);
  return merged;
}

namespace {

// The message members a step's usage sets, with the price of the run's model.
struct UsageFields {
  models::MessageTokens tokens;
  double cost = 0;
  uint64_t context_limit = 0;
};

UsageFields usage_fields(const std::string& model, const llm::LlmUsage& usage) {
  auto info = modelinfo::lookup(model);
  // The five token counts are matched by position, so their order has to follow that of
  // MessageTokens.
  return {{usage.input, usage.output, usage.reasoning, usage.cache_read, usage.cache_write},
          modelinfo::usage_cost(usage, info),
          info.context_limit};
}

}  // namespace

// Content, tokens and cost are assigned rather than added to, so writing the same step again
// replaces its earlier figures. Tagging and pricing are done before the lock is taken, which keeps
// the locked stretch down to the edit and the session copy.
void AgentRun::persist_step(const std::string& content, const std::vector<Json>& parts, const llm::LlmUsage& usage) {
  std::vector<Json> fresh;
  fresh.reserve(parts.size());
  for (const auto& p : parts) fresh.push_back(tag_part(p, ctx.agent));
  const UsageFields u = usage_fields(ctx.config.model, usage);
  auto& app = *ctx.services.app;
  std::optional<models::Session> session;
  {
    auto store = app.sessions.lock();
    store->edit_message(
        ctx.session_id, ctx.message_id,
        [&](models::Message& m, std::vector<size_t>& changed) {
          m.content = content;
          merge_parts_into(m.parts, fresh, changed);
          m.tokens = u.tokens;
          m.cost = u.cost;
          m.provider_id = ctx.config.provider;
          m.model_id = ctx.config.model;
          m.context_limit = u.context_limit;
        },
        true);
    // Read under the same lock as the edit, so the session announced below can't include a later
    // writer's change. If no session is found, the "session.updated" event is left out.
    session = store->get_session(ctx.session_id);
  }
  announce_parts(content, fresh);
  if (session) app.bus().emit(ctx.session_id, "session.updated", session->to_json());
}

// Sends the new parts first and the content after them. Empty content sends no message update, and
// parts of a type outside the announced list are stored without an event.
void AgentRun::announce_parts(const std::string& content, const std::vector<Json>& fresh) const {
  auto& app = *ctx.services.app;
  for (const auto& p : fresh)
    if (announced_kind(p)) app.bus().emit_message_part(ctx.session_id, ctx.message_id, p);
  if (!content.empty()) app.bus().emit_message_update(ctx.session_id, ctx.message_id, content);
}

// Stores parts and content without usage: tokens, cost and model members keep their values, and no
// "session.updated" event follows.
void AgentRun::persist_parts(const std::string& content, const std::vector<Json>& parts) {
  std::vector<Json> fresh;
  fresh.reserve(parts.size());
  for (const auto& p : parts) fresh.push_back(tag_part(p, ctx.agent));
  {
    auto store = ctx.services.app->sessions.lock();
    store->edit_message(ctx.session_id, ctx.message_id, [&](models::Message& m, std::vector<size_t>& changed) {
      m.content = content;
      merge_parts_into(m.parts, fresh, changed);
    });
  }
  announce_parts(content, fresh);
}

// The counterpart of persist_parts: it writes tokens, cost and model members and leaves the
// message's content and parts alone.
void AgentRun::persist_message_usage(const llm::LlmUsage& usage) {
  const UsageFields u = usage_fields(ctx.config.model, usage);
  auto& app = *ctx.services.app;
  std::optional<models::Session> session;
  {
    auto store = app.sessions.lock();
    Json tokens{{"input", usage.input},
                {"output", usage.output},
                {"reasoning", usage.reasoning},
                {"cache_read", usage.cache_read},
                {"cache_write", usage.cache_write}};
    store->update_message_and_cost(ctx.session_id, ctx.message_id,
                                   {{"tokens", tokens},
                                    {"cost", u.cost},
                                    {"provider_id", ctx.config.provider},
                                    {"model_id", ctx.config.model},
                                    {"context_limit", u.context_limit}});
    session = store->get_session(ctx.session_id);
  }
  if (session) app.bus().emit(ctx.session_id, "session.updated", session->to_json());
}

void AgentRun::persist_provider_blocks(std::vector<Json> blocks) {
  {
    // The memory lock covers just the append; the part is built and emitted after it is released.
    std::lock_guard g(memory_mu);
    memory.push_back(ProviderBlocksStep{blocks, 0});
  }
  std::string query;
  // The first server_tool_use block with a text query wins; one whose query is missing or not text
  // is passed over and the search goes on. The contains tests come first because a const Json must
  // not be indexed by an absent key.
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
  // Each result becomes one line, such as "- Title (url)"; a missing title or url leaves its piece
  // out but keeps the line. Content that isn't a list is shown as its JSON text, and with no
  // result block at all the output is "null".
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
  // A new id for each call keeps several searches of one message apart as parts of their own.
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
  // Only the reasoning in front of a final-answer marker is kept as prose.
  std::string prose(core::text::trim(streaming::split_final_answer_marker(reasoning).before));
  std::string narration = streaming::clean_narration(core::text::trim(text));
  // With nothing readable produced, the message stays untouched and the usage is not written
  // either.
  if (prose.empty() && core::text::trim(narration).empty()) return;
  std::vector<Json> parts;
  const std::string n = std::to_string(step);
  // The ids are built from the step number, so a part already stored under the same id and type
  // for this step is updated in place instead of being doubled.
  if (!prose.empty()) parts.push_back(Json{{"type", "reasoning"}, {"id", "reasoning-" + n}, {"text", prose}});
  if (!core::text::trim(narration).empty()) parts.push_back(Json{{"type", "text"}, {"id", "text-" + n}, {"text", narration}});
  persist_step(narration, parts, usage);
}

}  // namespace agent::runner
