// The one fuzzing entry of the document XML layer: the input is parsed as one package part,
// the tree is walked by every traversal, markup-compatibility blocks choose a branch and the
// texts are read as field instructions. The libFuzzer target and the corpus-replay test
// (built with g++ under `make test`) both call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dozavu/package/xml.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/mc.hpp"

namespace fuzz_entry {

inline int run_xml(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = dozavu::package::xml::parse_xml(bytes);
  if (!doc) return 0;
  size_t seen = 0;
  for (const auto& n : doc->descendant_nodes()) seen += n.element() ? 1 : 0;
  std::string all = doc->text();
  for (const auto* ac : doc->descendants(dozavu::shared::mc::kMcNs, "AlternateContent"))
    (void)dozavu::shared::mc::alternate_branch(*ac, {"urn:a", "http://schemas.openxmlformats.org/drawingml/2006/main"});
  for (const auto* e : doc->descendant_elems()) {
    (void)e->attr_any("Requires");
    if (seen-- == 0) break;
  }
  std::vector<dozavu::model::inline_::Inline> shown{dozavu::model::inline_::text("x")};
  (void)dozavu::shared::fields::field_result(all.substr(0, 4096), std::move(shown));
  return 0;
}

}  // namespace fuzz_entry
