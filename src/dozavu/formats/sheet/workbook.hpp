// The workbook reader under the spreadsheet reader: opens Office Open XML (XLSX), binary (XLSB)
// and legacy binary (XLS) workbooks from bytes and delivers each sheet's used range as typed
// values. Errors are display texts; anything thrown is an abnormal failure the caller contains.
// A used range spans only cells that hold a value, never a declared dimension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dozavu::formats::sheet::workbook {

enum class Kind : uint8_t { Xlsx, Xlsb, Xls, Ods };

enum class ErrorKind : uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };
std::string_view error_name(ErrorKind k);
std::optional<ErrorKind> error_from_text(std::string_view text);  // "#DIV/0!" and friends
std::optional<ErrorKind> error_from_code(uint8_t code);            // the binary error byte

// A serial day number; `duration` tells an elapsed time from a point in time.
struct DateTime {
  double value = 0;
  bool duration = false;
  bool date1904 = false;
};
// Calendar date and time of a serial (whole seconds, fraction cut off); absent when the
// serial lies outside years 1 to 9999 or is not finite.
struct Calendar {
  int year, month, day, hour, minute, second;
};
std::optional<Calendar> to_calendar(const DateTime& dt);

struct IsoDateTime {
  std::string text;
};
struct IsoDuration {
  std::string text;
};
// Strings are shared, not copied: a shared string cited by many cells is held once.
using SharedText = std::shared_ptr<const std::string>;

using Value = std::variant<std::monostate, int64_t, double, SharedText, bool, DateTime, IsoDateTime, IsoDuration,
                           ErrorKind>;

struct CellValue {
  uint32_t row = 0, col = 0;
  Value value;
};

struct Range {
  uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  std::vector<CellValue> cells;  // only cells that hold a value, sorted by row then column
  // Set when the sheet's text repeated by citation passed the per-sheet text budget; reading
  // stopped there.
  bool text_budget_exceeded = false;
  // Set when repeated OpenDocument rows and cells passed the position budget; reading stopped.
  bool position_budget_exceeded = false;
  bool empty() const { return cells.empty(); }
};

struct Region {
  uint32_t first_row, first_col, last_row, last_col;  // inclusive
};

// An operation's value or the reader's error text.
template <class T>
struct Got {
  std::optional<T> value;
  std::string error;
  static Got fail(std::string e) { return Got{std::nullopt, std::move(e)}; }
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  virtual Kind kind() const = 0;
  virtual std::vector<std::string> sheet_names() const = 0;
  // Office Open XML and legacy binary workbooks only.
  virtual Got<std::vector<Region>> merged_regions(std::string_view sheet) = 0;
  virtual Got<Range> range(std::string_view sheet) = 0;
};

// Repeated text allowed per sheet (citations of one shared string after the first).
inline constexpr uint64_t kMaxRepeatedText = 67'108'864;
// Cell positions that OpenDocument repeat counts may produce per sheet.
inline constexpr uint64_t kMaxRepeatedPositions = 4'000'000;

Got<std::unique_ptr<Workbook>> open(std::string_view bytes);

// Readers of each kind; `bytes` must outlive the workbook.
Got<std::unique_ptr<Workbook>> open_xlsx(std::string_view bytes);
Got<std::unique_ptr<Workbook>> open_xlsb(std::string_view bytes);
Got<std::unique_ptr<Workbook>> open_xls(std::string_view bytes);
Got<std::unique_ptr<Workbook>> open_ods(std::string_view bytes);

// What a cell's number format makes of a number: a plain number, a point in time or an
// elapsed time ([h], [m] or [s] in the code).
enum class FormatClass : uint8_t { Number, Date, Duration };
FormatClass classify_format(uint32_t id, std::string_view code);

// Sorts cells and sets the range's bounds from them.
void finish_range(Range& r);

// Counts repeated citations of shared strings within one sheet.
class CitationBudget {
 public:
  explicit CitationBudget(size_t count) : seen_(count, false) {}
  // False once the repeated text passes the budget.
  bool cite(size_t index, size_t bytes) {
    if (index >= seen_.size()) return true;
    if (!seen_[index]) {
      seen_[index] = true;
      return true;
    }
    used_ += bytes;
    return used_ <= kMaxRepeatedText;
  }

 private:
  std::vector<bool> seen_;
  uint64_t used_ = 0;
};

}  // namespace dozavu::formats::sheet::workbook
