// Media fetching, the gateway requests of the speech and vision tools and the reading of
// the image-generation stream.
#include <fstream>

#include "agent/speech_tools/speech_tools.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"
#include "net/http.hpp"
#include "stores/json_files.hpp"
#include "tools/time_codec.hpp"
#include "tools/tools.hpp"
#include "core/base64.hpp"

namespace agent::speech_tools {

using core::json::Json;

namespace {

// Codes outside the list give an empty string rather than a null pointer, so status_line can test
// the first character without a null check; 418 comes out as plain "418".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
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

// Shifting the byte constant right by 20 turns it into MiB, so 64 << 20 is printed as 64.
std::string too_large() {
  return "Media is larger than the limit of " + std::to_string(kMaxMediaBytes >> 20) + " MiB";
}

// Accepts tab and 0x20 to 0x7e, and also the empty string. The cast to unsigned matters because a
// byte such as 0xe9 is negative where char is signed.
bool visible_ascii(const std::string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// The scheme, host and port of an http(s) URL ("http://h:80"), or empty.
std::string origin_of(const std::string& url) {
  // Scheme and host ignore case, so lowering the whole URL makes two spellings of one origin
  // equal. The path is lowered too, but it is cut off below and is not part of the result.
  std::string lower = core::text::ascii_lower(url);
  std::string scheme;
  if (lower.starts_with("http://")) scheme = "http";
  else if (lower.starts_with("https://")) scheme = "https";
  else return "";
  std::string rest = lower.substr(scheme.size() + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 host has colons of its own, so the search for a port starts at the closing bracket:
  // "[::1]" has no port, "[::1]:8080" has one.
  const bool has_port = authority.find(':', authority.rfind(']') == std::string::npos ? 0 : authority.rfind(']')) !=
                        std::string::npos;
  if (!has_port) authority += scheme == "http" ? ":80" : ":443";
  return scheme + "://" + authority;
}

}  // namespace

std::string status_line(int status) {
  std::string s = std::to_string(status);
  if (const char* r = reason_phrase(status); *r) s += std::string(" ") + r;
  return s;
}

std::pair<std::string, std::string> gateway_form(const std::string& model, const std::string& field,
                                                 const std::string& file_name, const std::string& bytes,
                                                 const std::string& type) {
  // The random part makes it practically impossible for the media bytes to contain the delimiter,
  // which would end the file part early.
  const std::string boundary = "tolvane-" + core::random_hex(16);
  std::string body;
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + file_name +
          "\"\r\nContent-Type: " + type + "\r\n\r\n";
  body += bytes;
  // The line break before the delimiter belongs to the delimiter and not to the file, so the bytes
  // arrive unchanged. The trailing "--" closes the form.
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

// Parsing is tried when the first non-blank character is "{". Plain text, broken JSON and an
// object without a string "text" all fall through to the body as received, untrimmed.
std::string transcript_of(const std::string& body) {
  std::string_view t = core::text::trim(body);
  if (!t.empty() && t.front() == '{') {
    auto parsed = core::json::parse(body);
    if (parsed.ok() && parsed.value().is_object()) {
      auto it = parsed.value().find("text");
      if (it != parsed.value().end() && it->is_string()) return it->get<std::string>();
    }
  }
  return body;
}

// Case does not matter, so "A.WAV" matches. Both .ogg and .opus give "audio/ogg", which
// reencode_audio_for_asr passes through without running ffmpeg.
std::string mime_for_path(const std::string& path) {
  const std::string p = core::text::ascii_lower(path);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".wav", "audio/wav"},  {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},
      {".flac", "audio/flac"}, {".m4a", "audio/mp4"}, {".aac", "audio/mp4"},   {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".gif", "image/gif"}};
  for (const auto& [ending, type] : kTypes)
    if (p.ends_with(ending)) return type;
  return "application/octet-stream";
}

// Expects WAV data: the label is fixed and the bytes are not inspected.
Json audio_part_from_bytes(const std::string& bytes) {
  Json part = Json::object();
  part["type"] = "audio";
  part["id"] = "audio-" + stores::new_id();
  part["url"] = "data:audio/wav;base64," + core::base64_encode(bytes);
  part["mime"] = "audio/wav";
  return part;
}

// The form of the source is decided in order: a "data:" prefix, then "://" anywhere, and what
// remains is a local path. This function neither resolves nor judges paths, so source_media must
// do that first. The bearer token is used in the URL branch alone.
core::Result<std::pair<std::string, std::string>> fetch_media_bytes(const std::string& source,
                                                                    const std::string& bearer, size_t max_bytes) {
  if (source.starts_with("data:")) {
    const size_t comma = source.find(',');
    if (comma == std::string::npos) return core::fail("Malformed data URL");
    const std::string header = source.substr(5, comma - 5);
    // For "data:audio/wav;base64,AAAA" the header is "audio/wav;base64" and the type "audio/wav".
    // A header without ";" is taken whole, and "data:,AAAA" gives an empty type.
    const std::string mime = header.substr(0, header.find(';'));
    std::string_view payload = core::text::trim(std::string_view(source).substr(comma + 1));
    // Four base64 characters carry three bytes, so 400 characters count as 300. Estimating from
    // the length refuses an oversized payload before memory is spent on decoding it.
    if (payload.size() / 4 * 3 > max_bytes) return core::fail(too_large());
    auto bytes = tools::time_codec::base64_decode_strict(payload);
    if (!bytes) return core::fail("Failed to decode data URL: " + bytes.error().message);
    return std::make_pair(std::move(*bytes), mime);
  }
  if (source.find("://") != std::string::npos) {
    net::Request req;
    req.url = source;
    if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
    auto opened = net::open(req);
    if (!opened.ok()) return core::fail(opened.error().message());
    net::Stream& stream = *opened.value();
    // The status is judged before the body is read, so an error page is not downloaded or mistaken
    // for media.
    if (stream.status() < 200 || stream.status() > 299)
      return core::fail("Failed to fetch media (" + status_line(stream.status()) + "): " + source);
    auto ct = net::header_value(stream.headers(), "content-type");
    // The type is later written into a part header by gateway_form, where a stray control
    // character could break the form's structure. A missing or unprintable value therefore becomes
    // the generic type.
    std::string mime = ct && visible_ascii(*ct) ? *ct : "application/octet-stream";
    std::string body, chunk;
    while (true) {
      // The loop ends on the end of the stream, a failure or the size limit. Other read results
      // simply lead to another read.
      auto r = stream.read(chunk, std::chrono::milliseconds(1000));
      if (r == net::Stream::Read::Chunk) {
        body += chunk;
        // Counting the bytes that really arrived keeps the limit independent of any length the
        // server declares; the overshoot is at most one chunk.
        if (body.size() > max_bytes) return core::fail(too_large());
      } else if (r == net::Stream::Read::End) {
        break;
      } else if (r == net::Stream::Read::Failed) {
        return core::fail(stream.error().message());
      }
    }
    return std::make_pair(std::move(body), std::move(mime));
  }
  std::error_code ec;
  // The error_code overload does not throw. A failed size lookup is not final here, because
  // opening the file below decides.
  auto size = std::filesystem::file_size(source, ec);
  if (!ec && size > max_bytes) return core::fail(too_large());
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    // The reason from the size lookup is preferred when there is one; otherwise errno from the
    // failed open is used.
    std::string why = ec ? ec.message() : std::string(std::strerror(errno));
    return core::fail("Failed to read local file " + source + ": " + why);
  }
  std::string bytes;
  char buf[65536];
  // The last read is usually short and puts the stream in a failed state although it delivered
  // data, so gcount must be tested too. A file of 70000 bytes gives 65536, then 4464, then 0,
  // which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    // Checked again because the size may have been unavailable above, or the file may have grown
    // since.
    if (bytes.size() > max_bytes) return core::fail(too_large());
  }
  // Reaching the end of the file sets other flags than bad, so this singles out a real read error
  // from a normal finish.
  if (in.bad()) return core::fail("Failed to read local file " + source + ": read error");
  return std::make_pair(std::move(bytes), mime_for_path(source));
}

