// The one fuzzing entry of the HTML content builder: an input holding "\n%%\n" is split there
// into a stylesheet text and an XHTML document; any other input is used as both. The tree's
// first `body` (else the whole tree) is built into blocks with every context answer kind
// (internal, external and missing links; missing, stored and failing images) and rendered.
// The libFuzzer target and the corpus-replay test (built with g++ under `make test`) call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dozavu/package/xml.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "dozavu/shared/html/builder.hpp"

namespace fuzz_entry {

struct HtmlFuzzCtx : dozavu::shared::html::HtmlCtx {
  std::optional<dozavu::model::inline_::LinkTarget> link_target(std::string_view href) override {
    using K = dozavu::model::inline_::LinkTarget::Kind;
    if (href.empty()) return std::nullopt;
    if (href[0] == '#') return dozavu::model::inline_::LinkTarget{K::Internal, std::string(href.substr(1))};
    return dozavu::model::inline_::LinkTarget{href.find(':') != std::string_view::npos ? K::Url : K::Relative,
                                              std::string(href)};
  }
  dozavu::Result<std::optional<dozavu::model::inline_::ImageSource>> image_source(std::string_view src) override {
    if (src == "fail") return dozavu::ConvertError::resource_limit("max_asset_total_bytes", "fuzz");
    if (src.size() % 2 == 0) return std::optional<dozavu::model::inline_::ImageSource>{};
    return std::optional<dozavu::model::inline_::ImageSource>{
        dozavu::model::inline_::ImageSource{dozavu::model::inline_::ImageSource::Kind::Url, std::string(src)}};
  }
  std::string anchor_id(std::string_view id) override { return std::string(id); }
};

inline int run_html(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view css = bytes, markup = bytes;
  if (size_t cut = bytes.find("\n%%\n"); cut != std::string_view::npos) {
    css = bytes.substr(0, cut);
    markup = bytes.substr(cut + 4);
  }
  dozavu::shared::html::Stylesheet sheet;
  sheet.add(css);
  (void)dozavu::shared::html::parse_declarations(css);
  auto doc = dozavu::package::xml::parse_xml(markup);
  if (!doc) return 0;
  auto bodies = doc->descendants_any("body");
  HtmlFuzzCtx ctx;
  auto blocks = dozavu::shared::html::to_blocks(bodies.empty() ? *doc : *bodies[0], sheet, ctx);
  if (!blocks) return 0;
  std::string md = dozavu::render::markdown::document_to_markdown(dozavu::model::Document{std::move(*blocks), {}, {}});
  return md.empty() ? 0 : 0;
}

}  // namespace fuzz_entry
