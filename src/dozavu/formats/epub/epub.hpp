// EPUB books: the container names the package document, whose spine lists the chapters; each
// chapter's body goes through the HTML content builder with the chapter's stylesheets, links
// between chapters become internal anchors and the book's images become assets.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/html/builder.hpp"

namespace dozavu::formats::epub {

// The builder's view of one chapter: addresses resolve against the chapter's own path.
class ChapterCtx : public shared::html::HtmlCtx {
 public:
  ChapterCtx(std::string chapter_path, package::archive::Package& package, shared::assets::AssetSink& assets,
             const std::unordered_set<std::string>& spine_paths)
      : chapter_path_(std::move(chapter_path)), package_(package), assets_(assets), spine_paths_(spine_paths) {}

  std::optional<model::inline_::LinkTarget> link_target(std::string_view href) override;
  Result<std::optional<model::inline_::ImageSource>> image_source(std::string_view src) override;
  std::string anchor_id(std::string_view id) override;

 private:
  std::string chapter_path_;
  package::archive::Package& package_;
  shared::assets::AssetSink& assets_;
  const std::unordered_set<std::string>& spine_paths_;
};

Result<model::Document> parse(std::string_view bytes);

}  // namespace dozavu::formats::epub
