/*
 * Checks card numbers and names their bank from a fixed prefix table. Both public text functions
 * first reduce the input to ASCII digits and require sixteen of them before luhn_ok runs, since
 * its arithmetic depends on that length.
 */
#include "parsitext/validators/bank_card.hpp"

#include <string>

namespace parsitext::validators::bank_card {
namespace {

// Searched from the top by exact match on six digits. A bank may own several rows, as Bank Mellat
// does, but a code should appear once, because a later duplicate would never be reached.
constexpr BankEntry kPrefixes[] = {
    {"603799", "Bank Melli Iran", "بانک ملی ایران"},
    {"589210", "Bank Sepah", "بانک سپه"},
    {"627648", "Tose'e Saderat Bank", "بانک توسعه صادرات"},
    {"627961", "Sanat o Madan Bank", "بانک صنعت و معدن"},
    {"603770", "Bank Keshavarzi", "بانک کشاورزی"},
    {"628023", "Bank Maskan", "بانک مسکن"},
    {"627353", "Bank Tejarat", "بانک تجارت"},
    {"603769", "Bank Saderat Iran", "بانک صادرات ایران"},
    {"610433", "Bank Mellat", "بانک ملت"},
    {"991975", "Bank Mellat", "بانک ملت"},
    {"589463", "Bank Refah Kargaran", "بانک رفاه کارگران"},
    {"627760", "Post Bank", "پست بانک"},
    {"502908", "Tose'e Ta'avon Bank", "بانک توسعه تعاون"},
    {"627412", "Bank Eghtesad Novin", "بانک اقتصاد نوین"},
    {"622106", "Bank Parsian", "بانک پارسیان"},
    {"639194", "Bank Parsian", "بانک پارسیان"},
    {"621986", "Bank Saman", "بانک سامان"},
    {"502229", "Bank Pasargad", "بانک پاسارگاد"},
    {"639347", "Bank Pasargad", "بانک پاسارگاد"},
    {"639607", "Bank Sarmayeh", "بانک سرمایه"},
    {"639346", "Bank Sina", "بانک سینا"},
    {"606373", "Mehr Iran Credit Institution", "موسسه قرض الحسنه مهر ایران"},
    {"502806", "Bank Shahr", "بانک شهر"},
    {"504706", "Bank Shahr", "بانک شهر"},
    {"636214", "Bank Ayandeh", "بانک آینده"},
    {"627381", "Bank Ansar", "بانک انصار"},
    {"505416", "Bank Gardeshgari", "بانک گردشگری"},
    {"636949", "Hekmat Iranian Bank", "بانک حکمت ایرانیان"},
    {"502938", "Bank Day", "بانک دی"},
    {"505785", "Iran Zamin Bank", "بانک ایران زمین"},
    {"504172", "Bank Resalat", "بانک قرض الحسنه رسالت"},
    {"505801", "Kowsar Credit Institution", "موسسه اعتباری کوثر"},
    {"627488", "Bank Karafarin", "بانک کارآفرین"},
    {"502910", "Caspian Credit Institution", "موسسه اعتباری کاسپین"},
    {"585983", "Bank Tejarat", "بانک تجارت"},
    {"585947", "Khavarmianeh Bank", "بانک خاورمیانه"},
    {"639599", "Ghavamin Bank", "بانک قوامین"},
};

}  // namespace

bool luhn_ok(std::string_view d) {
  int sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    int v = d[i] - '0';
    // Counted from the left, even positions are doubled; this suits an even length, where the
    // final check digit stays undoubled. Subtracting 9 adds the two digits of a product: 7 gives
    // 14, then 5. The prefix 603799 contributes 3+0+6+7+9+9 = 34.
    if (i % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return sum % 10 == 0;
}

bool valid(std::string_view text) {
  std::string d = extract_digits(text);
  return d.size() == 16 && luhn_ok(d);
}

std::optional<BankEntry> bank_entry(std::string_view text) {
  std::string d = extract_digits(text);
  // An invalid card and an unlisted prefix both give an empty result, so a caller that must tell
  // them apart needs valid() as well.
  if (d.size() != 16 || !luhn_ok(d)) return std::nullopt;
  // A view into the local `d`, used only for the search; the returned row refers to string
  // literals and stays usable.
  std::string_view prefix = std::string_view(d).substr(0, 6);
  for (const auto& row : kPrefixes)
    if (row.code == prefix) return row;
  return std::nullopt;
}

}  // namespace parsitext::validators::bank_card
