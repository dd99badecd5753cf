// The binary PowerPoint reader: follows the current edit to the slide lists (or, when that
// road is broken, walks the record stream in raw order), turns text shapes into blocks with
// notes pages as quotes after their slides, and keeps the Pictures stream as assets.
#pragma once

#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::ppt {

inline constexpr uint64_t max_records = 16'000'000;
inline constexpr size_t max_record_depth = 64;

Result<model::Document> parse(std::string_view input);

}  // namespace dozavu::formats::ppt
