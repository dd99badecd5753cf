// Small WordprocessingML packages built in memory for the DOCX reader tests.
#pragma once

#include <string>
#include <vector>

#include "zip_builder.hpp"

namespace docx_fixture {

// Builds WordprocessingML parts as XML strings and zips them into a DOCX package in memory. A test
// fills the fields of Docx with inner XML, often made with p, and bytes() wraps each one in its
// root element, links it from the main part and hands the list to fixture::make_zip. Text is
// spliced in unescaped, so callers must pass markup that is already well formed.
inline const std::string kNs =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
    " xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\""
    " xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\"";

inline const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// The type is only the last segment of the URI: "styles" is appended to kRelNs.
inline std::string rel(const std::string& id, const std::string& type, const std::string& target,
                       bool external = false) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelNs + type + "\" Target=\"" + target + "\"" +
         (external ? " TargetMode=\"External\"" : "") + "/>";
}

inline std::string rels(const std::string& inner) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         inner + "</Relationships>";
}

// A plain paragraph of one run.
inline std::string p(const std::string& text, const std::string& ppr = "", const std::string& rpr = "") {
  // xml:space="preserve" keeps leading and trailing blanks of the text from being dropped.
  return "<w:p>" + (ppr.empty() ? "" : "<w:pPr>" + ppr + "</w:pPr>") + "<w:r>" +
         (rpr.empty() ? "" : "<w:rPr>" + rpr + "</w:rPr>") + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

struct Docx {
  std::string body;       // inside w:body
  std::string styles;     // inside w:styles; empty: no styles part
  std::string numbering;  // inside w:numbering; empty: no numbering part
  std::string footnotes;  // inside w:footnotes; empty: no footnotes part
  std::string endnotes;
  // Whole Relationship elements, as rel() returns them. Their ids must not clash with the
  // generated ones, such as "rXstyles".
  std::string document_rels;  // extra relationships of the main part
  // Added last and unchanged, under full package paths such as "word/media/a.png".
  std::vector<fixture::Entry> extra;

  std::string document_xml() const {
    return "<?xml version=\"1.0\"?><w:document" + kNs + "><w:body>" + body + "</w:body></w:document>";
  }
  std::string bytes() const {
    std::vector<fixture::Entry> e;
    e.push_back({"_rels/.rels", rels(rel("rId1", "officeDocument", "word/document.xml"))});
    e.push_back({"word/document.xml", document_xml()});
    std::string drels = document_rels;
    // One name gives the path, the root element and the relationship id: "styles" makes
    // word/styles.xml, w:styles and rXstyles. Empty content returns before both steps, so no
    // relationship points at an absent part.
    auto part = [&](const std::string& inner, const std::string& root, const std::string& type) {
      if (inner.empty()) return;
      e.push_back({"word/" + root + ".xml",
                   "<?xml version=\"1.0\"?><w:" + root + kNs + ">" + inner + "</w:" + root + ">"});
      drels += rel("rX" + root, type, root + ".xml");
    };
    part(styles, "styles", "styles");
    part(numbering, "numbering", "numbering");
    part(footnotes, "footnotes", "footnotes");
    part(endnotes, "endnotes", "endnotes");
    // Must follow the part calls, because each of them appends its relationship to drels.
    e.push_back({"word/_rels/document.xml.rels", rels(drels)});
    for (auto& x : extra) e.push_back(x);
    return fixture::make_zip(e);
  }
};

}  // namespace docx_fixture
