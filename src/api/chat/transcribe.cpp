// POST /api/transcribe: a voice recording from a multipart form, re-encoded when needed and
// posted to the chosen provider's speech gateway; the answer carries the recognised text.
#include <cctype>

#include "api/chat/chat.hpp"
#include "agent/speech_tools/speech_tools.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "app_state/app_state.hpp"

namespace api {

namespace {

// The JSON error shape of this endpoint; the success answer has the same "ok" field, so a client
// can branch on it.
Response failure(int status, const std::string& message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return Response::json(status, out);
}

// Accepts one or more printable ASCII characters (codes 33 to 126) apart from the listed
// separators: "x-wav" passes, while "", "a b" and "x/y" do not.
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
  // " Audio/OGG; codecs=opus" gives the essence "Audio/OGG" and the result "audio/ogg;
  // codecs=opus". Without a semicolon, `semi` is npos and the substr takes the whole text.
  std::string_view ct = core::text::trim(content_type);
  size_t semi = ct.find(';');
  std::string_view essence = core::text::trim(ct.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return "audio/webm";
  std::string_view type = essence.substr(0, slash), sub = essence.substr(slash + 1);
  // The split is at the first slash, so a second one lands in the subtype and fails the token
  // test: "audio/x/y" becomes "audio/webm".
  if (!is_token(type) || !is_token(sub)) return "audio/webm";
  std::string out = core::text::ascii_lower(essence);
  if (semi != std::string_view::npos) out += std::string(ct.substr(semi));
  return out;
}

}  // namespace

Response transcribe_audio(const ApiState& st, Request& req) {
  auto ct = req.header("content-type").value_or("");
  // This rejection is plain text, unlike the JSON failures that follow it.
  if (core::text::ascii_lower(ct).find("multipart/form-data") == std::string::npos ||
      ct.find("boundary=") == std::string::npos)
    return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");

  if (req.form_error) return failure(400, "bad multipart: " + *req.form_error);
  std::optional<std::string> audio, audio_type;
  std::string provider_id, model_id;
  // Parts may come in any order, and for a repeated name the last one wins. `audio` and
  // `audio_type` are set together, so checking `audio` below is enough before both are
  // dereferenced.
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
  // A blank provider id means the default model's provider. An id the store does not know, or no
  // default at all, ends as an empty pair, which the check below reports in the same way as a
  // provider without a gateway.
  auto gateway = app.providers.with([&](stores::providers::ProviderStore& s) -> std::pair<std::string, std::string> {
    std::string id = provider_id;
    if (core::text::is_blank(id)) {
      auto d = s.default_model();
      id = d ? d->first.id : std::string();
    }
    auto p = s.get_provider(id);
    return p ? agent::speech_tools::speech_gateway(*p) : std::pair<std::string, std::string>{};
  });
  // Checked before the re-encoding, so that a request with nowhere to go does not cost an ffmpeg
  // run.
  if (gateway.first.empty()) return failure(400, "no speech gateway configured for this provider");

  auto [bytes, type] = agent::speech_tools::reencode_audio_for_asr(*audio, *audio_type);
  const std::string model = core::text::is_blank(model_id) ? providers_default_model_id(app) : model_id;

  auto [form_type, form_body] = agent::speech_tools::gateway_form(model, "file", "audio", bytes, type);
  net::Request call;
  call.method = "POST";
  // speech_gateway has already cut a trailing "/v1" from the address, so adding it here does not
  // double it.
  call.url = gateway.first + "/v1/audio/transcriptions";
  call.headers = {{"Authorization", "Bearer " + gateway.second}, {"Content-Type", form_type}};
  call.body = std::move(form_body);
  auto sent = net::perform(call);
  // Both an unreachable gateway and one that answers outside 200 to 299 become a 502, which sets
  // them apart from the 400 for a bad request; the second message also carries the gateway's
  // status and body.
  if (!sent.ok()) return failure(502, "transcription backend unavailable: " + sent.error().message());
  const net::Response& got = sent.value();
  if (got.status < 200 || got.status > 299)
    return failure(502, "transcription backend returned " + agent::speech_tools::status_line(got.status) + " (" + got.body + ")");
  Json out = Json::object();
  out["ok"] = true;
  out["text"] = agent::speech_tools::transcript_of(got.body);
  return Response::json(200, out);
}

}  // namespace api
