// Small PDF files written by hand for the PDF reader's tests: pages of text lines in a
// standard font, pages showing only a picture, and a font whose codes map to private-use
// characters. Every object is listed in a correct cross-reference table.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace pdf_builder {

// Tests fill this by position, as in {10, "text", 320, true}, so the order of the fields is part
// of its interface.
struct Line {
  double size = 12;
  std::string text;  // Latin-1 bytes; parentheses and backslashes are escaped here
  double x = 72;
  bool beside = false;  // on the same baseline as the line before
};

// lines must stay the first field, because text_page initializes the struct from a lone vector.
// The flags combine freely: a page can hold a picture, a drawing and text at once.
struct PageContent {
  std::vector<Line> lines;
  bool picture = false;      // a grey picture covering the page
  bool drawing = false;      // a small grey picture in one corner
  bool private_font = false; // the lines use a font whose codes map to U+E021..U+E07E
};

// Object ids are positions in objects_ counted from 1, so the order of add calls fixes the
// numbering and nothing may be removed.
class Writer {
 public:
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  // /Length counts the data alone; the newline put before endstream is not part of it.
  int stream(const std::string& dict, const std::string& data) {
    return add("<< /Length " + std::to_string(data.size()) + (dict.empty() ? "" : " " + dict) + " >>\nstream\n" +
               data + "\nendstream");
  }
  // Takes an id that add returned. An id of 0 or one past the last would index outside the vector.
  void set(int id, std::string body) { objects_[id - 1] = std::move(body); }
  std::string finish(int root) const {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects_.size(); ++i) {
      // The offset is taken before the object is appended, so it points at the first digit of "N 0
      // obj".
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // Entry 0 is the head of the free list, which is why the table and /Size count one more than
    // the objects.
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
      char row[24];
      // A row must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, n, and a space with
      // the newline. With its terminator it takes 21 of the 24 bytes.
      std::snprintf(row, sizeof row, "%010zu 00000 n \n", off);
      out += row;
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + std::to_string(root) +
           " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

inline std::string escaped(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

inline std::string text_content(const std::vector<Line>& lines, const char* font) {
  std::string c;
  if (lines.empty()) return c;
  // The first line's step is added in advance and taken off again in the loop, so its baseline
  // lands on 740: at size 12, 759.2 - 19.2.
  double y = 740 + lines.front().size * 1.6;
  for (const Line& l : lines) {
    if (!l.beside) y -= l.size * 1.6;
    c += "BT /" + std::string(font) + " " + std::to_string(l.size) + " Tf " + std::to_string(l.x) + " " +
         std::to_string(y) + " Td (" + escaped(l.text) + ") Tj ET\n";
  }
  return c;
}

// A US Letter document of the given pages.
inline std::string document(const std::vector<PageContent>& pages) {
  Writer w;
  // The catalog and the tree get their ids before their text exists: pages name the tree as
  // parent, and the tree lists page ids known only after the loop.
  const int catalog = w.add("");
  const int tree = w.add("");
  const int helvetica = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  // The single range shifts codes 21..7E by E000, so "Q" (51) is read as U+E051.
  const int cmap = w.stream("",
                            "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Private def "
                            "/CMapType 2 def 1 begincodespacerange <00> <FF> endcodespacerange "
                            "1 beginbfrange <21> <7E> <E021> endbfrange endcmap "
                            "CMapName currentdict /CMap defineresource pop end end");
  const int private_font = w.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode " +
                                 std::to_string(cmap) + " 0 R >>");
  std::string noise;
  // Yields 4096 bytes, one per pixel of the 64 by 64 image, with values from 40 to 199: 40, 119,
  // 198 and so on.
  for (int i = 0; i < 64 * 64; ++i) noise += static_cast<char>(40 + (i * 7919) % 160);
  const int picture = w.stream("/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceGray "
                               "/BitsPerComponent 8",
                               noise);
  std::string kids;
  for (const PageContent& p : pages) {
    // An image fills the unit square, so the matrix stretches it to the full 612 by 792 page. It
    // is drawn before the text, which stays on top.
    std::string content = p.picture ? "q 612 0 0 792 0 0 cm /Im1 Do Q\n" : "";
    if (p.drawing) content += "q 100 0 0 80 72 600 cm /Im1 Do Q\n";
    content += text_content(p.lines, p.private_font ? "F2" : "F1");
    const int c = w.stream("", content);
    const int page = w.add("<< /Type /Page /Parent " + std::to_string(tree) +
                           " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(c) +
                           " 0 R /Resources << /Font << /F1 " + std::to_string(helvetica) + " 0 R /F2 " +
                           std::to_string(private_font) + " 0 R >> /XObject << /Im1 " + std::to_string(picture) +
                           " 0 R >> >> >>");
    kids += std::to_string(page) + " 0 R ";
  }
  w.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  w.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  return w.finish(catalog);
}

inline PageContent text_page(std::vector<Line> lines) { return PageContent{std::move(lines)}; }
inline PageContent picture_page() {
  PageContent p;
  p.picture = true;
  return p;
}
inline PageContent drawing_page() {
  PageContent p;
  p.drawing = true;
  return p;
}

}  // namespace pdf_builder
