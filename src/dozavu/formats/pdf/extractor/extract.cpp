// The PDF text and table extractor, on Poppler's word boxes with their fonts. Words become
// lines by vertical overlap; lines become headings (font sizes above the body size),
// tables (runs of lines whose cells line up in columns), list items and paragraphs. Pages
// without any text that still show marks when rendered need OCR. Built into the module
// libtolvane-pdf.so, which only the extractor child loads.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dozavu/formats/pdf/extraction.hpp"
#include "dozavu/formats/pdf/extractor/layout.hpp"

namespace dozavu::formats::pdf::extractor {

namespace {

void quiet(const std::string&, void*) {}

std::string utf8(const poppler::ustring& s) {
  auto bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Marks on a page without text, from a coarse grey rendering.
struct Marks {
  bool any = false;
  bool page_like = false;  // the marks reach across most of the page, as a scan does
};

Marks page_marks(const poppler::page& page) {
  Marks m;
  if (!poppler::page_renderer::can_render()) {
    m.any = true;  // cannot look: a page without text is taken to need OCR
    return m;
  }
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  const poppler::rectf box = page.page_rect();
  // About 100 pixels along the longer side is enough to see whether anything is drawn.
  const double longer = std::max({box.width(), box.height(), 1.0});
  const double dpi = std::clamp(72.0 * 100.0 / longer, 1.0, 72.0);
  poppler::image img = renderer.render_page(&page, dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return m;
  const char* data = img.const_data();
  int min_x = INT_MAX, min_y = INT_MAX, max_x = -1, max_y = -1;
  for (int y = 0; y < img.height(); ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(data + static_cast<size_t>(y) * img.bytes_per_row());
    for (int x = 0; x < img.width(); ++x) {
      if (row[x] < 230) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
  }
  if (max_x < 0) return m;
  m.any = true;
  m.page_like = (max_x - min_x + 1) >= 0.6 * img.width() && (max_y - min_y + 1) >= 0.6 * img.height();
  return m;
}

bool has_pdf_header(std::string_view bytes) {
  return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

void extract(std::string_view bytes, Extraction& out) {
  poppler::set_debug_error_function(quiet, nullptr);
  if (!has_pdf_header(bytes)) {
    out.error = Extraction::Error::NotPdf;
    out.message = "no %PDF- header in the first 1024 bytes";
    return;
  }
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    out.error = Extraction::Error::Parse;
    out.message = "the file is larger than 2 GiB";
    return;
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) {
    out.error = Extraction::Error::InvalidStructure;
    return;
  }
  // Without a password only documents that open with the empty one can be read.
  if (doc->is_locked()) {
    out.error = Extraction::Error::Encrypted;
    return;
  }
  const int pages = std::max(doc->pages(), 0);
  out.page_count = static_cast<uint32_t>(pages);

  std::vector<layout::Page> text_pages;
  size_t with_text = 0, page_like_marks = 0;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    layout::Page lp;
    lp.width = page->page_rect().width();
    for (const poppler::text_box& box : page->text_list(poppler::page::text_list_include_font)) {
      layout::Word w;
      w.text = utf8(box.text());
      const poppler::rectf r = box.bbox();
      w.x0 = r.left();
      w.x1 = r.right();
      w.y0 = r.top();
      w.y1 = r.bottom();
      w.size = box.has_font_info() ? box.get_font_size() : r.height();
      w.space_after = box.has_space_after();
      if (!layout::is_blank(w.text)) lp.words.push_back(std::move(w));
    }
    if (!lp.words.empty()) {
      ++with_text;
      text_pages.push_back(std::move(lp));
      continue;
    }
    const Marks marks = page_marks(*page);
    if (marks.any) {
      out.ocr_pages.push_back(static_cast<uint32_t>(i + 1));
      page_like_marks += marks.page_like;
    }
  }

  const layout::Result laid = layout::to_markdown(text_pages);
  out.broken_encoding = laid.broken_encoding;
  if (with_text > 0) {
    out.has_markdown = true;
    out.markdown = laid.markdown;
  }
  if (with_text > 0 && !out.ocr_pages.empty()) {
    out.kind = "Mixed";
  } else if (with_text > 0 || out.ocr_pages.empty()) {
    out.kind = "TextBased";
  } else if (page_like_marks * 2 > out.ocr_pages.size()) {
    out.kind = "Scanned";
  } else {
    out.kind = "ImageBased";
  }
}

}  // namespace

}  // namespace dozavu::formats::pdf::extractor

extern "C" __attribute__((visibility("default"))) int tolvane_pdf_extractor_abi() {
  return dozavu::formats::pdf::kExtractorAbi;
}

extern "C" __attribute__((visibility("default"))) void tolvane_pdf_extract(const char* data, size_t size,
                                                                          dozavu::formats::pdf::Extraction* out) {
  dozavu::formats::pdf::extractor::extract(std::string_view(data, size), *out);
}
