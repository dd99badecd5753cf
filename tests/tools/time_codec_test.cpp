/*
 * Checks the hash, base64 and time tools against published vectors, OpenSSL and fixed moments. The
 * codec tests call the tool methods, which return errors as text, and in places the functions
 * beneath them. The date tests pin the time zone with InZone before they convert a moment with
 * local_at, because the expected text depends on the local offset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <openssl/evp.h>

#include "core/random.hpp"
#include "tools/time_codec.hpp"
#include "tools/tools.hpp"
#include "core/base64.hpp"
#include "test_support.hpp"

namespace tc = tools::time_codec;
using namespace std::chrono;

namespace {

tools::Tools bare() { return tools::Tools(tools::ToolContext{}, nullptr, nullptr, "s1", "m1"); }

using testing_support::InZone;

}  // namespace

TEST(Codec, Sha256Vectors) {
  auto t = bare();
  EXPECT_EQ(t.codec_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(t.codec_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(t.codec_sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The final newline is hashed too, so the digest differs from that of "abc".
  EXPECT_EQ(t.codec_sha256("abc\n"), "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb");
  EXPECT_EQ(t.codec_sha256(" abc"), tc::sha256_hex(" abc"));  // no trimming
  EXPECT_NE(t.codec_sha256(" abc"), t.codec_sha256("abc"));
}

TEST(Codec, Base64StrictDecoding) {
  auto t = bare();
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"Zg==", "f"},       {"Zm8=", "fo"},
                                                         {"Zm9v", "foo"},  {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
                                                         {"Zm9vYmFy", "foobar"}};
  for (const auto& [enc, dec] : vectors) {
    EXPECT_EQ(t.codec_base64_decode(enc), dec) << enc;
    EXPECT_EQ(core::base64_encode(dec), enc);
  }
  // Blanks around the text are dropped, but a newline inside it is an error, as the "Zm9v\nYmFy"
  // case shows (symbol 10 at offset 4).
  EXPECT_EQ(t.codec_base64_decode(" \n Zm9vYmFy \r\n"), "foobar");
  EXPECT_EQ(t.codec_base64_decode("/w=="), "\xEF\xBF\xBD");  // 0xFF is not UTF-8

  EXPECT_EQ(t.codec_base64_decode("Zm9vYg"), "Error: Invalid padding");
  EXPECT_EQ(t.codec_base64_decode("Zm9v\nYmFy"), "Error: Invalid symbol 10, offset 4.");
  EXPECT_EQ(t.codec_base64_decode("Zm9v!mFy"), "Error: Invalid symbol 33, offset 4.");
  // Padding may only end the text. The error names the first symbol after it, 'Y' (89) at offset
  // 4.
  EXPECT_EQ(t.codec_base64_decode("Zm9=Yg=="), "Error: Invalid symbol 89, offset 4.");
  // One symbol left over after full groups of four carries 6 bits, too few for a byte.
  EXPECT_EQ(t.codec_base64_decode("Zm9vY"), "Error: Invalid input length: 5");
  EXPECT_EQ(t.codec_base64_decode("Zm9vYg==="), "Error: Invalid padding");
  // With two padding signs only the top two bits of the last symbol count, and the other four must
  // be zero. 'h' is 33, or 100001, so its last bit is a stray one; 'g', 100000, would pass.
  EXPECT_EQ(t.codec_base64_decode("Zh=="), "Error: Invalid last symbol 0x68 ('h'), offset 1, decoded bits 100001.");
  EXPECT_TRUE(t.codec_base64_decode("Zm9=").starts_with("Error: Invalid last symbol 0x39 ('9')"));
}

// Random bytes encoded by OpenSSL decode to the same bytes, and ours encode like OpenSSL.
TEST(Codec, Base64AgreesWithOpenSsl) {
  // Lengths 0 to 199 cover all three remainders by 3, and so each form of padding.
  for (size_t n = 0; n < 200; ++n) {
    std::string bytes = core::random_bytes(n);
    // Four characters for each group of three bytes begun, plus the NUL that EVP_EncodeBlock
    // writes. For n = 4 that is 9, and the returned length of 8 leaves out the NUL.
    std::string ossl(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ossl.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    ossl.resize(static_cast<size_t>(len));
    EXPECT_EQ(core::base64_encode(bytes), ossl);
    auto back = tc::base64_decode_strict(ossl);
    ASSERT_TRUE(back.ok()) << ossl;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(TimeTools, TimeNow) {
  auto t = bare();
  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto secs = std::stoll(t.time_now());
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, before + 5);
  // A blank format acts like none and gives seconds. Only the number of digits is compared, since
  // the clock may have moved on.
  EXPECT_EQ(std::to_string(std::stoll(t.time_now("  "))).size(), std::to_string(before).size());
  std::string year = t.time_now("%Y");
  ASSERT_EQ(year.size(), 4u);
  EXPECT_GE(std::stoi(year), 2024);
  EXPECT_EQ(t.time_now(" [%Y] ").size(), 8u);  // blanks of the format are kept
}

TEST(TimeTools, DatetimeLinesInTehran) {
  InZone zone("Asia/Tehran");
  // 2025-03-21 05:35:07.25 UTC is 09:05:07.25 in Tehran (+03:30), 1 Farvardin 1404.
  auto at = sys_days{year{2025} / 3 / 21} + hours{5} + minutes{35} + seconds{7} + milliseconds{250};
  std::string text = tc::datetime_text(tc::local_at(at));
  // Everything before the last newline is compared exactly; the Jalali line after it is checked
  // only up to its dash.
  EXPECT_EQ(text.substr(0, text.rfind('\n')),
            "Current date and time: 2025-03-21 09:05:07 (Friday, March 21)\n"
            "ISO 8601: 2025-03-21T09:05:07.250+03:30\n"
            "Day of week: Friday\n"
            "Timezone: +03:30");
  std::string jalali = text.substr(text.rfind('\n') + 1);
  EXPECT_TRUE(jalali.starts_with("Jalali (Persian): 1404/01/01 09:05:07 — ")) << jalali;
  EXPECT_EQ(text.back() == '\n', false);
}

TEST(TimeTools, OffsetsAndFractions) {
  EXPECT_EQ(tc::format_offset(0), "+00:00");
  EXPECT_EQ(tc::format_offset(-5 * 3600), "-05:00");
  // 3661 seconds are 1 h, 1 min and 1 s. The seconds appear only when they are not zero.
  EXPECT_EQ(tc::format_offset(3600 + 61), "+01:01:01");
  InZone zone("UTC");
  auto base = sys_days{year{2024} / 1 / 2};
  EXPECT_EQ(tc::rfc3339(tc::local_at(base)), "2024-01-02T00:00:00+00:00");
  // Fractions grow in steps of three digits: none for a whole second, six for 1500 microseconds,
  // nine for 7 nanoseconds.
  EXPECT_EQ(tc::rfc3339(tc::local_at(base + microseconds{1500})), "2024-01-02T00:00:00.001500+00:00");
  EXPECT_EQ(tc::rfc3339(tc::local_at(base + nanoseconds{7})), "2024-01-02T00:00:00.000000007+00:00");
}
