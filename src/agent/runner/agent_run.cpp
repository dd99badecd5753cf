// The run record: construction, company, model settings, the frozen tool list, the
// effort memory in the provider store and the prompt-cache log.
#include "agent/runner/agent_run.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent/parts.hpp"
#include "agent/prompt.hpp"
#include "agent/tool_defs/tool_defs.hpp"
#include "core/unicode.hpp"
#include "events/bus.hpp"
#include "app_state/app_state.hpp"
#include "stores/companies.hpp"
#include "stores/providers.hpp"
#include "stores/settings.hpp"
#include "tools/diff_box.hpp"
#include "tools/tools.hpp"

namespace agent::runner {

// The parameters are moved from in the initialiser list, so the body reads the members ctx and
// memory instead. resumed_steps keeps how many entries were restored: with 12 of them, the run's
// own entries start at index 12.
AgentRun::AgentRun(AgentRunContext c, std::vector<MemoryStep> restored)
    : ctx(std::move(c)), diffs(std::make_shared<tools::files::DiffBox>()), memory(std::move(restored)) {
  // The run's tools record their diffs into this run's own box only.
  if (ctx.tools) ctx.tools->diff_box = diffs;
  resumed_steps = memory.size();
}

std::string AgentRun::watch_browser_call(const Json& args, std::string result) {
  std::string op;
  if (args.is_object()) {
    auto it = args.find("operation");
    if (it != args.end() && it->is_string()) op = core::text::to_lower(it->get<std::string>());
  }
  // A handoff returns before the lock is taken and leaves no trace in the detector, so it cannot
  // count towards a loop.
  if (op == "handoff") return result;
  std::lock_guard g(loop_detector_mu);
  loop_detector.record_action(op, args);
  if (op == "read" || op == "open" || op == "tab_new" || op == "snapshot") {
    // Only operations in this list record the page; others, such as a click, record the action
    // alone.
    loop_detector.record_page_state("", browser_agent::loop_detector::page_text_prefix(result), result.size());
  }
  // The nudge is added after the page was recorded, so its text never becomes part of the recorded
  // page state.
  if (auto nudge = loop_detector.get_nudge_message()) result += "\n\n[loop-watch] " + *nudge;
  return result;
}

void AgentRun::set_goal(std::string goal) {
  std::lock_guard g(goal_mu_);
  goal_ = std::move(goal);
}

// Returns a copy made while the lock is held, so a later set_goal cannot change what the caller
// reads.
std::string AgentRun::goal() const {
  std::lock_guard g(goal_mu_);
  return goal_;
}

PromptStats AgentRun::prompt_stats() const {
  std::lock_guard g(stats_mu_);
  return stats_;
}

core::Clock& AgentRun::clock() const {
  if (ctx.services.clock) return *ctx.services.clock;
  return *core::system_clock();
}

void AgentRun::emit_part(const Json& part) const {
  ctx.services.app->bus().emit_message_part(ctx.session_id, ctx.message_id, tag_part(part, ctx.agent));
}

// Without the hook the answer is false; a missing base URL reaches the hook as an empty string.
bool AgentRun::gateway() const {
  const auto& hook = ctx.services.hooks.is_tolvane_base;
  return hook && hook(ctx.config.base_url.value_or(""));
}

std::string AgentRun::run_company() const {
  const auto& cfg = ctx.config;
  // A non-empty channel id takes precedence over the working directory, and "default" applies when
  // neither is set.
  if (cfg.channel_id && !cfg.channel_id->empty())
    return companies::company_for_channel(ctx.services.app->data_dir(), *cfg.channel_id);
  if (cfg.working_dir)
    return companies::company_for_workspace_path(ctx.services.app->data_dir(), cfg.working_dir->string());
  return "default";
}

namespace {

// The run's model record in the provider store, when the store holds it.
std::optional<models::Model> find_model(const RunServices& s, const std::string& provider_id, const std::string& model) {
  if (provider_id.empty()) return std::nullopt;
  auto p = s.app->providers.with([&](stores::providers::ProviderStore& st) { return st.get_provider(provider_id); });
  if (!p) return std::nullopt;
  for (const auto& m : p->models)
    if (m.id == model) return m;
  return std::nullopt;
}

}  // namespace

llm::LlmConfig AgentRun::llm_config() const {
  const auto& cfg = ctx.config;
  llm::LlmConfig c;
  c.provider = cfg.provider;
  c.model = cfg.model;
  c.api_key = cfg.api_key;
  c.base_url = cfg.base_url;
  c.reasoning_effort = cfg.reasoning_effort;
  c.thinking = cfg.reasoning;
  c.prompt_cache = false;
  // Without a stored model record, effort_format keeps the default of LlmConfig.
  if (auto m = find_model(ctx.services, cfg.provider_id, cfg.model)) c.effort_format = m->effort_format;
  return c;
}

bool AgentRun::parallel_mode() const {
  return ctx.services.app->settings.with(
      [](const stores::settings::SettingsStore& s) { return s.settings().development.mode == "parallel"; });
}

std::vector<llm::ToolDef> AgentRun::frozen_tools(bool parallel) {
  std::lock_guard g(tools_mu_);
  // The first call fixes the list for the whole run: later calls get it back even if parallel
  // differs or a plugin, server or phone has since connected. The lock is held during the build,
  // so concurrent first calls cannot produce two lists.
  if (frozen_tools_) return *frozen_tools_;
  const auto& cfg = ctx.config;
  const auto& hooks = ctx.services.hooks;
  bool persian = prompt::user_language_is_persian(ctx.services.app->data_dir());
  auto list = tool_defs::basic_tool_defs(parallel, cfg.headless, persian, cfg.computer_use, ctx.agent != "secretary",
                                         cfg.memory, cfg.memory_agent);
  if (hooks.plugin_tool_defs) {
    bool mobile = hooks.mobile_connected && hooks.mobile_connected();
    for (auto& [plugin, def] : hooks.plugin_tool_defs()) {
      (void)plugin;
      // Plugin tools with this prefix are offered only if a phone was connected when the list was
      // built; a missing hook counts as not connected.
      if (def.name.starts_with("mobile_") && !mobile) continue;
      list.push_back(std::move(def));
    }
  }
  if (hooks.mcp_tool_defs)
    for (auto& def : hooks.mcp_tool_defs()) list.push_back(std::move(def));
  if (auto m = find_model(ctx.services, cfg.provider_id, cfg.model); m && !m->tools.empty())
    for (auto& def : speech_tools::speech_tool_defs(m->tools)) list.push_back(std::move(def));
  frozen_tools_ = list;
  return list;
}

bool is_slow_model(const std::string& model, bool thinking) {
  std::string m = core::text::to_lower(model);
  // Matching ignores case and looks anywhere in the name, except that "o3" must start it. The
  // thinking flag alone is enough for true.
  bool slow = m.find("reasoner") != std::string::npos || m.find("deepseek-v4") != std::string::npos ||
              m.find("thinking") != std::string::npos || m.find("o1") != std::string::npos || m.starts_with("o3") ||
              m.find("gemini-2.5") != std::string::npos;
  return slow || thinking;
}

// The hash covers system messages first and then the tools, in list order, and leaves out the
// other messages. It therefore stays equal from step to step while only the history grows, and a
// changed head in the log shows that instructions or tools changed. The sizes are character
// counts, not tokens.
PromptStats compute_prompt_stats(const std::vector<llm::ChatRequestMessage>& messages,
                                 const std::vector<llm::ToolDef>& tools) {
  PromptStats s;
  uint64_t h = 14695981039346656037ull;
  auto feed = [&h](std::string_view bytes) {
    // Reading bytes as unsigned keeps values above 127 from being sign-extended before the XOR.
    // The multiplication wraps modulo 2^64, which is defined for unsigned types.
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  for (const auto& m : messages)
    if (m.role == "system") {
      feed(m.content);
      s.sys += core::text::char_count(m.content);
    }
  for (const auto& t : tools) {
    std::string schema = t.parameters.dump();
    feed(t.name);
    feed(t.description);
    feed(schema);
    s.tools += core::text::char_count(t.name) + core::text::char_count(t.description) + core::text::char_count(schema);
  }
  for (const auto& m : messages)
    if (m.role != "system") s.hist += core::text::char_count(m.content);
  s.head = h;
  return s;
}

// ---------------------------------------------------------------- effort memory

std::optional<std::string> AgentRun::stored_reasoning_effort() const {
  auto m = find_model(ctx.services, ctx.config.provider_id, ctx.config.model);
  // A blank stored effort counts as unset; otherwise the value is returned untrimmed.
  if (!m || !m->reasoning_effort || core::text::trim(*m->reasoning_effort).empty()) return std::nullopt;
  return m->reasoning_effort;
}

std::optional<std::vector<std::string>> AgentRun::stored_supported_efforts() const {
  auto m = find_model(ctx.services, ctx.config.provider_id, ctx.config.model);
  if (!m) return std::nullopt;
  return m->supported_efforts;
}

void AgentRun::persist_reasoning_effort(const std::string& effort) const {
  // Without a provider id there is no record to update. The store's result is discarded, so
  // callers do not learn whether the write succeeded.
  if (ctx.config.provider_id.empty()) return;
  ctx.services.app->providers.with([&](stores::providers::ProviderStore& st) { (void)st.set_model_reasoning_effort(ctx.config.provider_id, ctx.config.model, effort); });
}

void AgentRun::persist_no_supported_efforts() const {
  if (ctx.config.provider_id.empty()) return;
  ctx.services.app->providers.with([&](stores::providers::ProviderStore& st) { (void)st.set_model_supported_efforts(ctx.config.provider_id, ctx.config.model, {}); });
}

void AgentRun::persist_thinking(bool on) const {
  if (ctx.config.provider_id.empty()) return;
  ctx.services.app->providers.with([&](stores::providers::ProviderStore& st) { (void)st.set_model_thinking(ctx.config.provider_id, ctx.config.model, on); });
}

void AgentRun::log_cache_telemetry(size_t step, const llm::LlmUsage& usage, uint64_t sys, uint64_t tools,
                                   uint64_t hist, uint64_t head) const {
  // Also protects the percentage below from a division by zero.
  if (usage.input == 0) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  // For example, 1500 cached of 2000 input tokens gives 75.0.
  double pct = static_cast<double>(usage.cache_read) / static_cast<double>(usage.input) * 100.0;
  char tail[512];
  // Only numbers go through the fixed buffer; session, provider and model names of any length are
  // joined as strings. Dividing characters by four gives a rough token count, so 8000 characters
  // show as ~2000.
  std::snprintf(tail, sizeof tail, " input=%llu cached=%llu (%.1f%%) write=%llu head=%016llx sys=~%llu tools=~%llu hist=~%llu tok\n",
                static_cast<unsigned long long>(usage.input), static_cast<unsigned long long>(usage.cache_read), pct,
                static_cast<unsigned long long>(usage.cache_write), static_cast<unsigned long long>(head),
                static_cast<unsigned long long>(sys / 4), static_cast<unsigned long long>(tools / 4),
                static_cast<unsigned long long>(hist / 4));
  std::string line = std::string(when) + " session=" + ctx.session_id + " step=" + std::to_string(step) +
                     " provider=" + ctx.config.provider + " model=" + ctx.config.model + tail;
  auto dir = ctx.services.app->data_dir() / "ai";
  std::error_code ec;
  // Errors are ignored here, and if the file cannot be opened the line is dropped, so logging does
  // not stop a run.
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / "cache.log", std::ios::app | std::ios::binary);
  if (out) out << line;
}

}  // namespace agent::runner
