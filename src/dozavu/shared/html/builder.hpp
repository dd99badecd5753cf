// Turns an (X)HTML element tree (an e-book chapter's content) into document-model blocks:
// paragraphs, headings, lists, tables, quotes, code blocks and rules with styled text, links,
// images, line breaks and anchors. Emphasis and hidden elements follow a small CSS cascade
// (tag emphasis, then stylesheet rules, then the `style` attribute). Whatever depends on where
// the document lives (link targets, image sources, anchor names) is asked of an HtmlCtx.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/html/css.hpp"

namespace dozavu::shared::html {

// What the caller supplies: how addresses and ids of this document map into the model.
class HtmlCtx {
 public:
  virtual ~HtmlCtx() = default;
  // Absent: the link's content is kept as plain inlines.
  virtual std::optional<model::inline_::LinkTarget> link_target(std::string_view href) = 0;
  // Absent: an image with alternative text only. An error ends the whole build.
  virtual Result<std::optional<model::inline_::ImageSource>> image_source(std::string_view src) = 0;
  // The name stored in Anchor inlines and Heading anchors.
  virtual std::string anchor_id(std::string_view id) = 0;
};

// Inherited style in TextStyle order (bold, italic, strike, code): 0 off, 1 on, 2 unset.
using InheritedStyle = std::array<uint8_t, 4>;
inline constexpr InheritedStyle kUnsetStyle{2, 2, 2, 2};

class Builder {
 public:
  Builder(HtmlCtx& ctx, const Stylesheet& stylesheet, bool at_block_start)
      : ctx(ctx), stylesheet(stylesheet), at_block_start(at_block_start) {}

  std::vector<model::block::Block> blocks;
  std::vector<model::inline_::Inline> inlines;  // the open paragraph
  HtmlCtx& ctx;
  const Stylesheet& stylesheet;
  bool at_block_start;

  Result<std::vector<model::block::Block>> sub_blocks_at(const package::xml::Element& el, const InheritedStyle& style,
                                                         bool at_block_start);
  Result<std::vector<model::inline_::Inline>> inline_children_at(const package::xml::Element& el,
                                                                 const InheritedStyle& style, bool at_block_start);
  Status walk_children(const package::xml::Element& el, const InheritedStyle& style);
  void flush_paragraph();
  void push_anchor(const package::xml::Element& el);

 private:
  Status walk_elem(const package::xml::Element& el, const InheritedStyle& inherited);
  void add_text(std::string_view raw, const InheritedStyle& style);
  Status heading(const package::xml::Element& el, const InheritedStyle& style, uint8_t level);
  Status parse_list(const package::xml::Element& el, const InheritedStyle& style);
  Status table(const package::xml::Element& el, const InheritedStyle& style);
  Status image(const package::xml::Element& el);
};

Result<std::vector<model::block::Block>> to_blocks(const package::xml::Element& content, const Stylesheet& stylesheet,
                                                   HtmlCtx& ctx);
std::string block_text(const model::block::Block& block);
bool is_container_tag(std::string_view name);
bool at_space_boundary(const std::vector<model::inline_::Inline>& inlines, bool default_);

}  // namespace dozavu::shared::html
