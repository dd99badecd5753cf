// POST /api/transcribe: a voice recording from a multipart form, re-encoded when needed and
// posted to the chosen provider's speech gateway; the answer carries the recognised text.
#include <cctype>

#include "api/chat/chat.hpp"
#include "api/chat/speech.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "app_state/app_state.hpp"

namespace api {

namespace {

Response failure(int status, const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return Response::json(status, out);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The part's type as a MIME type: type and subtype lower-cased, parameters kept; "audio/webm"
// when absent or not a MIME type.
std::string recording_type(const std::string& content_type) {
  std::string_view ct = core::text::trim(content_type);
  size_t semi = ct.find(';');
  std::string_view essence = core::text::trim(ct.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return "audio/webm";
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(sub)) return "audio/webm";
  std::string out = core::text::ascii_lower(essence);
  if (semi != std::string_view::npos) out += std::string(ct.substr(semi));
  return out;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_line(int status) {
  std::string s = std::to_string(status);
  if (const char* r = reason_phrase(status); *r) s += std::string(" ") + r;
  return s;
}

// The two-field form the gateway reads: "model" then "file" (named "audio").
std::pair<std::string, std::string> gateway_form(const std::string& model, const std::string& bytes,
                                                 const std::string& type) {
  const std::string boundary = "tolvane-" + core::random_hex(16);
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio\"\r\nContent-Type: " +
          type + "\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

std::string transcript_of(const std::string& body) {
  std::string_view t = core::text::trim_start(body);
  if (!t.empty() && t.front() == '{') {
    auto parsed = core::json::parse(body);
    if (parsed.ok() && parsed.value().is_object()) {
      auto it = parsed.value().find("text");
      if (it != parsed.value().end() && it->is_string()) return it->get<std::string>();
    }
  }
  return body;
}

}  // namespace

Response transcribe_audio(const ApiState& st, Request& req) {
  auto ct = req.header("content-type").value_or("");
  if (core::text::ascii_lower(ct).find("multipart/form-data") == std::string::npos ||
      ct.find("boundary=") == std::string::npos)
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");

  if (req.form_error) return failure(400, "bad multipart: " + *req.form_error);
  std::optional<std::string> audio, audio_type;
  std::string provider_id, model_id;
  for (const FormPart& part : req.form_parts) {
    if (part.name == "provider_id") provider_id = part.content;
    else if (part.name == "model_id") model_id = part.content;
    else if (part.name == "file") {
      audio = part.content;
      audio_type = recording_type(part.content_type);
    }
  }
  if (!audio || audio->empty()) return failure(400, "no audio file in request");

  app_state::AppState& app = *st.app;
  auto gateway = app.providers.with([&](stores::providers::ProviderStore& s) -> std::pair<std::string, std::string> {
    std::string id = provider_id;
    if (core::text::is_blank(id)) {
      auto d = s.default_model();
      id = d ? d->first.id : std::string();
    }
    auto p = s.get_provider(id);
    return p ? agent::speech_tools::speech_gateway(*p) : std::pair<std::string, std::string>{};
  });
  if (gateway.first.empty()) return failure(400, "no speech gateway configured for this provider");

  auto [bytes, type] = agent::speech_tools::reencode_audio_for_asr(*audio, *audio_type);
  const std::string model = core::text::is_blank(model_id) ? providers_default_model_id(app) : model_id;

  auto [form_type, form_body] = gateway_form(model, bytes, type);
  net::Request call;
  call.method = "POST";
  call.url = gateway.first + "/v1/audio/transcriptions";
  call.headers = {{"Authorization", "Bearer " + gateway.second}, {"Content-Type", form_type}};
  call.body = std::move(form_body);
  auto sent = net::perform(call);
  if (!sent.ok()) return failure(502, "transcription backend unavailable: " + sent.error().message());
  const net::Response& got = sent.value();
  if (got.status < 200 || got.status > 299)
    return failure(502, "transcription backend returned " + status_line(got.status) + " (" + got.body + ")");
  Json out = Json::object();
  out["ok"] = true;
  out["text"] = transcript_of(got.body);
  return Response::json(200, out);
}

}  // namespace api
