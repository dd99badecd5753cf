/*
 * Holds what the readers of the different workbook kinds share, and picks the reader for given
 * bytes. open() looks at the leading bytes and, for packages, tries the readers in turn.
 * classify_format() tells whether a number is a date or a duration, and to_calendar() turns a date
 * serial into calendar fields. finish_range() puts cells into the order and bounds that the table
 * builder relies on. The error functions map error texts and codes to one enum and back to a name.
 */
#include "dozavu/formats/sheet/workbook.hpp"

#include <algorithm>
#include <cmath>

#include "dozavu/shared/binary.hpp"

namespace dozavu::formats::sheet::workbook {

std::string_view error_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Div0: return "Div0";
    case ErrorKind::NA: return "NA";
    case ErrorKind::Name: return "Name";
    case ErrorKind::Null: return "Null";
    case ErrorKind::Num: return "Num";
    case ErrorKind::Ref: return "Ref";
    case ErrorKind::Value: return "Value";
    case ErrorKind::GettingData: return "GettingData";
  }
  return "Value";
}

// Matches the whole text, case included; anything else gives nullopt, so the caller decides what
// to do with an unknown error.
std::optional<ErrorKind> error_from_text(std::string_view t) {
  if (t == "#DIV/0!") return ErrorKind::Div0;
  if (t == "#N/A") return ErrorKind::NA;
  if (t == "#NAME?") return ErrorKind::Name;
  if (t == "#NULL!") return ErrorKind::Null;
  if (t == "#NUM!") return ErrorKind::Num;
  if (t == "#REF!") return ErrorKind::Ref;
  if (t == "#VALUE!") return ErrorKind::Value;
  if (t == "#GETTING_DATA") return ErrorKind::GettingData;
  return std::nullopt;
}

std::optional<ErrorKind> error_from_code(uint8_t code) {
  switch (code) {
    case 0x00: return ErrorKind::Null;
    case 0x07: return ErrorKind::Div0;
    case 0x0F: return ErrorKind::Value;
    case 0x17: return ErrorKind::Ref;
    case 0x1D: return ErrorKind::Name;
    case 0x24: return ErrorKind::Num;
    case 0x2A: return ErrorKind::NA;
    case 0x2B: return ErrorKind::GettingData;
  }
  return std::nullopt;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day last and lets one formula give
  // the day of the year. January and February therefore count with the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civil_from_days(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out the leap days before dividing by 365, so that the last day of a
  // leap year does not spill into the next.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}
}  // namespace

std::optional<Calendar> to_calendar(const DateTime& dt) {
  // The upper bound keeps the product below within int64_t, and the lower one lets division and
  // remainder work without negative numbers.
  if (!std::isfinite(dt.value) || dt.value < 0 || dt.value > 3'000'000) return std::nullopt;
  // Milliseconds first, so 13:45:10.5 stays 13:45:10 and 0.5 days is exactly noon.
  const int64_t ms = std::llround(dt.value * 86'400'000.0);
  // The split comes after rounding, so a time within half a millisecond of midnight carries into
  // the next day, and the base is chosen by that day.
  int64_t days = ms / 86'400'000;
  const int64_t in_day = ms % 86'400'000;
  // Serial 59 gives 1900-02-28, while 60 and 61 both give 1900-03-01. In the 1904 system serial 0
  // is 1904-01-01.
  int64_t base;
  if (dt.date1904) {
    base = days_from_civil(1904, 1, 1);
  } else {
    // Serial 1 is 1900-01-01 and serial 60 the 29 February 1900 that never was; from 61 on,
    // serials count from 1899-12-30.
    base = days < 61 ? days_from_civil(1899, 12, 31) : days_from_civil(1899, 12, 30);
  }
  Calendar c{};
  civil_from_days(base + days, c.year, c.month, c.day);
  // Still needed after the first bound: 2958465 is 9999-12-31 in the 1900 system, well below
  // 3000000.
  if (c.year < 1 || c.year > 9999) return std::nullopt;
  const int64_t secs = in_day / 1000;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

FormatClass classify_format(uint32_t id, std::string_view code) {
  // A code the file defines wins over the built-in meaning of its id: gnumeric, for one, stores
  // its own "[h]:mm" under id 51, which is a built-in date format only when nothing redefines it.
  if (code.empty()) {
    if (id == 46) return FormatClass::Duration;
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
      return FormatClass::Date;
    return FormatClass::Number;
  }
  // Looks for date letters outside quoted text, escapes and brackets. "yyyy-mm-dd" is a date,
  // "0.00" and "General" are numbers, and "[h]:mm" is a duration.
  bool date = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // the first section decides
    if (c == '"') {
      const size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after these is a literal, a width or a fill, so the d in "0_d" must not
      // count as a day.
      ++i;
    } else if (c == '[') {
      const size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view inside = code.substr(i + 1, end - i - 1);
      // Only brackets made up wholly of h, m or s mean elapsed time, and they decide at once, even
      // after a date letter. Others are passed over whole, or the d of "[Red]0.00" would make it a
      // date.
      bool elapsed = !inside.empty();
      for (char ch : inside) elapsed = elapsed && (ch == 'h' || ch == 'H' || ch == 'm' || ch == 'M' || ch == 's' || ch == 'S');
      if (elapsed) return FormatClass::Duration;
      i = end;
    } else {
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
    }
  }
  return date ? FormatClass::Date : FormatClass::Number;
}

