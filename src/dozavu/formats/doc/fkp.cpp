/*
 * Follows a table of page numbers to 512-byte pages and decodes them into runs over byte ranges,
 * sorted so that find_run can search them by halves. Character runs keep their raw property bytes,
 * while paragraph properties are applied during reading. Damaged entries and out-of-range pages
 * are skipped without an error.
 */
#include "dozavu/formats/doc/fkp.hpp"

#include <algorithm>
#include <unordered_set>

#include "dozavu/formats/doc/text.hpp"

namespace dozavu::formats::doc {
namespace {

constexpr size_t kPage = 512;

void read_page(std::string_view page, FkpKind kind, std::string_view data, std::vector<Run>& out) {
  const size_t crun = static_cast<unsigned char>(page[kPage - 1]);
  const size_t bx_size = kind == FkpKind::Character ? 1 : 13;
  for (size_t j = 0; j < crun; ++j) {
    // The page starts with crun + 1 four-byte offsets, followed by the entries. With 10 paragraph
    // runs, entry 2 lies at 44 + 2 * 13 = 70.
    const size_t bx_at = 4 * (crun + 1) + j * bx_size;
    if (j >= 127 || bx_at > kPage - 1) continue;
    auto start = read_u32(page, 4 * j);
    auto end = read_u32(page, 4 * j + 4);
    if (!start || !end) continue;
    Run run;
    run.byte_start = *start;
    run.byte_end = *end;
    const size_t b = static_cast<unsigned char>(page[bx_at]);
    // Zero means no stored properties. The run is still added with defaults, so its byte range
    // stays covered.
    if (b != 0) {
      // The entry counts two-byte units: 200 means byte 400 of the page.
      const size_t at = 2 * b;
      if (kind == FkpKind::Character) {
        if (at < kPage) {
          const size_t cb = static_cast<unsigned char>(page[at]);
          if (at + 1 + cb <= kPage) run.grpprl = std::string(page.substr(at + 1, cb));
        }
      } else if (at < kPage) {
        const size_t cb = static_cast<unsigned char>(page[at]);
        size_t size = 0, from = 0;
        // A nonzero count cb gives 2 * cb - 1 bytes, so 5 means 9. A zero is followed by a second
        // count in whole words, so 5 there means 10. A first count of 1 leaves no room for the
        // two-byte style index.
        if (cb != 0) {
          if (cb != 1) {
            size = 2 * cb - 1;
            from = at + 1;
          }
        } else if (at + 1 < kPage) {
          size = 2 * size_t(static_cast<unsigned char>(page[at + 1]));
          from = at + 2;
        }
        if (size >= 2 && from + size <= kPage) {
          std::string_view papx = page.substr(from, size);
          run.istd = *read_u16(papx, 0);
          sprm::apply_pap_sprms(papx.substr(2), data, run.pap);
        }
      }
    }
    out.push_back(std::move(run));
  }
}

}  // namespace

std::vector<Run> parse_fkps(std::string_view word, size_t fib_offset, FkpKind kind, std::string_view table,
                            std::string_view data) {
  std::vector<Run> runs;
  const uint64_t fc = read_u32(word, fib_offset).value_or(0);
  const uint64_t lcb = read_u32(word, fib_offset + 4).value_or(0);
  if (lcb <= 7 || fc + lcb > table.size()) return runs;
  std::string_view plc = table.substr(fc, lcb);
  // There are n + 1 offsets and n page numbers, four bytes each: 20 bytes give n = 2, with page
  // numbers from byte 12.
  const size_t n = (lcb - 4) / 8;
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < n; ++i) {
    auto pn = read_u32(plc, 4 * (n + 1) + 4 * i);
    if (!pn) continue;
    const uint32_t page_no = *pn & 0x3FFFFF;
    const uint64_t at = uint64_t(page_no) * kPage;
    if (at + kPage > word.size()) continue;
    // A page named again would only repeat its runs: each page is read once.
    if (!seen.insert(page_no).second) continue;
    read_page(word.substr(at, kPage), kind, data, runs);
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.byte_start < b.byte_start; });
  return runs;
}

// Looks at the last run starting at or before x; the end is exclusive. For runs 0 to 10 and 10 to
// 30, offset 10 finds the second and 30 finds none. The pointer is valid while the vector is
// unchanged.
const Run* find_run(const std::vector<Run>& runs, uint32_t x) {
  auto it = std::upper_bound(runs.begin(), runs.end(), x, [](uint32_t v, const Run& r) { return v < r.byte_start; });
  if (it == runs.begin()) return nullptr;
  --it;
  return x < it->byte_end ? &*it : nullptr;
}

}  // namespace dozavu::formats::doc
