/*
 * Tells a document's format from its bytes alone. from_bytes checks signatures in a fixed order
 * and passes compound files to from_ole and archives to from_zip, which goes from the most
 * explicit statement of type inside the package to the mere presence of known parts. An empty
 * result means that no format was recognised; unreadable packages end the same way, so callers get
 * no error from here. No check yields Csv.
 */
#include <algorithm>

#include "core/unicode.hpp"
#include "dozavu/formats/formats.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/package/relationships.hpp"
#include "dozavu/shared/binary.hpp"

namespace dozavu::formats::detect {

namespace {

constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kManifestNs = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";

// The first root entry with a known name decides, compared without regard to ASCII case. A
// compound file with none of them has no format.
std::optional<Format> from_ole(std::string_view b) {
  auto ole = shared::binary::OleFile::open(b);
  if (!ole) return std::nullopt;
  for (const std::string& name : ole->root_entries()) {
    if (core::text::iequals_ascii(name, "Book") || core::text::iequals_ascii(name, "Workbook"))
      return Format::Spreadsheet;
    if (core::text::iequals_ascii(name, "WordDocument")) return Format::Doc;
    if (core::text::iequals_ascii(name, "PowerPoint Document")) return Format::Ppt;
  }
  return std::nullopt;
}

// Searches for a piece of the type rather than the whole, so document, template and slide-show
// variants fall together. A macro-enabled Word type,
// "application/vnd.ms-word.document.macroEnabled.main+xml", matches none of these and is left to
// the later checks of by_main_part.
std::optional<Format> classify_content_type(std::string_view ct) {
  std::string lower = core::text::ascii_lower(ct);
  if (lower.find("wordprocessingml") != std::string::npos) return Format::Docx;
  if (lower.find("presentationml") != std::string::npos) return Format::Pptx;
  if (lower.find("spreadsheetml") != std::string::npos) return Format::Spreadsheet;
  if (lower.find("ms-excel") != std::string::npos) return Format::Spreadsheet;
  return std::nullopt;
}

// The main part named by the officeDocument relationship decides: content types, then the
// root element's namespace, then the folder the part lives in.
std::optional<Format> by_main_part(package::archive::Package& pkg, const std::string& target) {
  auto types = pkg.optional_xml_part("[Content_Types].xml");
  if (types && *types) {
    std::optional<std::string_view> ct;
    for (const auto* e : (*types)->descendants(kContentTypesNs, "Override")) {
      auto name = e->attr_any("PartName");
      // Part names in the content types start with a slash and `target` does not:
      // "word/document.xml" is looked up as "/word/document.xml".
      if (name && core::text::iequals_ascii(*name, "/" + target)) {
        ct = e->attr_any("ContentType");
        break;
      }
    }
    // An Override for the exact part goes before the Default for its extension. A Default is often
    // as general as "application/xml", which classify_content_type does not know, so the search
    // then goes on to the root element.
    if (!ct) {
      size_t dot = target.rfind('.');
      if (dot != std::string::npos) {
        std::string_view ext = std::string_view(target).substr(dot + 1);
        for (const auto* e : (*types)->descendants(kContentTypesNs, "Default")) {
          auto x = e->attr_any("Extension");
          if (x && core::text::iequals_ascii(*x, ext)) {
            ct = e->attr_any("ContentType");
            break;
          }
        }
      }
    }
    if (ct)
      if (auto f = classify_content_type(*ct)) return f;
  }
  auto main = pkg.optional_xml_part(target);
  if (main && *main) {
    for (const auto* e : (*main)->child_elems()) {
      if (auto f = root_element_format(e->namespace_.get())) return f;
      // Only the first child element, the root, is looked at.
      break;
    }
  }
  if (target.starts_with("word/")) return Format::Docx;
  if (target.starts_with("ppt/")) return Format::Pptx;
  if (target.starts_with("xl/")) return Format::Spreadsheet;
  return std::nullopt;
}

// Some steps are final: once a mimetype part is found or the main part's target is resolved, that
// answer is returned even if it is empty, and the later checks do not run.
std::optional<Format> from_zip(std::string_view b) {
  auto pkg = package::archive::Package::open(b);
  if (!pkg) return std::nullopt;
  if (auto m = pkg->optional_part("mimetype"); m && *m) {
    const std::string& text = ***m;
    if (!core::text::is_valid_utf8(text)) return std::nullopt;
    return mimetype_format(core::text::trim(text));
  }
  if (auto rels = package::relationships::read_rels(*pkg, "_rels/.rels")) {
    if (auto target = rels->first_of_type(kOfficeDocument)) {
      if (auto resolved = package::path::resolve("", *target)) return by_main_part(*pkg, resolved->path);
    }
  }
  // Reached when no officeDocument relationship leads to a part; the usual part names then have to
  // do.
  if (pkg->has_part("word/document.xml")) return Format::Docx;
  if (pkg->has_part("ppt/presentation.xml")) return Format::Pptx;
  if (pkg->has_part("xl/workbook.xml") || pkg->has_part("xl/workbook.bin")) return Format::Spreadsheet;
  if (auto manifest = pkg->optional_xml_part("META-INF/manifest.xml"); manifest && *manifest) {
    for (const auto* e : (*manifest)->descendants(kManifestNs, "file-entry")) {
      // The manifest entry for "/" stands for the package as a whole; the others describe single
      // files inside it.
      if (e->attr_qualified(kManifestNs, "full-path") != std::optional<std::string_view>("/")) continue;
      if (auto media = e->attr_qualified(kManifestNs, "media-type"))
        return mimetype_format(core::text::trim(*media));
      break;
    }
  }
  // Comes last, so a package whose manifest gives its own media type is not taken for an EPUB.
  if (pkg->has_part("META-INF/container.xml")) return Format::Epub;
  return std::nullopt;
}

}  // namespace

std::optional<Format> mimetype_format(std::string_view text) {
  // Templates are read like the documents they make:
  // "application/vnd.oasis.opendocument.text-template" loses its 9-character ending and gives Odt.
  if (text.ends_with("-template")) text.remove_suffix(9);
  if (text == "application/epub+zip") return Format::Epub;
  if (text == "application/vnd.oasis.opendocument.text") return Format::Odt;
  if (text == "application/vnd.oasis.opendocument.spreadsheet") return Format::Ods;
  if (text == "application/vnd.oasis.opendocument.presentation") return Format::Odp;
  return std::nullopt;
}

// A null pointer stands for an element without a namespace and gives no format.
std::optional<Format> root_element_format(const std::string* ns) {
  if (!ns) return std::nullopt;
  if (*ns == "http://schemas.openxmlformats.org/wordprocessingml/2006/main") return Format::Docx;
  if (*ns == "http://schemas.openxmlformats.org/presentationml/2006/main") return Format::Pptx;
  if (*ns == "http://schemas.openxmlformats.org/spreadsheetml/2006/main") return Format::Spreadsheet;
  return std::nullopt;
}

// The order matters: the PDF mark is searched for before the other signatures are compared, so it
// wins over them.
std::optional<Format> from_bytes(std::string_view b) {
  if (b.size() < 4) return std::nullopt;
  if (b.size() > 4) {
    size_t window = std::min<size_t>(b.size(), 1024);
    // The mark may follow leading bytes but must lie wholly in the first 1024, so it can start at
    // offset 1019 at the latest.
    if (b.substr(0, window).find("%PDF-") != std::string_view::npos) return Format::Pdf;
    if (b.starts_with("{\\rtf")) return Format::Rtf;
    if (shared::binary::has_ole_signature(b)) return from_ole(b);
  }
  // These bytes open an archive's first file entry. An archive with no entries starts differently
  // and is not recognised.
  if (!b.starts_with(std::string_view("PK\x03\x04", 4))) return std::nullopt;
  return from_zip(b);
}

}  // namespace dozavu::formats::detect
