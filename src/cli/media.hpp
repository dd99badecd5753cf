// Chunks of a streamed reply that need the terminal's own treatment: a diagram fence is
// shown as its source inside a muted frame titled "diagram" (a terminal cannot draw it),
// and while such a fence is still open the live region paints a placeholder instead.
#pragma once

#include <string>
#include <string_view>

#include "cli/writer.hpp"
#include "md/stream.hpp"

namespace cli::media {

// Writes one drained chunk: text unchanged, a diagram framed, an image as its rendered text.
void write_chunk(Writer& out, md::stream::Chunk chunk);

// The framed diagram, every row ending in "\n".
std::string diagram_text(std::string_view source);

// Whether the tail begins with a "mermaid" fence that has no closing fence line yet.
bool is_open_diagram_fence(std::string_view tail);

}  // namespace cli::media
