/*
 * Maps providers and their models to and from JSON through one field table per type, and guesses
 * what inputs a model takes from its identifier alone. The guess is plain substring matching on
 * the lowercased identifier, with no lookup of the model itself, so an unfamiliar name yields
 * false for all three inputs.
 */
#include "models/provider.hpp"

#include "core/record.hpp"
#include "core/unicode.hpp"

namespace models {

using namespace core::record;

namespace {

// `enabled` and `tools` lack OmitDefault on purpose of the format: a model with just an id and a
// name is written with four keys, those two plus `enabled` and `tools`.
constexpr auto kModel = table<Model>("Model",
    field<&Model::id>("id", Required),
    field<&Model::name>("name", Required),
    field<&Model::supports_thinking>("supports_thinking", OmitDefault),
    field<&Model::reasoning_effort>("reasoning_effort", OmitDefault),
    field<&Model::supported_efforts>("supported_efforts", OmitDefault),
    field<&Model::effort_format>("effort_format", OmitDefault),
    field<&Model::tier>("tier", OmitDefault),
    field<&Model::is_default>("is_default", OmitDefault),
    field<&Model::supports_image>("supports_image", OmitDefault),
    field<&Model::supports_audio>("supports_audio", OmitDefault),
    field<&Model::supports_video>("supports_video", OmitDefault),
    field<&Model::enabled>("enabled"),
    field<&Model::tools>("tools"));

constexpr auto kProvider = table<Provider>("Provider",
    field<&Provider::id>("id", Required),
    field<&Provider::name>("name", Required),
    field<&Provider::base_url>("base_url"),
    field<&Provider::api_key>("api_key"),
    field<&Provider::models>("models"),
    field<&Provider::tools_base_url>("tools_base_url"),
    field<&Provider::tools_key>("tools_key"));

}  // namespace

core::Result<Model> Model::from_json(const Json& v) { return kModel.read(v); }
Json Model::to_json() const { return kModel.write(*this); }
core::Result<Provider> Provider::from_json(const Json& v) { return kProvider.read(v); }
Json Provider::to_json() const { return kProvider.write(*this); }

namespace {

// Matches anywhere in the text and is case-sensitive, so needles must be lowercase to fit the
// lowercased identifier. A short needle reaches far: "-vl" alone also matches "qwen3-vl".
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
  // These two-character names are tested only at the start, because as substrings they would hit
  // unrelated identifiers: "foo1" contains "o1" but begins with "fo". The length check keeps the
  // two-character view inside the string.
  if (!h.image && id.size() >= 2) {
    std::string_view first2(id.data(), 2);
    h.image = first2 == "o1" || first2 == "o3" || first2 == "o4";
  }
  h.audio = contains_any(id, {"audio", "whisper", "realtime", "speech", "qwen-audio"});
  // The lists are independent of each other. "gpt-4o" sets image and video but not audio, while
  // "qwen2-vl" sets image alone because this list names only later versions.
  h.video = contains_any(id, {"video", "gpt-4o", "gpt-4.1", "gemini", "qwen2.5-vl", "qwen3-vl"});
  return h;
}

}  // namespace models
