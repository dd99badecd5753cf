// Short constructors for document-model values, so case tables read like the documents they build.
#pragma once

#include <string>
#include <vector>

#include "dozavu/model/document.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu_test {
namespace m = dozavu::model;
using Inlines = std::vector<m::inline_::Inline>;
using Blocks = std::vector<m::block::Block>;

inline m::inline_::Inline T(std::string s) { return m::inline_::text(std::move(s)); }
// The flags fill TextStyle by position, so their order here must stay the same as the order of its
// fields.
inline m::inline_::Inline styled(std::string s, bool bold, bool italic = false, bool strike = false,
                                 bool code = false) {
  return m::inline_::text(std::move(s), m::inline_::TextStyle{bold, italic, strike, code});
}
inline m::inline_::Inline B(std::string s) { return styled(std::move(s), true); }
inline m::inline_::Inline code(std::string s) { return styled(std::move(s), false, false, false, true); }
// The inner braces make the concrete node and the outer ones wrap it in an Inline. The other node
// builders, for blocks too, work the same way.
inline m::inline_::Inline br() { return {m::inline_::LineBreak{}}; }
inline m::inline_::Inline anchor(std::string id) { return {m::inline_::Anchor{std::move(id)}}; }
// The id ties the reference to the note() built with the same id.
inline m::inline_::Inline ref(std::string id) { return {m::inline_::NoteRef{std::move(id)}}; }
// Without a source the image carries its alt text alone.
inline m::inline_::Inline image(std::string alt, std::optional<m::inline_::ImageSource> src = std::nullopt) {
  return {m::inline_::Image{std::move(alt), std::move(src)}};
}
inline m::inline_::Inline link(m::inline_::LinkTarget::Kind kind, std::string target, Inlines children) {
  // The inner braces form the link target from kind and address; the children are the content
  // shown for the link.
  return {m::inline_::Link{{kind, std::move(target)}, std::move(children)}};
}
inline m::inline_::Inline url(std::string target, Inlines children) {
  return link(m::inline_::LinkTarget::Kind::Url, std::move(target), std::move(children));
}
inline m::inline_::Inline internal(std::string target, Inlines children) {
  return link(m::inline_::LinkTarget::Kind::Internal, std::move(target), std::move(children));
}

inline m::block::Block P(Inlines ins) { return m::block::paragraph(std::move(ins)); }
// Wraps the text in a single unstyled inline and hands it to the overload above.
inline m::block::Block P(std::string s) { return P(Inlines{T(std::move(s))}); }
inline m::block::Block H(uint8_t level, Inlines ins, std::optional<std::string> anchor = std::nullopt) {
  // Heading takes the level last, although the builder takes it first.
  return {m::block::Heading{std::move(ins), std::move(anchor), level}};
}
inline m::block::Block quote(Blocks bs) { return {m::block::Quote{std::move(bs)}}; }
inline m::block::Block codeblock(std::string text, std::optional<std::string> lang = std::nullopt) {
  return {m::block::CodeBlock{std::move(text), std::move(lang)}};
}
// `checked` has three states: no value, false and true. Leaving it out is therefore not the same
// as passing false.
inline m::list::ListItem item(Blocks bs, std::optional<std::string> label = std::nullopt,
                              std::optional<bool> checked = std::nullopt) {
  return {std::move(bs), std::move(label), checked};
}
inline m::block::Block list(m::list::MarkerKind kind, uint64_t start, std::vector<m::list::ListItem> items) {
  // The fields go in as items, start, kind, the reverse of the parameters.
  return {m::list::List{std::move(items), start, kind}};
}
// Rows come before cols. Both are plain integers, so swapped arguments would still compile.
inline m::table::Cell cell(Blocks bs, uint32_t rows = 1, uint32_t cols = 1) { return {std::move(bs), rows, cols}; }
inline m::table::Cell cell(std::string s) { return cell(Blocks{P(std::move(s))}); }
// A table of text cells, each row as given (rows may differ in length).
inline m::table::Table text_table(std::vector<std::vector<std::string>> rows, uint64_t header_rows = 0) {
  std::vector<std::vector<m::table::Cell>> cells;
  for (auto& r : rows) {
    // Opens the row first, so an empty input row still yields a row with no cells.
    cells.emplace_back();
    for (auto& s : r) cells.back().push_back(cell(s));
  }
  auto t = m::table::from_rows(std::move(cells), header_rows);
  // Moves the table out of the result wrapper instead of copying its cells.
  return std::move(*t);
}
inline m::block::Block table_block(m::table::Table t) { return {std::move(t)}; }

inline std::string render(Blocks blocks, std::vector<m::Note> notes = {}) {
  // The third part of the document is left empty, so the output depends on blocks and notes alone.
  return dozavu::render::markdown::document_to_markdown(m::Document{std::move(blocks), std::move(notes), {}});
}
inline m::Note note(std::string id, Blocks bs) { return {std::move(id), std::move(bs), m::NoteKind::Footnote}; }

}  // namespace dozavu_test
