// Speech input: the provider's speech gateway and the re-encoding of a
// recording to 16 kHz mono Opus before transcription.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "media/media.hpp"
#include "models/provider.hpp"

namespace agent::speech_tools {

// (base URL, key) of a provider's speech gateway: its tools address and key when set, else
// its model address and key; the address trimmed, without trailing "/" and one "/v1". An
// empty base URL means the provider has no gateway.
std::pair<std::string, std::string> speech_gateway(const models::Provider& provider);

// The recording as Ogg Opus (16 kHz mono, 24 kbit/s) with the type "audio/ogg", or the
// input unchanged when it already is Ogg, Opus or WebM or cannot be converted. Never fails.
std::pair<std::string, std::string> reencode_audio_for_asr(const std::string& bytes, const std::string& mime);

}  // namespace agent::speech_tools
