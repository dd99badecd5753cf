// The speech gateway of a provider and the re-encoding of recordings.
#include "agent/speech_tools/speech_tools.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "media/media.hpp"

namespace agent::speech_tools {

std::pair<std::string, std::string> speech_gateway(const models::Provider& provider) {
  std::string base = !core::text::is_blank(provider.tools_base_url) ? provider.tools_base_url : provider.base_url;
  std::string_view b = core::text::trim(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (b.ends_with("/v1")) b.remove_suffix(3);
  std::string key = !core::text::is_blank(provider.tools_key) ? provider.tools_key : provider.api_key;
  return {std::string(b), key};
}

namespace {

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::pair<std::string, std::string> reencode_audio_for_asr(const std::string& bytes, const std::string& mime) {
  if (mime.find("ogg") != std::string::npos || mime.find("opus") != std::string::npos ||
      mime.find("webm") != std::string::npos)
    return {bytes, mime};
  // Both files live in a private folder of their own (owner-only, random name), so no other
  // user can predict, pre-create or swap the output path that ffmpeg writes.
  auto dir = core::TempDir::create("tolvane_asr_");
  if (!dir.ok()) return {bytes, mime};
  const std::filesystem::path input = dir.value().path() / ("tolvane_asr_in_" + std::to_string(::getpid()) + ".bin");
  const std::filesystem::path output = input.string() + ".opus";
  if (!core::text::is_valid_utf8(input.string())) return {bytes, mime};
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return {bytes, mime};
  }
  auto ran = media::run_ffmpeg({"-y", "-i", input.string(), "-ar", "16000", "-ac", "1", "-c:a", "libopus", "-b:a",
                                "24k", output.string()},
                               std::chrono::seconds(120));
  if (!ran.ok()) return {bytes, mime};  // the folder and both files go with `dir`
  auto converted = read_file(output);
  if (converted && converted->size() > 64) return {*converted, "audio/ogg"};
  return {bytes, mime};
}

}  // namespace agent::speech_tools
