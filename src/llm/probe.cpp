/*
 * Sends a model one tiny chat message with a picture attached and reads the verdict from the
 * status of the reply. The JSON body is built from the inside out, request::add_headers then adds
 * the key, and net::perform sends it once. A provider of another protocol returns before anything
 * is built or sent.
 */
#include "llm/probe.hpp"

#include <chrono>
#include <string>

#include "core/unicode.hpp"
#include "llm/provider.hpp"
#include "llm/request.hpp"

namespace llm::probe {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{20000};

bool speaks_of_images(const std::string& body) {
  const std::string lower = core::text::to_lower(body);
  for (const char* word : {"image", "multimodal", "vision", "modality", "content type"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<bool> probe_image_support(const LlmConfig& config, net::Cancel cancel) {
  if (!provider::is_openai_protocol(config)) return std::nullopt;
  std::string base = provider::resolved_base(config);
  while (!base.empty() && base.back() == '/') base.pop_back();

  Json text = Json::object();
  text["type"] = "text";
  text["text"] = "Reply with OK";
  Json url = Json::object();
  url["url"] = kTestImage;
  Json image = Json::object();
  image["type"] = "image_url";
  image["image_url"] = std::move(url);
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = Json::array({std::move(text), std::move(image)});
  Json body = Json::object();
  body["model"] = config.model;
  body["messages"] = Json::array({std::move(msg)});
  body["stream"] = false;
  // One token is enough: on success only the status is looked at, not the reply text.
  body["max_tokens"] = 1;

  net::Request req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.timeout = kProbeTimeout;
  req.body = body.dump();
  // For this protocol add_headers adds at most the bearer header, so the content type has to be
  // set here.
  req.headers.emplace_back("Content-Type", "application/json");
  req = request::add_headers(std::move(req), config.provider, config.api_key);
  auto r = net::perform(req, cancel);
  if (!r.ok()) return std::nullopt;
  const int status = r.value().status;
  if (status >= 200 && status <= 299) return true;
  // A 400 can also mean a wrong model name or parameter, so it counts as "no images" only when the
  // body mentions them.
  if (status == 400 && speaks_of_images(r.value().body)) return false;
  return std::nullopt;
}

}  // namespace llm::probe