// Goes through the stream line by line and keeps the newest event that parses, so a final event
// replaces earlier ones. The address is then taken from the first entry of that event's "data"
// array.
core::Result<std::string> image_address_from_stream(const std::string& body) {
  std::optional<Json> kept;
  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line = std::string_view(body).substr(start, (nl == std::string::npos ? body.size() : nl) - start);
    line = core::text::trim(line);
    if (line.starts_with("data:")) {
      std::string_view payload = core::text::trim(line.substr(5));
      // "[DONE]" marks the end of the stream and is not JSON. A payload that fails to parse is
      // skipped and leaves the event kept so far in place.
      if (!payload.empty() && payload != "[DONE]")
        if (auto parsed = core::json::parse(payload)) kept = std::move(*parsed);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!kept) return core::fail("generate_image error: no data event in stream");
  std::optional<std::string> picked;
  if (kept->is_object()) {
    auto data = kept->find("data");
    if (data != kept->end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      const Json& first = (*data)[0];
      // A string "url" wins over "b64_json"; a null or otherwise non-string "url" falls through to
      // the embedded data.
      if (auto u = first.find("url"); u != first.end() && u->is_string()) picked = u->get<std::string>();
      else if (auto b = first.find("b64_json"); b != first.end() && b->is_string()) picked = b->get<std::string>();
    }
  }
  if (!picked) return core::fail("generate_image error: no image in response (" + core::json::dump_compact(*kept) + ")");
  const std::string& t = *picked;
  if (t.starts_with("data:") || t.starts_with("http://") || t.starts_with("https://")) return t;
  // Bare base64 names no type, so it is told from the opening characters, which follow from the
  // fixed leading bytes of each format. Anything unrecognised is labelled PNG.
  const char* mime = t.starts_with("/9j/")     ? "image/jpeg"
                     : t.starts_with("UklGR")  ? "image/webp"
                     : t.starts_with("R0lGOD") ? "image/gif"
                                               : "image/png";
  return "data:" + std::string(mime) + ";base64," + t;
}

