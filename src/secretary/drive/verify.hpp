// The checks the send flows hand the page driver loop: each time the model reports done, the
// live page must show the sent text (outside every composer-like element) or the sent file's
// name; otherwise the model gets a feedback text and drives on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "secretary/cdp_backend.hpp"
#include "secretary/drive/loop.hpp"

namespace secretary::drive {

inline constexpr std::string_view kMessageFeedback =
    "the message text is NOT visible in the chat \u2014 it is still sitting in the composer. Plain Enter SENDS in "
    "this messenger, Shift+Enter inserts a newline. Clear the composer if it has stray text/newlines, retype the "
    "message exactly, then press Enter (kind press, value Enter) or click the send button, and report done again.";
inline constexpr std::string_view kFileFeedback =
    "the file name is not yet visible in the chat \u2014 complete the upload and press Enter / click send, then "
    "report done again.";

// The message probe script for `text`, and the file probe script for `name`.
std::string message_probe(std::string_view text);
std::string file_probe(std::string_view name);

// The message verifier: the whole text found, else every trimmed non-empty line in turn.
Verifier send_verifier(std::shared_ptr<cdp::CdpBackend> backend, std::string text);
// The file verifier: an empty name passes without touching the page.
Verifier file_verifier(std::shared_ptr<cdp::CdpBackend> backend, std::string file_name);
// The last component of the path as text (invalid bytes replaced), empty when it has none.
std::string verified_file_name(const std::filesystem::path& path);

}  // namespace secretary::drive
