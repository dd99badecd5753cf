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
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "dozavu/formats/pdf/extraction.hpp"
#include "dozavu/formats/pdf/extractor/layout.hpp"

namespace dozavu::formats::pdf::extractor {

namespace {

void quiet(const std::string&, void*) {}

// Poppler's UTF-16 text as UTF-8, converted here: Poppler's own conversion opens an iconv
// descriptor for every word, which costs more than reading the page.
std::string utf8(const poppler::ustring& s) { return layout::utf16_to_utf8(s.data(), s.size()); }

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

  // Pages are read by several workers, each over a document of its own (Poppler copies its
  // cross-reference table for every page it lays out, so one worker is much slower than
  // pdftotext). Worker k reads pages k, k + n, k + 2n, ….
  struct PageRead {
    std::optional<layout::Page> text;
    Marks marks;
  };
  std::vector<PageRead> read(static_cast<size_t>(pages));
  auto read_pages = [&](const poppler::document& d, int first, int step) {
    for (int i = first; i < pages; i += step) {
      std::unique_ptr<poppler::page> page(d.create_page(i));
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
      if (!lp.words.empty())
        read[static_cast<size_t>(i)].text = std::move(lp);
      else
        read[static_cast<size_t>(i)].marks = page_marks(*page);
    }
  };
  const int workers = std::clamp(std::min(static_cast<int>(std::thread::hardware_concurrency()), pages / 8), 1, 4);
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> failed(static_cast<size_t>(workers));
  std::vector<char> left(static_cast<size_t>(workers), 0);  // a worker whose document did not open
  for (int k = 1; k < workers; ++k)
    threads.emplace_back([&, k] {
      try {
        std::unique_ptr<poppler::document> own(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        if (own && !own->is_locked())
          read_pages(*own, k, workers);
        else
          left[static_cast<size_t>(k)] = 1;
      } catch (...) {
        failed[static_cast<size_t>(k)] = std::current_exception();
      }
    });
  try {
    read_pages(*doc, 0, workers);
  } catch (...) {
    failed[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  for (int k = 1; k < workers; ++k)
    if (left[static_cast<size_t>(k)]) read_pages(*doc, k, workers);

  std::vector<layout::Page> text_pages;
  size_t with_text = 0, page_like_marks = 0;
  for (int i = 0; i < pages; ++i) {
    PageRead& r = read[static_cast<size_t>(i)];
    if (r.text) {
      ++with_text;
      text_pages.push_back(std::move(*r.text));
    } else if (r.marks.any) {
      out.ocr_pages.push_back(static_cast<uint32_t>(i + 1));
      page_like_marks += r.marks.page_like;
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