namespace {

// The base comes from speech_gateway without a trailing "/" or "/v1", so request paths can start
// with "/v1/" without doubling it.
struct Gateway {
  std::string base, key;
};

net::Request post(const Gateway& g, const std::string& path, std::string type, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = g.base + path;
  r.headers = {{"Authorization", "Bearer " + g.key}, {"Content-Type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

// The answer's body, or the tool's failure text for a transport failure or a bad status.
core::Result<std::string> answer_of(net::Outcome<net::Response> sent, const std::string& tool,
                                    const std::string& unavailable) {
  // A response exists only when the transport succeeded, so this test must come before value() is
  // used.
  if (!sent.ok()) return core::fail(tool + " error: " + unavailable + " (" + sent.error().message() + ").");
  net::Response& got = sent.value();
  if (got.status < 200 || got.status > 299)
    return core::fail(tool + " error: backend returned " + status_line(got.status) + " (" + got.body + ").");
  return std::move(got.body);
}

// The media of a source: a local path is resolved against the run's folder and judged by
// the guard as a read first; the gateway key goes only to the gateway's own origin.
core::Result<std::pair<std::string, std::string>> source_media(const std::string& source, const Gateway& g,
                                                               const tools::Tools& tools) {
  std::string bearer;
  std::string target = source;
  if (!source.starts_with("data:") && source.find("://") == std::string::npos) {
    // The resolved path is both judged by the guard and opened, so the decision covers the very
    // path that is read.
    target = tools.resolve_path(source).string();
    if (auto refused = tools.guard_gate(guard::Act::read(target))) return core::fail(*refused);
  } else if (auto o = origin_of(source); !o.empty() && o == origin_of(g.base)) {
    bearer = g.key;
  }
  return fetch_media_bytes(target, bearer);
}

SpeechResult tts(const Gateway& g, const std::string& model, const std::string& text, const std::string& voice_arg) {
  if (core::text::is_blank(text)) return {"text_to_speech error: empty 'text'."};
  std::string voice(core::text::trim(voice_arg));
  if (voice.empty()) voice = "farsi";
  Json body = Json::object();
  body["model"] = model;
  body["input"] = text;
  body["voice"] = voice;
  auto sent = net::perform(post(g, "/v1/audio/speech", "application/json", core::json::dump_compact(body)));
  // A 404 is retried once without "voice", for a gateway that answers this way to a voice it does
  // not know. Other failures are not retried, and answer_of judges whichever answer came last.
  if (sent.ok() && sent.value().status == 404) {
    body.erase("voice");
    sent = net::perform(post(g, "/v1/audio/speech", "application/json", core::json::dump_compact(body)));
  }
  auto audio = answer_of(std::move(sent), "text_to_speech", "TTS backend unavailable");
  if (!audio) return {audio.error().message};
  return {"Audio generated. Playable below.", audio_part_from_bytes(*audio)};
}

SpeechResult ocr(const Gateway& g, const std::string& model, const std::string& source, const tools::Tools& tools) {
  if (core::text::is_blank(source)) return {"ocr_image error: empty 'image_url'."};
  auto media = source_media(source, g, tools);
  if (!media) return {"ocr_image error: " + media.error().message};
  auto [type, form] = gateway_form(model, "image", "image", media->first, media->second);
  auto text = answer_of(net::perform(post(g, "/v1/ocr", type, std::move(form))), "ocr_image", "OCR backend unavailable");
  if (!text) return {text.error().message};
  return {std::move(*text)};
}

SpeechResult asr(const Gateway& g, const std::string& model, const std::string& source, const tools::Tools& tools) {
  if (core::text::is_blank(source)) return {"transcribe_audio error: empty 'audio_url'."};
  auto media = source_media(source, g, tools);
  if (!media) return {"transcribe_audio error: " + media.error().message};
  // The type must be taken from this result and not from the fetched media, because a successful
  // conversion changes it to "audio/ogg" along with the bytes.
  auto [bytes, mime] = reencode_audio_for_asr(media->first, media->second);
  auto [type, form] = gateway_form(model, "file", "audio", bytes, mime);
  auto text = answer_of(net::perform(post(g, "/v1/audio/transcriptions", type, std::move(form))), "transcribe_audio",
                        "ASR backend unavailable");
  if (!text) return {text.error().message};
  return {"Transcript:\n" + transcript_of(*text)};
}

SpeechResult image(const Gateway& g, const std::string& model, const std::string& prompt, const std::string& size) {
  if (core::text::is_blank(prompt)) return {"generate_image error: empty 'prompt'."};
  Json body = Json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  const std::string s(core::text::trim(size));
  // A blank size is sent as an explicit null, so the member is present in the request either way.
  body["size"] = s.empty() ? Json(nullptr) : Json(s);
  body["n"] = 1;
  net::Request r = post(g, "/v1/images/generations", "application/json", core::json::dump_compact(body));
  r.headers.push_back({"Accept", "text/event-stream"});
  // The whole stream is collected before it is examined, so no partial image is reported.
  auto stream = answer_of(net::perform(r), "generate_image", "image backend unavailable");
  if (!stream) return {stream.error().message};
  auto address = image_address_from_stream(*stream);
  if (!address) return {address.error().message};
  Json part = Json::object();
  part["type"] = "image";
  part["id"] = "image-" + stores::new_id();
  part["url"] = *address;
  return {"Image generated. Shown below.", std::move(part)};
}

}  // namespace

// Failures come back as text with an empty part, so the caller has one kind of result to handle.
// The meaning of the two arguments depends on the kind: text and voice, prompt and size, or a
// media source with the second unused.
SpeechResult run_speech(const std::optional<models::Provider>& provider, const std::string& model,
                        const std::string& kind, const std::string& first, const std::string& second,
                        const tools::Tools& tools) {
  Gateway g;
  if (provider) std::tie(g.base, g.key) = speech_gateway(*provider);
  // Without a provider the base stays empty and stops here too. This comes before the kind is
  // looked at, so an unknown kind without a gateway gets this message.
  if (g.base.empty()) return {kind + " error: no speech gateway configured for this provider."};
  if (kind == "image_generation") return image(g, model, first, second);
  if (kind == "tts") return tts(g, model, first, second);
  if (kind == "ocr") return ocr(g, model, first, tools);
  if (kind == "asr") return asr(g, model, first, tools);
  return {kind + " error: unknown speech tool."};
}

}  // namespace agent::speech_tools
