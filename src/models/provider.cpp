#include "models/provider.hpp"

#include "core/unicode.hpp"

namespace models {

using core::json::Need;
using core::json::RecordReader;

core::Result<Model> Model::from_json(const Json& v) {
  Model m;
  RecordReader r("Model");
  r.field("id", m.id, Need::Required)
      .field("name", m.name, Need::Required)
      .field("supports_thinking", m.supports_thinking)
      .field("reasoning_effort", m.reasoning_effort)
      .field("supported_efforts", m.supported_efforts)
      .field("effort_format", m.effort_format)
      .field("tier", m.tier)
      .field("is_default", m.is_default)
      .field("supports_image", m.supports_image)
      .field("supports_audio", m.supports_audio)
      .field("supports_video", m.supports_video)
      .field("enabled", m.enabled)
      .field("tools", m.tools);
  TV_CHECK(r.read(v));
  return m;
}

Json Model::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  if (supports_thinking) j["supports_thinking"] = *supports_thinking;
  if (reasoning_effort) j["reasoning_effort"] = *reasoning_effort;
  if (supported_efforts) j["supported_efforts"] = *supported_efforts;
  if (effort_format) j["effort_format"] = *effort_format;
  if (tier) j["tier"] = *tier;
  if (is_default) j["is_default"] = true;
  if (supports_image) j["supports_image"] = *supports_image;
  if (supports_audio) j["supports_audio"] = *supports_audio;
  if (supports_video) j["supports_video"] = *supports_video;
  j["enabled"] = enabled;
  j["tools"] = tools;
  return j;
}

core::Result<Provider> Provider::from_json(const Json& v) {
  Provider p;
  RecordReader r("Provider");
  r.field("id", p.id, Need::Required)
      .field("name", p.name, Need::Required)
      .field("base_url", p.base_url)
      .field("api_key", p.api_key)
      .field("models", p.models)
      .field("tools_base_url", p.tools_base_url)
      .field("tools_key", p.tools_key);
  TV_CHECK(r.read(v));
  return p;
}

Json Provider::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["base_url"] = base_url;
  j["api_key"] = api_key;
  Json ms = Json::array();
  for (const auto& m : models) ms.push_back(m.to_json());
  j["models"] = std::move(ms);
  j["tools_base_url"] = tools_base_url;
  j["tools_key"] = tools_key;
  return j;
}

namespace {

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

ModalityHint model_modality_hint(std::string_view model_id) {
  const std::string id = core::text::to_lower(model_id);
  ModalityHint h;
  h.image = contains_any(id, {"vision", "-vl", "vl-", "llava", "pixtral", "minicpm-v", "internvl", "glm-4v",
                              "cogvlm", "qwen-vl", "qwen2-vl", "qwen2.5-vl", "qwen3-vl", "gpt-4o", "gpt-4-turbo",
                              "gpt-4.1", "claude", "gemini", "moondream", "fuyu", "idefics", "paligemma",
                              "grok-vision", "deepseek-vl", "kimi", "glm-4.5", "glm-4.6"});
  if (!h.image && id.size() >= 2) {
    std::string_view first2(id.data(), 2);
    h.image = first2 == "o1" || first2 == "o3" || first2 == "o4";
  }
  h.audio = contains_any(id, {"audio", "whisper", "realtime", "speech", "qwen-audio"});
  h.video = contains_any(id, {"video", "gpt-4o", "gpt-4.1", "gemini", "qwen2.5-vl", "qwen3-vl"});
  return h;
}

}  // namespace models
