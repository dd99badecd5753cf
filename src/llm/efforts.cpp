/*
 * Places reasoning levels on a fixed scale from 0 to 3 and uses the distances on it to sort levels
 * and to replace an unsupported wish. For a model whose abilities are unknown,
 * probe_supported_efforts sends tiny chat requests one after another: it first settles which key
 * format is accepted, then tries the remaining levels in that format. The format it returns is one
 * of the two that apply_thinking_params tells apart when it writes the keys of a real request.
 */
#include "llm/efforts.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

#include "core/unicode.hpp"
#include "llm/provider.hpp"
#include "llm/request.hpp"

namespace llm::efforts {

namespace {

// Callers rely on -1 for a string that is not a level, and on neighbouring levels being exactly 1
// apart.
int position(const std::string& level) {
  if (level == "low") return 0;
  if (level == "medium") return 1;
  if (level == "high") return 2;
  if (level == "xhigh") return 3;
  return -1;
}

}  // namespace

// An exact match is returned as it is, otherwise the nearest level, and a tie goes to the higher
// one: "medium" against {"low", "high"} is 1 away from both and gives "high". Nothing comes back
// for an unknown wish or an empty list.
std::optional<std::string> map_reasoning_effort(const std::string& wish, const std::vector<std::string>& supported) {
  int w = position(wish);
  if (w < 0 || supported.empty()) return std::nullopt;
  if (std::find(supported.begin(), supported.end(), wish) != supported.end()) return wish;
  const std::string* best = nullptr;
  long best_dist = LONG_MAX;
  int best_pos = -1;
  for (const auto& s : supported) {
    int p = position(s);
    // An unknown string gets the largest distance, so any real level beats it. If the list holds
    // no real level at all, its first entry is returned.
    long dist = p < 0 ? LONG_MAX : std::abs(p - w);
    if (!best || dist < best_dist || (dist == best_dist && p > best_pos)) {
      best = &s;
      best_dist = dist;
      best_pos = p;
    }
  }
  return *best;
}

// Searches detail rather than message, because LlmError::http cuts message to 300 characters and
// the phrase could be lost there.
bool is_reasoning_effort_rejection(const errors::LlmError& error) {
  std::string lower = core::text::to_lower(error.detail);
  return lower.find("reasoning effort") != std::string::npos || lower.find("reasoning_effort") != std::string::npos;
}

void sort_efforts(std::vector<std::string>& levels) {
  std::stable_sort(levels.begin(), levels.end(), [](const std::string& a, const std::string& b) {
    int pa = position(a), pb = position(b);
    // Unknown strings rank as 4, one past "xhigh", and keep their order among themselves because
    // the sort is stable.
    return (pa < 0 ? 4 : pa) < (pb < 0 ? 4 : pb);
  });
}

}  // namespace llm::efforts

namespace llm {

void apply_thinking_params(Json& body, const LlmConfig& config) {
  if (config.effort_format && *config.effort_format == "chat_template_kwargs") {
    Json kwargs = Json::object();
    if (!config.thinking)
      kwargs["enable_thinking"] = false;
    else if (config.reasoning_effort)
      kwargs["reasoning_effort"] = *config.reasoning_effort;
    // Thinking switched on without an effort leaves nothing to say, so no empty object is sent.
    if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
  } else if (config.reasoning_effort) {
    body["reasoning_effort"] = *config.reasoning_effort;
  }
}

namespace {

// Applies to each request, not to the whole probe; a full probe sends at most five in sequence,
// which allows about 100 seconds.
constexpr std::chrono::milliseconds kProbeTimeout{20000};

Json probe_body(const LlmConfig& config) {
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = "hi";
  Json body = Json::object();
  body["model"] = config.model;
  body["messages"] = Json::array({msg});
  body["stream"] = false;
  body["max_tokens"] = 1;
  return body;
}

// Nothing comes back only when the exchange itself fails or is cancelled; judging the HTTP status
// is left to the callers.
std::optional<net::Response> post_probe(const std::string& url, const LlmConfig& config, const Json& body,
                                        const net::Cancel& cancel) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.timeout = kProbeTimeout;
  req.body = body.dump();
  req.headers.emplace_back("Content-Type", "application/json");
  req = request::add_headers(std::move(req), config.provider, config.api_key);
  auto r = net::perform(req, cancel);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value());
}

}  // namespace

std::optional<bool> probe_one_effort_request(const std::string& url, const LlmConfig& config,
                                             const std::string& format, const std::string& level,
                                             net::Cancel cancel) {
  Json body = probe_body(config);
  if (format == "chat_template_kwargs") {
    Json kwargs = Json::object();
    kwargs["reasoning_effort"] = level;
    body["chat_template_kwargs"] = std::move(kwargs);
  } else {
    body["reasoning_effort"] = level;
  }
  auto r = post_probe(url, config, body, cancel);
  if (!r) return std::nullopt;
  if (r->status >= 200 && r->status <= 299) return true;
  // A 400 counts as a rejection whatever its body says. Another failure, such as 422, counts only
  // if the body names the effort key, so a refused key or a busy server stays inconclusive.
  if (r->status == 400) return false;
  std::string lower = core::text::to_lower(r->body);
  if (lower.find("reasoning effort") != std::string::npos || lower.find("reasoning_effort") != std::string::npos)
    return false;
  return std::nullopt;
}

std::optional<std::pair<std::string, std::vector<std::string>>> probe_supported_efforts(const LlmConfig& config,
                                                                                        net::Cancel cancel) {
  if (!provider::is_openai_protocol(config)) return std::nullopt;
  std::string base = provider::resolved_base(config);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/chat/completions";
  std::optional<std::string> format;
  for (const char* f : {"reasoning_effort", "chat_template_kwargs"}) {
    // "low" stands for the whole format: if it is rejected in both, no other level is tried. An
    // inconclusive answer ends the probe, since guessing here could settle on the wrong format.
    auto verdict = probe_one_effort_request(url, config, f, "low", cancel);
    if (!verdict) return std::nullopt;
    if (*verdict) {
      format = f;
      break;
    }
  }
  // Neither format takes an effort, so one more request finds out whether the model at least
  // accepts the switch that turns thinking off. Both answers carry an empty level list.
  if (!format) {
    Json body = probe_body(config);
    Json kwargs = Json::object();
    kwargs["enable_thinking"] = false;
    body["chat_template_kwargs"] = std::move(kwargs);
    auto r = post_probe(url, config, body, cancel);
    // post_probe returns nothing for a failure and for a cancellation alike. Without this check a
    // cancelled probe would fall through and report "reasoning_effort" with no levels as a
    // finding.
    if (cancel.requested()) return std::nullopt;
    if (r && r->status >= 200 && r->status <= 299) return std::make_pair(std::string("chat_template_kwargs"), std::vector<std::string>{});
    return std::make_pair(std::string("reasoning_effort"), std::vector<std::string>{});
  }
  std::vector<std::string> accepted{"low"};
  for (const char* level : {"medium", "high", "xhigh"}) {
    auto verdict = probe_one_effort_request(url, config, *format, level, cancel);
    // One unclear level discards the whole result, so a passing fault is not mistaken for a level
    // the model lacks.
    if (!verdict) return std::nullopt;
    if (*verdict) accepted.emplace_back(level);
  }
  return std::make_pair(*format, accepted);
}

}  // namespace llm
