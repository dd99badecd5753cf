/*
 * Hands a document's bytes to the reader that matches the given format and returns that reader's
 * result or error as it is. The format is taken as given, except for one look at the first bytes
 * of a DOC. A PDF request ends in an unsupported error, because PDF has no path to a document
 * model here.
 */
#include "dozavu/formats/formats.hpp"

#include "dozavu/formats/csv.hpp"
#include "dozavu/formats/docx/docx.hpp"
#include "dozavu/formats/ppt/ppt.hpp"
#include "dozavu/formats/pptx/pptx.hpp"
#include "dozavu/formats/rtf/rtf.hpp"
#include "dozavu/formats/odf/odf.hpp"
#include "dozavu/formats/sheet/sheet.hpp"
#include "dozavu/formats/doc/doc.hpp"
#include "dozavu/formats/epub/epub.hpp"

namespace dozavu::formats {


namespace {
ConvertError reader_missing(std::string_view what) {
  return ConvertError::unsupported("the " + std::string(what) + " reader is not part of this build");
}
}  // namespace

Result<model::Document> parse(std::string_view bytes, Format format) {
  switch (format) {
    case Format::Csv: return csv::parse(bytes);
    case Format::Pdf:
      return ConvertError::unsupported("PDF converts directly to Markdown; use to_markdown or to_markdown_bytes");
    case Format::Doc:
      // RTF saved with a .doc name goes to the RTF reader.
      if (bytes.starts_with("{\\rtf")) return rtf::parse(bytes);
      return doc::parse(bytes);
    case Format::Docx: return docx::parse(bytes);
    case Format::Odt: case Format::Ods: case Format::Odp: return odf::parse(bytes);
    case Format::Ppt: return ppt::parse(bytes);
    case Format::Pptx: return pptx::parse(bytes);
    case Format::Rtf: return rtf::parse(bytes);
    case Format::Epub: return epub::parse(bytes);
    case Format::Spreadsheet: return sheet::parse(bytes);
  }
  // Each case returns, so this is reached only when format holds a value outside the listed ones.
  return reader_missing("requested");
}

}  // namespace dozavu::formats
