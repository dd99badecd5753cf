#include "dozavu/formats/formats.hpp"

#include "dozavu/formats/csv.hpp"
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
      if (bytes.starts_with("{\\rtf")) return reader_missing("RTF");
      return doc::parse(bytes);
    case Format::Docx: return reader_missing("DOCX");
    case Format::Odt: case Format::Ods: case Format::Odp: return reader_missing("OpenDocument");
    case Format::Ppt: return reader_missing("binary PowerPoint (PPT)");
    case Format::Pptx: return reader_missing("PPTX");
    case Format::Rtf: return reader_missing("RTF");
    case Format::Epub: return epub::parse(bytes);
    case Format::Spreadsheet: return reader_missing("spreadsheet");
  }
  return reader_missing("requested");
}

namespace pdf {
Result<std::string> to_markdown(std::string_view) { return reader_missing("PDF"); }
}  // namespace pdf

}  // namespace dozavu::formats
