#include "dozavu/formats/odf/odf.hpp"

#include "dozavu/formats/odf/table.hpp"
#include "dozavu/formats/odf/text.hpp"
#include "dozavu/package/archive.hpp"

namespace dozavu::formats::odf {

Result<model::Document> parse(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) return std::move(pkg).error();
  auto manifest = pkg->optional_xml_part("META-INF/manifest.xml");
  if (!manifest) return std::move(manifest).error();
  if (*manifest && (*manifest)->first_descendant(kManifest, "encryption-data")) return ConvertError::encrypted();
  auto content = pkg->required_xml_part("content.xml");
  if (!content) return std::move(content).error();
  const package::xml::Element* doc = content->find(kOffice, "document-content");
  const package::xml::Element* body = doc ? doc->find(kOffice, "body") : nullptr;
  if (!body) return ConvertError::malformed_part("content.xml", "no office:body");
  text::Ctx ctx;
  ctx.package = &*pkg;
  Result<text::Blocks> blocks = text::Blocks{};
  if (body->find(kOffice, "text")) {
    return ConvertError::unsupported("the OpenDocument text reader is not part of this build");
  } else if (const auto* sheet = body->find(kOffice, "spreadsheet")) {
    blocks = table::parse_spreadsheet(*sheet, ctx);
  } else if (body->find(kOffice, "presentation")) {
    return ConvertError::unsupported("the OpenDocument presentation reader is not part of this build");
  } else {
    return ConvertError::malformed_part("content.xml", "no recognized office body (text, spreadsheet, or presentation)");
  }
  if (!blocks) return std::move(blocks).error();
  model::Document out;
  out.blocks = std::move(*blocks);
  out.notes = std::move(ctx.notes);
  return out;
}

}  // namespace dozavu::formats::odf
