// Reading WordprocessingML content: the context shared by one conversion's parts, paragraphs
// and their runs (the inline walker), block containers, lists and tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/formats/docx/numbering.hpp"
#include "dozavu/formats/docx/styles.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/relationships.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/list.hpp"

namespace dozavu::formats::docx::content {

namespace xml = dozavu::package::xml;
namespace mi = dozavu::model::inline_;
namespace mb = dozavu::model::block;
using Inlines = std::vector<mi::Inline>;
using Blocks = std::vector<mb::Block>;

// The reading context of one XML part; everything but `part` and `rels` is shared by the body
// and the notes of one conversion.
struct Ctx {
  std::string part;
  package::archive::Package* package = nullptr;
  const package::relationships::Relationships* rels = nullptr;
  const styles::Styles* styles = nullptr;
  const numbering::Instances* numbering = nullptr;
  numbering::Counters* counters = nullptr;
  shared::assets::AssetSink* assets = nullptr;

  Result<model::asset::AssetId> add_asset(std::string media_type, std::string key, std::string_view bytes) const;
};

struct Piece {
  std::variant<Inlines, Blocks> v;
};

struct HeadingPara {
  uint8_t level = 1;
  std::optional<std::string> label;
  mi::TextStyle toggles;
};
struct ItemPara {
  std::optional<std::string> label;
  uint64_t num_id = 0;
  model::list::MarkerKind kind = model::list::MarkerKind::Bullet;
  uint64_t level = 0;
  uint64_t ordinal = 0;
};
struct BodyPara {};

// What a paragraph is: a heading, a numbered or bulleted item, or a plain paragraph.
struct ParaKind {
  using Heading = HeadingPara;
  using Item = ItemPara;
  using Body = BodyPara;
  std::variant<Body, Heading, Item> v;
};

struct Paragraph {
  ParaKind kind;
  std::vector<Piece> pieces;
};

class InlineWalker {
 public:
  InlineWalker(const Ctx& ctx, mi::TextStyle toggles) : ctx_(ctx), toggles_(toggles) {}

  Status walk(const xml::Element& element);
  Status walk_run_content(const xml::Element& run, const mi::TextStyle& style);
  Status walk_drawing(const xml::Element& element);
  void push(mi::Inline inline_);
  void push_blocks(Blocks blocks);
  void push_field_result(std::string_view instruction, Inlines inlines);
  std::vector<Piece> finish() &&;

 private:
  const Ctx& ctx_;
  mi::TextStyle toggles_;
  std::vector<Piece> pieces_;
  Inlines current_;
  shared::fields::FieldStack fields_;
};

// The namespaces whose markup-compatibility choices this reader understands.
const std::vector<std::string_view>& understood_namespaces();

Result<Paragraph> parse_paragraph(const xml::Element& p, const Ctx& ctx);
std::pair<Inlines, Blocks> split_pieces(std::vector<Piece> pieces);
void collect_text_boxes(const xml::Element& element, std::vector<const xml::Element*>& out);

Result<Blocks> parse_blocks(const xml::Element& container, const Ctx& ctx);
Status collect_blocks(const xml::Element& element, const Ctx& ctx, Blocks& blocks,
                      std::vector<shared::list::ListEntry>& entries);

struct TcInfo {
  std::vector<const xml::Element*> extra;
  const xml::Element* tc = nullptr;
  uint64_t span = 1;
  uint64_t rowspan = 1;
  bool continues = false;
};
using Row = std::vector<TcInfo>;

Result<Blocks> parse_table(const xml::Element& tbl, const Ctx& ctx);
void collect_row_cells(const xml::Element& element, Row& row);
uint64_t grid_filler(const xml::Element* tr_pr, std::string_view name);

}  // namespace dozavu::formats::docx::content
