/*
 * Checks by table the conversion of Persian typed in Latin letters to Persian script, and of
 * Persian script to Latin letters. The two are not inverses: "salam" becomes سلام, which comes
 * back as "slam", because short vowels are not written.
 */
#include <gtest/gtest.h>

#include "parsitext/finglish.hpp"
#include "parsitext/transliterate.hpp"

TEST(Finglish, ToPersian) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Salam!", "سلام!"},
      {"Hello world 2024", "سلام وورلد 2024"},
      {"kheyli khoob", "خیلی خوب"},
      {"ketabkhane", "کتابخانه"},
      {"Tehran", "تهران"},
      {"shirin", "شیرین"},
      {"chai", "چای"},
      {"ab", "آب"},
      {"a", "ا"},
      {"aab", "اب"},
      {"eee", "یه"},
      {"ma'lum", "ماعلوم"},
      {"nadari", "نداری"},
      {"OMG", "اوه\u200cام\u200cجی"},
      {"salam, سلام 12", "سلام, سلام 12"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsitext::finglish::to_persian(c.in), c.out) << c.in;
  // Calls the single-word step directly; capitals are accepted here too.
  EXPECT_EQ(parsitext::finglish::convert_word("XYZ"), "خیز");
}

TEST(Transliterate, ToLatin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"سلام", "slam"},
      {"خداحافظ", "khdahafz"},
      {"کتاب\u200cخانه", "ktabkhanh"},
      {"شُکر", "shkr"},
      {"۱۴۰۳", "۱۴۰۳"},
      {"علي ـ ژاله! ok", "'ly  zhalh! ok"},
      {"", ""},
  };
  // Dropping the elongation mark in the last long row leaves the spaces on both sides, hence the
  // double space.
  for (const auto& c : cases) EXPECT_EQ(parsitext::transliterate::to_latin(c.in), c.out) << c.in;
}
