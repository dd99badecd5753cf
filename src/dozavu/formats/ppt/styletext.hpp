// The PowerPoint style records that survive into text: paragraph runs (indent level, bullet),
// character runs (bold, italic) and the per-level styles of a main master.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace dozavu::formats::ppt::styletext {

// Off, on or unspecified.
using Tri = std::optional<bool>;

struct ParaProps {
  uint64_t count = 0;
  uint16_t indent_level = 0;
  Tri bullet;
};
struct CharProps {
  uint64_t count = 0;
  Tri bold, italic;
};
struct StyleRuns {
  std::vector<ParaProps> paragraphs;
  std::vector<CharProps> characters;
};
struct MasterLevel {
  Tri bullet, bold, italic;
};
// Text type → levels by indent.
using MasterStyles = std::map<uint16_t, std::vector<MasterLevel>>;

struct PfResult {
  Tri bullet;
  size_t end = 0;
};
std::optional<PfResult> parse_pf_exception(std::string_view bytes, size_t pos);

// A StyleTextPropAtom body measured against `total` UTF-16 units of the shape's text.
StyleRuns parse_style_runs(std::string_view body, uint64_t total);

// The body of a MainMasterContainer.
MasterStyles master_styles(std::string_view body);

}  // namespace dozavu::formats::ppt::styletext