// Call it once the cells are all collected. Sorting puts equal positions side by side, so
// comparing with the last cell kept is enough to find duplicates.
void finish_range(Range& r) {
  std::sort(r.cells.begin(), r.cells.end(),
            [](const CellValue& a, const CellValue& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; });
  // One value per position: a later duplicate of a position replaces the earlier one.
  std::vector<CellValue> out;
  out.reserve(r.cells.size());
  for (auto& c : r.cells) {
    if (!out.empty() && out.back().row == c.row && out.back().col == c.col)
      out.back() = std::move(c);
    else
      out.push_back(std::move(c));
  }
  r.cells = std::move(out);
  if (r.cells.empty()) {
    // Zero bounds look the same as a range holding only A1, so test empty() before using them.
    r.first_row = r.first_col = r.last_row = r.last_col = 0;
    return;
  }
  // The row bounds come from the two ends of the sorted list, but the columns need a full pass:
  // cells (0,5) and (2,1) give rows 0 to 2 and columns 1 to 5.
  r.first_row = r.cells.front().row;
  r.last_row = r.cells.back().row;
  r.first_col = UINT32_MAX;
  r.last_col = 0;
  for (const auto& c : r.cells) {
    r.first_col = std::min(r.first_col, c.col);
    r.last_col = std::max(r.last_col, c.col);
  }
}

Got<std::unique_ptr<Workbook>> open(std::string_view bytes) {
  if (shared::binary::has_ole_signature(bytes)) {
    std::string reason;
    auto ole = shared::binary::OleFile::open(bytes, &reason);
    if (!ole) return Got<std::unique_ptr<Workbook>>::fail("not a readable compound file: " + reason);
    // An encrypted package is also stored as a compound file, so this must come before open_xls().
    // The caller looks for "password" in the message.
    if (ole->has_stream("EncryptionInfo") || ole->has_stream("EncryptedPackage"))
      return Got<std::unique_ptr<Workbook>>::fail("the workbook is encrypted with a password");
    return open_xls(bytes);
  }
  if (bytes.starts_with("PK")) {
    // Each packaged kind answers "no workbook part" when the package is not of its kind.
    auto other_kind = [](const Got<std::unique_ptr<Workbook>>& g) {
      // The readers must give exactly this text for a package of another kind. Any other error is
      // returned at once, so the message of a damaged workbook is not hidden by the next reader's.
      return !g.value && std::string_view(g.error) == std::string_view("no workbook part");
    };
    auto x = open_xlsx(bytes);
    if (!other_kind(x)) return x;
    auto b = open_xlsb(bytes);
    if (!other_kind(b)) return b;
    auto o = open_ods(bytes);
    if (!other_kind(o)) return o;
    return b;
  }
  return Got<std::unique_ptr<Workbook>>::fail("the bytes are not a known workbook kind");
}

}  // namespace dozavu::formats::sheet::workbook
