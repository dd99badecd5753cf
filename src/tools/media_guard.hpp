// What ffmpeg may open beyond the paths the media tool names itself: the entries of a
// playlist or concat list given as an input, and the files, filters, formats and protocols
// that the free-form extra arguments can name. Under a confirming or denying policy every
// such file passes the guard gate, and what the gate cannot judge (a network address, a
// filter that opens files, a demuxer that reads a list of its own) is refused under deny
// and asked under confirm. Under allow only the gate itself applies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {
class Tools;
}

namespace tools::media {

// Nothing when ffmpeg may open `input` (already resolved and judged for reading); else the
// answer: the guard's refusal for an entry it would not let through, or for a list it
// cannot judge.
std::optional<std::string> judge_input(const Tools& t, const std::filesystem::path& input);

// Nothing when every file the extra argument tokens name may be read or written; else the
// answer. Inputs (`-i`) are judged with judge_input too.
std::optional<std::string> judge_extra_args(const Tools& t, const std::vector<std::string>& tokens);

}  // namespace tools::media
