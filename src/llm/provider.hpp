// Provider routing: which wire protocol a call speaks and which base URL it goes to.
// Pure functions of the configuration.
#pragma once

#include <optional>
#include <string>

#include "llm/types.hpp"

namespace llm::provider {

inline constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicBase = "https://api.anthropic.com";
inline constexpr const char* kDeepSeekBase = "https://api.deepseek.com/anthropic";
inline constexpr const char* kDeepSeekHost = "api.deepseek.com";
inline constexpr const char* kOllamaBase = "http://localhost:11434";

// DeepSeek by provider name or by base URL.
bool is_deepseek(const LlmConfig& config);
// The configured base (trimmed, without trailing "/"), else the default of the provider kind.
std::string provider_base(const std::string& provider, const std::optional<std::string>& base_url);
// The base URL that call paths are appended to (DeepSeek bases end in one "/anthropic").
std::string resolved_base(const LlmConfig& config);
bool is_anthropic_protocol(const std::string& provider, const std::optional<std::string>& base_url);
bool is_openai_protocol(const LlmConfig& config);

// The trimmed, lowercased provider name.
std::string normalized_name(const std::string& provider);
// "anthropic" for the Anthropic protocol, else the normalised provider name.
std::string effective_protocol(const LlmConfig& config);

}  // namespace llm::provider
