// OpenDocument tables and spreadsheets: rows and cells with repeat counts expanded through the
// grid builder under two budgets (positions made by repetition, and text duplicated by it),
// trailing empty rows and cells never built, typed office values for cells without text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dozavu/formats/odf/text.hpp"

namespace dozavu::formats::odf::table {

inline constexpr uint64_t kMaxRepeatExpansion = 4'000'000;
inline constexpr uint64_t kMaxTextExpansion = 67'108'864;

Result<text::Blocks> parse_table(const package::xml::Element& table, text::Ctx& ctx);
Result<text::Blocks> parse_spreadsheet(const package::xml::Element& spreadsheet, text::Ctx& ctx);

// An ISO 8601 duration (PT1H5M3S) as hours:minutes:seconds; the input unchanged when it holds
// years or months or does not give a usable time.
std::string duration_text(std::string_view iso);

// Bytes the Markdown renderer writes for the blocks of a cell, beyond markup: texts, link
// targets, image alternative texts and URLs, ids, and one byte per slot of a nested table.
uint64_t block_bytes(const text::Blocks& blocks);
uint64_t inline_bytes(const text::Inlines& inlines);

}  // namespace dozavu::formats::odf::table
