/*
 * Normalises mobile numbers and looks up their operator, and finds the province of landline
 * numbers. Both halves work on extracted digits and search fixed tables from the top. The mobile
 * lookup depends on canonicalize for a uniform 09 form, while the landline lookup goes from area
 * code to province index and then to names.
 */
#include "parsitext/validators/phone.hpp"

#include "parsitext/validators/digits.hpp"

namespace parsitext::validators {

namespace phone {
namespace {

// Ties the first four digits of a canonical number, leading zero included, to an operator.
struct PrefixRow {
  std::string_view prefix;
  Operator op;
};

// The prefixes do not overlap, so row order does not affect the answer. A prefix missing here is
// reported as Other, not as an invalid number.
constexpr PrefixRow kPrefixes[] = {
    {"0910", Operator::MCI},      {"0911", Operator::MCI},      {"0912", Operator::MCI},
    {"0913", Operator::MCI},      {"0914", Operator::MCI},      {"0915", Operator::MCI},
    {"0916", Operator::MCI},      {"0917", Operator::MCI},      {"0918", Operator::MCI},
    {"0919", Operator::MCI},      {"0991", Operator::MCI},      {"0992", Operator::MCI},
    {"0994", Operator::MCI},      {"0995", Operator::MCI},      {"0996", Operator::MCI},
    {"0999", Operator::MCI},      {"0920", Operator::RighTel},  {"0921", Operator::RighTel},
    {"0922", Operator::RighTel},  {"0930", Operator::Irancell}, {"0933", Operator::Irancell},
    {"0935", Operator::Irancell}, {"0936", Operator::Irancell}, {"0937", Operator::Irancell},
    {"0938", Operator::Irancell}, {"0939", Operator::Irancell}, {"0901", Operator::Irancell},
    {"0902", Operator::Irancell}, {"0903", Operator::Irancell}, {"0904", Operator::Irancell},
    {"0905", Operator::Irancell}, {"0941", Operator::Irancell}, {"0998", Operator::ShatelMobile},
    {"0993", Operator::Aptel},
};

}  // namespace

std::string_view display_name(Operator op) {
  switch (op) {
    case Operator::MCI: return "MCI";
    case Operator::Irancell: return "Irancell";
    case Operator::RighTel: return "RighTel";
    case Operator::ShatelMobile: return "Shatel Mobile";
    case Operator::Aptel: return "Aptel";
    case Operator::Other: break;
  }
  return "Other";
}

std::string_view persian_name(Operator op) {
  switch (op) {
    case Operator::MCI: return "همراه اول";
    case Operator::Irancell: return "ایرانسل";
    case Operator::RighTel: return "رایتل";
    case Operator::ShatelMobile: return "شاتل موبایل";
    case Operator::Aptel: return "آپتل";
    case Operator::Other: break;
  }
  return "نامشخص";
}

std::optional<std::string> canonicalize(std::string_view text) {
  std::string d = extract_digits(text);
  // The three accepted forms differ in length, so at most one can match, and testing the size
  // first makes the indexing valid.
  if (d.size() == 11 && d.starts_with("09")) return d;
  // The country code is replaced by one zero: +98 912 345 6789 has twelve digits and becomes
  // 09123456789. If the zero is typed after +98 as well, there are thirteen digits and the number
  // is refused.
  if (d.size() == 12 && d.starts_with("98") && d[2] == '9') return "0" + d.substr(2);
  if (d.size() == 14 && d.starts_with("0098") && d[4] == '9') return "0" + d.substr(4);
  return std::nullopt;
}

std::optional<Operator> operator_of(std::string_view text) {
  auto c = canonicalize(text);
  // An empty result means the text is no mobile number, which differs from the Other returned
  // below.
  if (!c) return std::nullopt;
  // Canonical numbers have eleven digits, so four can be taken; 09123456789 gives 0912 and MCI.
  std::string_view prefix = std::string_view(*c).substr(0, 4);
  for (const auto& row : kPrefixes)
    if (row.prefix == prefix) return row.op;
  return Operator::Other;
}

}  // namespace phone

namespace landline {
namespace {

// The position of a row must equal its index field, because province_info subscripts the array
// directly. Reordering rows would attach the wrong names to the indexes in kAreaCodes.
constexpr Province kProvinces[31] = {
    {0, "Tehran", "تهران"},
    {1, "Alborz", "البرز"},
    {2, "Mazandaran", "مازندران"},
    {3, "Gilan", "گیلان"},
    {4, "Golestan", "گلستان"},
    {5, "Semnan", "سمنان"},
    {6, "Zanjan", "زنجان"},
    {7, "Qom", "قم"},
    {8, "Qazvin", "قزوین"},
    {9, "Isfahan", "اصفهان"},
    {10, "Kerman", "کرمان"},
    {11, "Yazd", "یزد"},
    {12, "Chaharmahal & Bakhtiari", "چهارمحال و بختیاری"},
    {13, "East Azerbaijan", "آذربایجان شرقی"},
    {14, "West Azerbaijan", "آذربایجان غربی"},
    {15, "Ardabil", "اردبیل"},
    {16, "Razavi Khorasan", "خراسان رضوی"},
    {17, "Sistan & Baluchestan", "سیستان و بلوچستان"},
    {18, "South Khorasan", "خراسان جنوبی"},
    {19, "North Khorasan", "خراسان شمالی"},
    {20, "Khuzestan", "خوزستان"},
    {21, "Lorestan", "لرستان"},
    {22, "Fars", "فارس"},
    {23, "Kohgiluyeh & Boyer-Ahmad", "کهگیلویه و بویراحمد"},
    {24, "Hormozgan", "هرمزگان"},
    {25, "Bushehr", "بوشهر"},
    {26, "Hamadan", "همدان"},
    {27, "Kermanshah", "کرمانشاه"},
    {28, "Ilam", "ایلام"},
    {29, "Markazi", "مرکزی"},
    {30, "Kurdistan", "کردستان"},
};

// `code` is the two digits after the leading zero, and `province` is an index into kProvinces.
struct AreaRow {
  std::string_view code;
  unsigned province;
};

// Searched in this order; North Khorasan has two codes.
constexpr AreaRow kAreaCodes[] = {
    {"21", 0},  {"26", 1},  {"11", 2},  {"13", 3},  {"17", 4},  {"23", 5},  {"24", 6},  {"25", 7},
    {"28", 8},  {"31", 9},  {"34", 10}, {"35", 11}, {"38", 12}, {"41", 13}, {"44", 14}, {"45", 15},
    {"51", 16}, {"54", 17}, {"56", 18}, {"57", 19}, {"58", 19}, {"61", 20}, {"66", 21}, {"71", 22},
    {"74", 23}, {"76", 24}, {"77", 25}, {"81", 26}, {"83", 27}, {"84", 28}, {"86", 29}, {"87", 30},
};

}  // namespace

std::optional<unsigned> province(std::string_view text) {
  std::string d = extract_digits(text);
  // Numbers starting with 09 are left to the mobile functions. The length test also guards d[0]
  // and the area code below.
  if (d.size() != 11 || d[0] != '0' || d.starts_with("09")) return std::nullopt;
  // For 02112345678 this is 21, which maps to index 0, Tehran; a code without a row gives an empty
  // result.
  std::string_view code = std::string_view(d).substr(1, 2);
  for (const auto& row : kAreaCodes)
    if (row.code == code) return row.province;
  return std::nullopt;
}

// The modulo keeps the subscript inside the table, so 31 wraps to Tehran instead of reading past
// the end.
Province province_info(unsigned index) { return kProvinces[index % 31]; }

}  // namespace landline

}  // namespace parsitext::validators
