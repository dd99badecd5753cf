/*
 * Turns Persian written in Latin letters into Persian script. to_persian() cuts the text into runs
 * of ASCII letters and apostrophes, passes each run to convert_word() and copies everything else
 * unchanged. convert_word() looks the whole word up in the dictionary first and spells it letter
 * by letter only when it is not there. The tables are constant and no state is kept between calls,
 * so a word gives the same result wherever it stands.
 */
#include "parsitext/finglish.hpp"

#include "core/unicode.hpp"

namespace parsitext::finglish {
namespace {

struct Pair {
  std::string_view latin;
  std::string_view persian;
};

// Common words, searched in order; the first equal key wins.
constexpr Pair kDictionary[] = {
    {"salam", "سلام"},
    {"salaam", "سلام"},
    {"hi", "سلام"},
    {"hello", "سلام"},
    {"merci", "مرسی"},
    {"mersi", "مرسی"},
    {"mamnoon", "ممنون"},
    {"mamnun", "ممنون"},
    {"sepas", "سپاس"},
    {"khodahafez", "خداحافظ"},
    {"khoda", "خدا"},
    {"hafez", "حافظ"},
    {"bye", "بای"},
    {"khosh", "خوش"},
    {"amad", "آمد"},
    {"amadid", "آمدید"},
    {"man", "من"},
    {"to", "تو"},
    {"ou", "او"},
    {"oo", "او"},
    {"ma", "ما"},
    {"shoma", "شما"},
    {"anha", "آنها"},
    {"oonha", "اونها"},
    {"oon", "اون"},
    {"in", "این"},
    {"an", "آن"},
    {"hastam", "هستم"},
    {"hasti", "هستی"},
    {"hast", "هست"},
    {"hastim", "هستیم"},
    {"hastid", "هستید"},
    {"hastand", "هستند"},
    {"nistam", "نیستم"},
    {"nisti", "نیستی"},
    {"nist", "نیست"},
    {"budam", "بودم"},
    {"budi", "بودی"},
    {"bud", "بود"},
    {"mikham", "میخوام"},
    {"mikhay", "میخوای"},
    {"mikhad", "میخواد"},
    {"mikhain", "میخواین"},
    {"nemikham", "نمیخوام"},
    {"midunam", "میدونم"},
    {"midooni", "میدونی"},
    {"midoonam", "میدونم"},
    {"midune", "میدونه"},
    {"nemidunam", "نمیدونم"},
    {"nemidoonam", "نمیدونم"},
    {"mitunam", "میتونم"},
    {"mituni", "میتونی"},
    {"mitune", "میتونه"},
    {"nemitunam", "نمیتونم"},
    {"daram", "دارم"},
    {"dari", "داری"},
    {"dare", "داره"},
    {"nadaram", "ندارم"},
    {"nadari", "نداری"},
    {"miam", "میام"},
    {"miay", "میای"},
    {"miad", "میاد"},
    {"biam", "بیام"},
    {"biay", "بیای"},
    {"biad", "بیاد"},
    {"miram", "میرم"},
    {"miri", "میری"},
    {"mire", "میره"},
    {"beram", "برم"},
    {"beri", "بری"},
    {"bere", "بره"},
    {"migam", "میگم"},
    {"migi", "میگی"},
    {"mige", "میگه"},
    {"khoob", "خوب"},
    {"khoobi", "خوبی"},
    {"khoobam", "خوبم"},
    {"kheyli", "خیلی"},
    {"kheili", "خیلی"},
    {"khaili", "خیلی"},
    {"ghashang", "قشنگ"},
    {"zibaa", "زیبا"},
    {"ziba", "زیبا"},
    {"badak", "بدک"},
    {"bad", "بد"},
    {"bozorg", "بزرگ"},
    {"koochik", "کوچیک"},
    {"kuchak", "کوچک"},
    {"are", "آره"},
    {"aare", "آره"},
    {"aari", "آری"},
    {"na", "نه"},
    {"nah", "نه"},
    {"baleh", "بله"},
    {"bale", "بله"},
    {"kheir", "خیر"},
    {"chera", "چرا"},
    {"chi", "چی"},
    {"che", "چه"},
    {"chand", "چند"},
    {"chetor", "چطور"},
    {"chetori", "چطوری"},
    {"kojaa", "کجا"},
    {"koja", "کجا"},
    {"ki", "کی"},
    {"kodum", "کدوم"},
    {"kodam", "کدام"},
    {"ke", "که"},
    {"ya", "یا"},
    {"vali", "ولی"},
    {"ammaa", "اما"},
    {"amma", "اما"},
    {"agar", "اگر"},
    {"age", "اگه"},
    {"baraye", "برای"},
    {"baraaye", "برای"},
    {"ba", "با"},
    {"az", "از"},
    {"dar", "در"},
    {"be", "به"},
    {"ham", "هم"},
    {"har", "هر"},
    {"harchi", "هرچی"},
    {"hamishe", "همیشه"},
    {"hichvaght", "هیچوقت"},
    {"alaan", "الان"},
    {"alan", "الان"},
    {"hala", "حالا"},
    {"emruz", "امروز"},
    {"emrooz", "امروز"},
    {"farda", "فردا"},
    {"dirooz", "دیروز"},
    {"dishab", "دیشب"},
    {"emshab", "امشب"},
    {"zood", "زود"},
    {"dir", "دیر"},
    {"vaght", "وقت"},
    {"sobh", "صبح"},
    {"zohr", "ظهر"},
    {"asr", "عصر"},
    {"shab", "شب"},
    {"rooz", "روز"},
    {"hafte", "هفته"},
    {"mah", "ماه"},
    {"sal", "سال"},
    {"yek", "یک"},
    {"yeki", "یکی"},
    {"ye", "یه"},
    {"do", "دو"},
    {"doo", "دو"},
    {"se", "سه"},
    {"seh", "سه"},
    {"chahar", "چهار"},
    {"chaar", "چهار"},
    {"panj", "پنج"},
    {"shesh", "شش"},
    {"shish", "شیش"},
    {"haft", "هفت"},
    {"hasht", "هشت"},
    {"noh", "نه"},
    {"dah", "ده"},
    {"sad", "صد"},
    {"hezar", "هزار"},
    {"milyoon", "میلیون"},
    {"milyoun", "میلیون"},
    {"madar", "مادر"},
    {"maman", "مامان"},
    {"pedar", "پدر"},
    {"baba", "بابا"},
    {"baradar", "برادر"},
    {"dadash", "داداش"},
    {"khahar", "خواهر"},
    {"aabji", "آبجی"},
    {"doost", "دوست"},
    {"doostam", "دوستم"},
    {"dustam", "دوستم"},
    {"zan", "زن"},
    {"mard", "مرد"},
    {"dokhtar", "دختر"},
    {"pesar", "پسر"},
    {"khoone", "خونه"},
    {"khane", "خانه"},
    {"ketab", "کتاب"},
    {"dast", "دست"},
    {"pa", "پا"},
    {"paa", "پا"},
    {"sar", "سر"},
    {"cheshm", "چشم"},
    {"delam", "دلم"},
    {"del", "دل"},
    {"rah", "راه"},
    {"rooh", "روح"},
    {"dard", "درد"},
    {"nakone", "نکنه"},
    {"nakoneh", "نکنه"},
    {"noosh", "نوش"},
    {"jan", "جان"},
    {"salamati", "سلامتی"},
    {"aafiat", "عافیت"},
    {"khabar", "خبر"},
    {"hich", "هیچ"},
    {"ok", "اوکی"},
    {"okay", "اوکی"},
    {"thanks", "تنکس"},
    {"thank", "تنکس"},
    {"yes", "یس"},
    {"no", "نو"},
    {"lol", "لول"},
    {"haha", "هاها"},
    {"omg", "اوه\u200cام\u200cجی"},
    {"plz", "پلیز"},
    {"please", "پلیز"},
};

// `a` and `b` are compared with lower-cased text, so entries must be lower case.
struct Combo {
  char a, b;
  std::string_view persian;
};

// Two-letter combinations, tried before single letters.
constexpr Combo kCombos[] = {
    {'k', 'h', "خ"}, {'s', 'h', "ش"}, {'c', 'h', "چ"}, {'z', 'h', "ژ"}, {'g', 'h', "ق"},
    {'o', 'o', "و"}, {'o', 'u', "و"}, {'a', 'a', "ا"}, {'e', 'e', "ی"},
};

// Single letters a-z; "a" and "e" depend on their place in the word (see convert_word).
constexpr std::string_view kLetters[26] = {
    "ا", "ب", "ک", "د", "", "ف", "گ", "ه", "ی", "ج", "ک", "ل", "م",
    "ن", "و", "پ", "ق", "ر", "س", "ت", "و", "و", "و", "خ", "ی", "ز",
};

// Tests ASCII ranges only. Bytes of multi-byte UTF-8 characters fall outside them, so Persian text
// already in the input is never taken for a word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

}  // namespace

// Example of the spelling path: "ketaab" is not in the dictionary, so k gives ک, the inner e gives
// nothing, t gives ت, the pair aa gives ا and b gives ب, which makes کتاب.
std::string convert_word(std::string_view word) {
  std::string w = core::text::ascii_lower(word);
  // Only a whole word matches; a longer form of a listed word needs its own entry. The lookup must
  // come first, as many results do not follow from the letters: "hello" gives سلام here but would
  // be spelled هللو below.
  for (const auto& p : kDictionary)
    if (p.latin == w) return std::string(p.persian);
  std::string out;
  size_t i = 0;
  while (i < w.size()) {
    // A pair needs a next letter, so the last letter of a word goes straight to the single-letter
    // rules.
    if (i + 1 < w.size()) {
      bool matched = false;
      for (const auto& c : kCombos) {
        // Pairs win over single letters: "sh" becomes ش and not س followed by ه. The scan is
        // greedy from the left, and both letters are used up.
        if (w[i] == c.a && w[i + 1] == c.b) {
          out += c.persian;
          i += 2;
          matched = true;
          break;
        }
      }
      // Skips the single-letter step, which would otherwise handle the letter after the pair and
      // advance once more.
      if (matched) continue;
    }
    char c = w[i];
    if (c == '\'') {
      out += "ع";
    } else if (c == 'a' && i == 0 && w.size() >= 2) {
      out += "آ";
    } else if (c == 'e') {
      // A final e is written as ه, while an e elsewhere is a short vowel and is left out: "name"
      // gives نامه. This branch takes every single e, so the empty kLetters entry for it is not
      // reached.
      if (i + 1 == w.size()) out += "ه";
    } else if (c >= 'a' && c <= 'z') {
      // The range test above keeps the index within 0 to 25.
      out += kLetters[c - 'a'];
    }
    // Runs for unmatched characters too, so a character without a rule is dropped and the loop
    // still ends. to_persian() passes none of those.
    ++i;
  }
  return out;
}

std::string to_persian(std::string_view text) {
  std::string out;
  // A Persian letter takes two bytes in UTF-8 against one for a Latin letter. This is a size hint;
  // the string grows if a word needs more.
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    if (is_word_char(text[i])) {
      size_t start = i;
      while (i < text.size() && is_word_char(text[i])) ++i;
      // The run holds at least one character, because the test above already accepted the one at
      // `start`.
      out += convert_word(text.substr(start, i - start));
    } else {
      // Copies byte by byte, which keeps multi-byte characters whole as their bytes follow in
      // order. "salam, 2 ab!" becomes "سلام, 2 آب!", with the comma, digit and spaces untouched.
      out += text[i++];
    }
  }
  return out;
}

}  // namespace parsitext::finglish
