/*
 * Parses, checks and builds Sheba numbers around one 26-character form: IR, two check digits, a
 * three-digit bank code, one account type digit and eighteen account digits. canonicalize settles
 * the shape without judging the checksum, bank_entry requires both, and generate computes check
 * digits for new parts. The checks share mod97, which consumes its input from left to right.
 */
#include "parsitext/validators/sheba.hpp"

#include "core/unicode.hpp"
#include "jalali/digits.hpp"

namespace parsitext::validators::sheba {
namespace {

// The three-digit codes are matched as text, so their leading zeros are significant.
constexpr BankEntry kBanks[] = {
    {"010", "Central Bank of Iran", "بانک مرکزی"},
    {"011", "Sanat o Madan Bank", "بانک صنعت و معدن"},
    {"012", "Bank Mellat", "بانک ملت"},
    {"013", "Bank Refah Kargaran", "بانک رفاه کارگران"},
    {"014", "Bank Maskan", "بانک مسکن"},
    {"015", "Bank Sepah", "بانک سپه"},
    {"016", "Bank Keshavarzi", "بانک کشاورزی"},
    {"017", "Bank Melli Iran", "بانک ملی ایران"},
    {"018", "Bank Tejarat", "بانک تجارت"},
    {"019", "Bank Saderat Iran", "بانک صادرات ایران"},
    {"020", "Export Development Bank", "بانک توسعه صادرات"},
    {"021", "Post Bank", "پست بانک ایران"},
    {"022", "Tose'e Ta'avon Bank", "بانک توسعه تعاون"},
    {"051", "Tose'e Credit Institution", "موسسه اعتباری توسعه"},
    {"052", "Ghavamin Bank", "بانک قوامین"},
    {"053", "Bank Karafarin", "بانک کارآفرین"},
    {"054", "Bank Parsian", "بانک پارسیان"},
    {"055", "Bank Eghtesad Novin", "بانک اقتصاد نوین"},
    {"056", "Bank Saman", "بانک سامان"},
    {"057", "Bank Pasargad", "بانک پاسارگاد"},
    {"058", "Bank Sarmayeh", "بانک سرمایه"},
    {"059", "Bank Sina", "بانک سینا"},
    {"060", "Mehr Iran Credit Institution", "موسسه قرض الحسنه مهر ایران"},
    {"061", "Bank Shahr", "بانک شهر"},
    {"062", "Bank Ayandeh", "بانک آینده"},
    {"063", "Bank Ansar", "بانک انصار"},
    {"064", "Bank Gardeshgari", "بانک گردشگری"},
    {"065", "Bank Hekmat Iranian", "بانک حکمت ایرانیان"},
    {"066", "Bank Day", "بانک دی"},
    {"069", "Iran Zamin Bank", "بانک ایران زمین"},
    {"070", "Bank Resalat", "بانک قرض\u200cالحسنه رسالت"},
    {"073", "Kowsar Credit Institution", "موسسه اعتباری کوثر"},
    {"075", "Mellat Credit Institution", "موسسه اعتباری ملل"},
    {"078", "Khavarmianeh Bank", "بانک خاورمیانه"},
    {"080", "Noor Credit Institution", "موسسه اعتباری نور"},
    {"095", "Iran Venezuela Bi-National Bank", "بانک ایران ونزوئلا"},
};

// ISO 7064 MOD 97-10 over digits and the letters I (18) and R (27).
int mod97(std::string_view s) {
  int r = 0;
  for (char c : s) {
    // A digit shifts the remainder by ten, while a letter stands for a two-digit number and shifts
    // it by a hundred. Reducing at each step keeps the values small enough for int.
    if (c >= '0' && c <= '9') r = (10 * r + (c - '0')) % 97;
    else if (c == 'I') r = (100 * r + 18) % 97;
    else if (c == 'R') r = (100 * r + 27) % 97;
  }
  return r;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> canonicalize(std::string_view text) {
  char buf[26];
  size_t n = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    if (core::text::is_white_space(c) || c == U'-') continue;
    char ch;
    if (c == U'I' || c == U'i') ch = 'I';
    else if (c == U'R' || c == U'r') ch = 'R';
    else if (int v = jalali::digits::digit_value(c); v >= 0) ch = char('0' + v);
    else return std::nullopt;
    if (n == sizeof buf) return std::nullopt;  // longer than a Sheba number
    buf[n++] = ch;
  }
  std::string_view out(buf, n);
  // The prefix is required, so the 24 digits alone are refused.
  if (n != 26 || !out.starts_with("IR") || !all_ascii_digits(out.substr(2))) return std::nullopt;
  return std::string(out);
}

bool iban_checksum_ok(std::string_view s) {
  if (s.size() != 26) return false;
  // Characters 5-26, then the country code, then the check digits.
  int r = mod97(s.substr(4));
  // The remainder so far is put in front of the next part as text, which continues the same
  // division. For IR76 with 017, eighteen zeros and 1, the remainders are 96, 72 and finally 1.
  r = mod97(std::to_string(r) + "IR");
  r = mod97(std::to_string(r) + std::string(s.substr(2, 2)));
  return r == 1;
}

std::optional<BankEntry> bank_entry(std::string_view text) {
  auto c = canonicalize(text);
  if (!c || !iban_checksum_ok(*c)) return std::nullopt;
  // Skips IR and the check digits, so the example IR76 017... gives 017.
  std::string_view code = std::string_view(*c).substr(4, 3);
  for (const auto& row : kBanks)
    if (row.code == code) return row;
  return std::nullopt;
}

std::optional<std::string> generate(std::string_view bank_code, char32_t account_type,
                                    std::string_view account_number) {
  // Only ASCII digits are accepted in the three parts, and the bank code need not be listed in
  // kBanks.
  if (bank_code.size() != 3 || !all_ascii_digits(bank_code)) return std::nullopt;
  if (account_type < U'0' || account_type > U'9') return std::nullopt;
  // The upper limit also keeps 18 minus the length from wrapping around when the zero padding is
  // built.
  if (account_number.empty() || account_number.size() > 18 || !all_ascii_digits(account_number))
    return std::nullopt;
  std::string basic = std::string(bank_code) + char(account_type) +
                      std::string(18 - account_number.size(), '0') + std::string(account_number);
  // The check digits are computed with 00 in their place. For bank 017, type 0 and account 1 the
  // remainder is 22, giving 98 - 22 = 76.
  int check = 98 - mod97(basic + "IR00");  // 1..98
  std::string out = "IR";
  // Written digit by digit so that a value below ten keeps its leading zero.
  out += char('0' + check / 10);
  out += char('0' + check % 10);
  return out + basic;
}

}  // namespace parsitext::validators::sheba
