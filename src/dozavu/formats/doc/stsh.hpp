// The binary Word style sheet: every style's base chain flattened into one resolved style
// (paragraph delta, character flags, heading level), and the combination of style, property
// runs and piece grpprl into the effective properties of one character or paragraph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dozavu/formats/doc/fkp.hpp"
#include "dozavu/formats/doc/sprm.hpp"
#include "dozavu/formats/doc/text.hpp"

namespace dozavu::formats::doc::stsh {

struct Std {
  std::string pap_grpprl;  // UpxPapx: istd (2 bytes) then a grpprl
  std::string chp_grpprl;
  uint16_t sti = 0;
  uint16_t istd_base = 4095;
  bool paragraph = false;
};

struct ResolvedStyle {
  PapDelta pap;
  CharFlags flags{0, 0, 0, 0};
  bool heading = false;
  uint8_t heading_level = 0;
};

struct Stylesheet {
  std::unordered_map<uint16_t, ResolvedStyle> styles;
  ResolvedStyle fallback;
  const ResolvedStyle& lookup(uint16_t istd) const {
    auto it = styles.find(istd);
    return it == styles.end() ? fallback : it->second;
  }
};

// The STD slots of the style sheet by istd; empty when the STSH is missing or unreadable.
std::unordered_map<uint16_t, Std> read_stds(std::string_view word_document, std::string_view table_stream);
// Each style's chain resolved once; a looping chain is logged and cut at the repeat.
Stylesheet resolve(const std::unordered_map<uint16_t, Std>& stds);
Stylesheet parse(std::string_view word_document, std::string_view table_stream);

// What the effective properties are computed from.
struct PropertySources {
  const Stylesheet& styles;
  const std::vector<Run>& chp_runs;
  const std::vector<Run>& pap_runs;
  const PieceTable& pieces;
  const TextStream& text;
};

// Bold, italic and strike of character `index` of the text stream.
CharFlags char_style(const PropertySources& src, size_t index);

struct ParagraphProps {
  PapDelta pap;
  uint16_t istd = 0;
};
// The properties of the paragraph the mark character `index` ends.
ParagraphProps paragraph_props(const PropertySources& src, size_t index);

}  // namespace dozavu::formats::doc::stsh
