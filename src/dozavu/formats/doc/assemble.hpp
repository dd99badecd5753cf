// Builds document-model blocks from a range of a binary Word character stream: paragraphs,
// headings, list entries and tables driven by Word's control characters and the properties
// of each paragraph mark, with emphasis, fields, note references and pictures inside.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/formats/doc/fkp.hpp"
#include "dozavu/formats/doc/lists.hpp"
#include "dozavu/formats/doc/stsh.hpp"
#include "dozavu/formats/doc/text.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/shared/assets.hpp"

namespace dozavu::formats::doc {

class Assembler {
 public:
  Assembler(const TextStream& text, const std::vector<Run>& chp_runs, const std::vector<Run>& pap_runs,
            const stsh::Stylesheet& styles, const std::unordered_map<uint16_t, ListDef>& lists,
            const PieceTable& pieces, const std::unordered_map<size_t, std::string>& note_refs,
            std::string_view data_stream, Counters& counters, shared::assets::AssetSink& assets)
      : text_(text), chp_runs_(chp_runs), pap_runs_(pap_runs), styles_(styles), lists_(lists), pieces_(pieces),
        note_refs_(note_refs), data_(data_stream), counters_(counters), assets_(assets) {}

  Result<std::vector<model::block::Block>> build_blocks(size_t start, size_t end);

 private:
  const TextStream& text_;
  const std::vector<Run>& chp_runs_;
  const std::vector<Run>& pap_runs_;
  const stsh::Stylesheet& styles_;
  const std::unordered_map<uint16_t, ListDef>& lists_;
  const PieceTable& pieces_;
  const std::unordered_map<size_t, std::string>& note_refs_;
  std::string_view data_;
  Counters& counters_;
  shared::assets::AssetSink& assets_;
  // Each picture offset of the Data stream is decoded once: its asset, or none when unusable.
  std::unordered_map<uint32_t, std::optional<model::asset::AssetId>> pictures_;
};

}  // namespace dozavu::formats::doc
