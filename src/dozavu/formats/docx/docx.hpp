// WordprocessingML documents (.docx, .docm): the package frame that finds the main part, reads
// styles, numbering and notes, and hands the body to the block reader.
#pragma once

#include <string>
#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/relationships.hpp"

namespace dozavu::formats::docx {

Result<model::Document> parse(std::string_view bytes);

// The path of a part related to the main part by `type`, else `default_name` next to it.
std::string typed_part_path(const package::relationships::Relationships& rels, std::string_view main_part,
                            std::string_view type, std::string_view default_name);

}  // namespace dozavu::formats::docx
