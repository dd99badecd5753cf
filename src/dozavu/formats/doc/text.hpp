// The lowest layer of the binary Word (.doc) reader: the compound file, the File Information
// Block, the table stream, the piece table and the document's characters, each with its byte
// offset in the WordDocument stream, its character position and its piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/shared/binary.hpp"

namespace dozavu::formats::doc {

inline constexpr std::string_view kLogTarget = "dozavu::formats::doc";

inline constexpr uint16_t kFibEncrypted = 0x0100;
inline constexpr uint16_t kFibWhichTblStm = 0x0200;
inline constexpr uint16_t kFibFarEast = 0x4000;

// Little-endian reads inside `s`; absent when the field does not fit.
std::optional<uint16_t> read_u16(std::string_view s, size_t offset);
std::optional<uint32_t> read_u32(std::string_view s, size_t offset);

struct FcLcb {
  uint32_t fc = 0, lcb = 0;
};

// The FIB fields the reader uses; a field the stream is too short for reads as 0.
struct Fib {
  size_t stream_size = 0;
  uint16_t lid = 0, flags = 0, lid_fe = 0;
  uint32_t fc_min = 0, fc_mac = 0;
  uint32_t ccp_text = 0, ccp_ftn = 0, ccp_hdd = 0, ccp_mcr = 0, ccp_atn = 0, ccp_edn = 0;
  FcLcb stshf, plcffnd_ref, plcffnd_txt, plcf_bte_chpx, plcf_bte_papx, clx, plcfend_ref, plcfend_txt, plf_lst, plf_lfo;

  // The CP at which the endnote subdocument starts, and the CP where extraction stops.
  uint64_t endnote_base() const { return uint64_t(ccp_text) + ccp_ftn + ccp_hdd + ccp_mcr + ccp_atn; }
  uint64_t text_end() const { return endnote_base() + ccp_edn; }
};

Fib read_fib(std::string_view word_document);

struct OpenedDoc {
  shared::binary::OleFile ole;
  std::string word_document;
  Fib fib;
};

// Opens the compound file and checks the FIB: not OLE, a bad magic and fEncrypted are errors.
Result<OpenedDoc> open_document(std::string_view bytes);
// "1Table" or "0Table" as the FIB prefers, else the other, else empty.
std::string read_table_stream(shared::binary::OleFile& ole, const Fib& fib);
// The "Data" stream, empty when missing or unreadable.
std::string read_data_stream(shared::binary::OleFile& ole);

struct TextPiece {
  bool has_grpprl = false;
  uint32_t grpprl_index = 0;
  uint32_t cp_start = 0, cp_end = 0;
  uint32_t byte_offset = 0;
  bool eight_bit = false;
};

struct PieceTable {
  std::vector<std::string> grpprls;  // every Prc's grpprl, then one synthetic grpprl per mapped Prm0
  std::vector<TextPiece> pieces;
};

Result<PieceTable> read_piece_table(const Fib& fib, std::string_view word_document, std::string_view table_stream);

// The WHATWG label of the code page 8-bit pieces are written in.
std::string_view code_page(const Fib& fib);

struct TextStream {
  std::vector<char32_t> chars;
  std::vector<uint32_t> offsets;  // byte offset in the WordDocument stream
  std::vector<uint32_t> cps;      // non-decreasing
  std::vector<uint32_t> pieces;
  size_t size() const { return chars.size(); }
  // The first index whose CP is not less than `cp`.
  size_t index_of_cp(uint32_t cp) const;
};

// Characters of the pieces up to `text_end`. Pieces may share bytes, so the stream stops after
// as many characters as the WordDocument stream has bytes.
TextStream extract_text(std::string_view word_document, const std::vector<TextPiece>& pieces,
                        std::string_view encoding, uint64_t text_end);

}  // namespace dozavu::formats::doc
