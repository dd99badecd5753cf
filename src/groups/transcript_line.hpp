// The fast reading of one transcript line. Transcripts grow to hundreds of thousands of
// lines and are read whole on every listing, so the usual shape of a line (an object of the
// seven known keys with plain texts) is read here directly; anything else gives nothing and
// the caller reads the line through the general JSON reader, which decides it.
#pragma once

#include <optional>
#include <string_view>

#include "groups/types.hpp"

namespace groups::types {

std::optional<GroupMessage> read_plain_message_line(std::string_view line);

}  // namespace groups::types
