/*
 * Works out from the provider name and the optional base URL which protocol a call speaks and
 * where it goes. The DeepSeek test feeds both answers: it selects the Anthropic protocol and lets
 * resolved_base rewrite the address. Nothing is kept between calls.
 */
#include "llm/provider.hpp"

#include "core/unicode.hpp"

namespace llm::provider {

namespace {

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

void strip_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

bool strip_suffix(std::string& s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
    return true;
  }
  return false;
}

}  // namespace

std::string normalized_name(const std::string& provider) {
  return core::text::to_lower(core::text::trim(provider));
}

bool is_deepseek(const LlmConfig& config) {
  if (contains(normalized_name(config.provider), "deepseek")) return true;
  if (config.base_url && contains(core::text::to_lower(*config.base_url), "deepseek")) return true;
  return false;
}

std::string provider_base(const std::string& provider, const std::optional<std::string>& base_url) {
  if (base_url) {
    // Blanks and slashes at the end go together, so a value of only those counts as absent.
    std::string b(core::text::trim(*base_url));
    // Repeats until a pass removes nothing, as each trim can uncover another slash: "x/ /" becomes
    // "x/", then "x". Starting from npos forces the first pass.
    for (size_t before = std::string::npos; before != b.size();) {
      before = b.size();
      strip_trailing_slashes(b);
      b = std::string(core::text::trim(b));
    }
    if (!b.empty()) return b;
  }
  std::string kind = core::text::to_lower(provider);  // not trimmed: defaults match exact names
  if (kind == "ollama") return kOllamaBase;
  if (kind == "deepseek") return kDeepSeekBase;
  if (kind == "anthropic") return kAnthropicBase;
  return kOpenAiBase;
}

std::string resolved_base(const LlmConfig& config) {
  std::string base = provider_base(config.provider, config.base_url);
  if (!is_deepseek(config)) return base;
  std::string lower = core::text::to_lower(base);
  // A DeepSeek provider behind another host keeps its configured base unchanged.
  if (!contains(lower, kDeepSeekHost)) return base;
  strip_trailing_slashes(lower);
  // "/v1" goes before "/anthropic", so a path of "/anthropic/v1/" loses both and gets a single
  // "/anthropic" back.
  strip_suffix(lower, "/v1");
  strip_trailing_slashes(lower);
  strip_suffix(lower, "/anthropic");
  strip_trailing_slashes(lower);
  return lower + "/anthropic";
}

bool is_anthropic_protocol(const std::string& provider, const std::optional<std::string>& base_url) {
  LlmConfig probe;
  probe.provider = provider;
  probe.base_url = base_url;
  if (is_deepseek(probe)) return true;
  return normalized_name(provider) == "anthropic";
}

bool is_openai_protocol(const LlmConfig& config) {
  if (is_anthropic_protocol(config.provider, config.base_url)) return false;
  // Any name that is neither Anthropic, DeepSeek nor Ollama counts as OpenAI-compatible, an empty
  // one included.
  return normalized_name(config.provider) != "ollama";
}

std::string effective_protocol(const LlmConfig& config) {
  std::string name = normalized_name(config.provider);
  // DeepSeek passes this test too, so its own name is not returned.
  if (is_anthropic_protocol(name, config.base_url)) return "anthropic";
  return name;
}

}  // namespace llm::provider
