// Decides whether a table's first row is its header when the source does not say: the first
// row is compared with up to 50 rows below it, column by column, by the kind of their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/model/document.hpp"

namespace dozavu::shared::header {

enum class ValueKind : uint8_t { Number, Boolean, DateTime, FreeText };

uint64_t resolve_header_rows(const std::vector<std::vector<model::table::CellSlot>>& rows, uint64_t explicit_count);
std::optional<ValueKind> classify(std::string_view text);
// Number of digit groups (1–4 ASCII digits each) split at the first listed separator present; 0 if not.
uint64_t digit_groups(std::string_view text, std::string_view separators);
std::string slot_text(const model::table::CellSlot& slot);

}  // namespace dozavu::shared::header
