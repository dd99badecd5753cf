// Formatted disk pages: the character and paragraph property runs that attach grpprls (and a
// paragraph's style) to byte ranges of the WordDocument stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/formats/doc/sprm.hpp"

namespace dozavu::formats::doc {

struct Run {
  std::string grpprl;  // CHPX of a character run
  PapDelta pap;        // paragraph runs
  uint16_t istd = 0;   // paragraph runs
  uint32_t byte_start = 0, byte_end = 0;
};

enum class FkpKind { Character, Paragraph };

inline constexpr size_t kFibPlcfBteChpx = 250;
inline constexpr size_t kFibPlcfBtePapx = 258;

// The runs of every page the PlcBte names, sorted by byte start (stable). A page named more
// than once is read once.
std::vector<Run> parse_fkps(std::string_view word_document, size_t fib_offset, FkpKind kind,
                            std::string_view table_stream, std::string_view data_stream);

// The run covering byte offset `x` of sorted runs, if any.
const Run* find_run(const std::vector<Run>& runs, uint32_t x);

}  // namespace dozavu::formats::doc
