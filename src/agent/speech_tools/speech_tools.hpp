// The speech gateway beside a model provider and the four tools that use it (speech
// synthesis, recognition, reading text in images, image generation), with the fetching of
// the media they work on and the re-encoding of recordings before recognition.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/provider.hpp"

namespace tools { class Tools; }

namespace agent::speech_tools {

// (base URL, key) of a provider's speech gateway: its tools address and key when set, else
// its model address and key; the address trimmed, without trailing "/" and one "/v1". An
// empty base URL means the provider has no gateway.
std::pair<std::string, std::string> speech_gateway(const models::Provider& provider);

// The recording as Ogg Opus (16 kHz mono, 24 kbit/s) with the type "audio/ogg", or the
// input unchanged when it already is Ogg, Opus or WebM or cannot be converted. Never fails.
// Each conversion works in a private folder of its own.
std::pair<std::string, std::string> reencode_audio_for_asr(const std::string& bytes, const std::string& mime);

// "404 Not Found": the status with its reason phrase when it has a common one.
std::string status_line(int status);
// A form of the text field "model" and one file field: (content type, body).
std::pair<std::string, std::string> gateway_form(const std::string& model, const std::string& field,
                                                 const std::string& file_name, const std::string& bytes,
                                                 const std::string& type);
// The "text" member of a JSON object answer, else the whole answer.
std::string transcript_of(const std::string& body);

// The most media a source may yield (downloads, files and data URLs alike).
inline constexpr size_t kMaxMediaBytes = size_t{64} << 20;

// Bytes and MIME type of a data URL, an http(s) URL (with the bearer token when not empty)
// or a local file; else one sentence saying why not.
core::Result<std::pair<std::string, std::string>> fetch_media_bytes(const std::string& source,
                                                                    const std::string& bearer,
                                                                    size_t max_bytes = kMaxMediaBytes);
// The MIME type of a file name by its ending; "application/octet-stream" when unknown.
std::string mime_for_path(const std::string& path);
// {"type":"audio","id":"audio-…","url":"data:audio/wav;base64,…","mime":"audio/wav"}.
core::json::Json audio_part_from_bytes(const std::string& bytes);
// The image address in the last parsable data event of an image-generation stream, or the
// tool's failure text.
core::Result<std::string> image_address_from_stream(const std::string& body);

struct SpeechResult {
  std::string text;
  std::optional<core::json::Json> part;
};

// One speech call of kind "tts", "asr", "ocr" or "image_generation" against the gateway of
// `provider` (none: no gateway), sending `model`. A local media source is resolved and
// judged by the guard of `tools` as a read before it is read.
SpeechResult run_speech(const std::optional<models::Provider>& provider, const std::string& model,
                        const std::string& kind, const std::string& first, const std::string& second,
                        const tools::Tools& tools);

}  // namespace agent::speech_tools
