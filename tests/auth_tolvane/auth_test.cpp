// The account record on disk, the maker base test and the pieces of the sign-in that the
// manager tests cannot reach (a Host header the server refuses, the notice text).
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "api/auth_tolvane/auth_tolvane.hpp"
#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/client.hpp"
#include "test_support.hpp"

namespace {

using auth_tolvane::TolvaneAuth;
namespace fs = std::filesystem;

// Writes and reads the account file as raw text, so the tests can start from damaged content and
// compare the saved bytes exactly.
class AuthRecordTest : public testing_support::DataDirTest {
 protected:
  void write(const std::string& text) {
    fs::create_directories(dir() / "config");
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the next load.
    std::ofstream(dir() / "config" / "auth.json") << text;
  }
  std::string read() {
    std::ifstream in(dir() / "config" / "auth.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(AuthRecordTest, EachFieldReadsOnItsOwnAndBadFilesGiveTheEmptyRecord) {
  EXPECT_EQ(auth_tolvane::load_auth(dir()), TolvaneAuth{});
  // The id must be a JSON integer that fits int64_t: "42" and 42.0 are refused, and
  // 9223372036854775808 is one more than INT64_MAX. A refused id does not harm the token beside
  // it, as the first case shows.
  struct Case {
    std::string file;
    std::optional<int64_t> user_id;
    std::string token;
  } cases[] = {
      {R"({"user_id":"42","api_token":"t"})", std::nullopt, "t"},
      {R"({"user_id":42.0})", std::nullopt, ""},
      {R"({"user_id":-7})", -7, ""},
      {R"({"user_id":9223372036854775808})", std::nullopt, ""},
      {R"({"user_id":9223372036854775807,"api_token":null})", INT64_MAX, ""},
      {R"([1,2])", std::nullopt, ""},
      {"not json", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto a = auth_tolvane::load_auth(dir());
    EXPECT_EQ(a.user_id, c.user_id) << c.file;
    EXPECT_EQ(a.api_token, c.token) << c.file;
    // Being signed in follows from the token alone: the record with user id -7 and no token is not
    // signed in.
    EXPECT_EQ(a.signed_in(), !c.token.empty());
  }
  // The time is kept as whatever string stands there, without parsing. The number given for the
  // email falls back to empty while its neighbours survive.
  write(R"({"logged_in_at":"not a time","email":5,"language":"fa"})");
  auto a = auth_tolvane::load_auth(dir());
  EXPECT_EQ(a.logged_in_at, "not a time");
  EXPECT_EQ(a.email, "");
  EXPECT_EQ(a.language, "fa");
}

TEST_F(AuthRecordTest, SavingWritesNineKeysOwnerOnlyAndDropsOthers) {
  write(R"({"api_token":"t","extra":1})");
  ::chmod((dir() / "config" / "auth.json").c_str(), 0644);
  // A load followed by a save drops the unknown member and must leave the file readable by its
  // owner alone, although it was 0644 before.
  auth_tolvane::save_auth(dir(), auth_tolvane::load_auth(dir()));
  // The exact text fixes the key order, the two-space indent and the missing final newline. An
  // unset user id and time are written as null, unset strings as "".
  EXPECT_EQ(read(), "{\n  \"base_url\": \"\",\n  \"api_token\": \"t\",\n  \"refresh_token\": \"\",\n  \"phone\": \"\",\n"
                    "  \"user_id\": null,\n  \"logged_in_at\": null,\n  \"language\": \"\",\n  \"display_name\": \"\",\n"
                    "  \"email\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "config" / "auth.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MakerBase, RecognisesTheApiBaseAndPathsBelowItOnly) {
  ::unsetenv("TOLVANE_MAKER_API_URL");
  // Outer blanks, letter case and trailing slashes do not matter, but the scheme does. After the
  // host must come the end or a slash: "/v1" passes, while "comx" and ".com.evil.test" merely
  // begin with the same letters.
  struct Case {
    const char* url;
    bool maker;
  } cases[] = {
      {"https://api.tolvane.com", true},       {"  https://api.tolvane.com  ", true},
      {"https://api.tolvane.com///", true},     {"HTTPS://API.TOLVANE.COM", true},
      {"https://api.tolvane.com/v1", true},     {"", false},
      {"https://api.tolvane.comx", false},      {"http://api.tolvane.com", false},
      {"https://api.tolvane.com.evil.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_tolvane::is_tolvane_base(c.url), c.maker) << c.url;
  ::setenv("TOLVANE_MAKER_API_URL", " HTTP://127.0.0.1:5/ ", 1);
  // The variable is trimmed, folded to lower case and freed of its slash before comparing. It
  // takes effect after earlier calls, so the base is not remembered between them.
  EXPECT_TRUE(auth_tolvane::is_tolvane_base("http://127.0.0.1:5/v1"));
  // The variable replaces the built-in base; it does not add a second one.
  EXPECT_FALSE(auth_tolvane::is_tolvane_base("https://api.tolvane.com"));
  ::unsetenv("TOLVANE_MAKER_API_URL");
}

TEST(SignInPieces, RedirectFollowsTheHostHeaderOnlyWhenItIsVisibleAscii) {
  using api::auth_tolvane::redirect_uri_for;
  EXPECT_EQ(redirect_uri_for(std::nullopt, "192.0.2.7:9000"), "http://192.0.2.7:9000/api/tolvane/callback");
  EXPECT_EQ(redirect_uri_for(std::nullopt, std::nullopt), "http://127.0.0.1:8090/api/tolvane/callback");
  // The bytes c3 a9 lie outside visible ASCII, so the header is ignored and the default address is
  // used, as when there is no header.
  EXPECT_EQ(redirect_uri_for(std::nullopt, "h\xc3\xa9"), "http://127.0.0.1:8090/api/tolvane/callback");
  EXPECT_EQ(redirect_uri_for(std::nullopt, ""), "http:///api/tolvane/callback");
  // The flag is compared without regard to case, and once it is true the host plays no part: the
  // answer goes to the program's own scheme.
  EXPECT_EQ(redirect_uri_for("tRuE", "x"), "tolvane://callback");
}

TEST(SignInPieces, NoticeNamesTheAccountAndTheSyncOutcome) {
  using api::auth_tolvane::sign_in_notice;
  EXPECT_EQ(sign_in_notice("Dana", core::Result<size_t>(size_t{3})), "Connected as Dana. 3 models enabled.");
  // A failed model sync does not undo the sign-in: the notice still says connected and adds the
  // reason.
  EXPECT_EQ(sign_in_notice("", core::Result<size_t>(core::fail("Not logged in"))),
            "Connected as . Model sync failed: Not logged in");
  // The message holds all five characters that need escaping in HTML, so each replacement shows in
  // the page; the colour goes into the style rule.
  const std::string page = api::auth_tolvane::login_page("#dc2626", "a<b>&\"c'");
  EXPECT_NE(page.find("<title>TolVane Login</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>a&lt;b&gt;&amp;&quot;c&#39;</p>"), std::string::npos);
  EXPECT_NE(page.find("p{color:#dc2626;font-size:15px;line-height:1.6}"), std::string::npos);
}

TEST(ModelListing, MembersOfTheWrongTypeFallBack) {
  // Every member but id has a wrong type or a wrong element in it, and the listing still gives a
  // usable model. The name falls back to the id because display_name is a number.
  auto m = auth_tolvane::model_from_listing(
      nlohmann::ordered_json::parse(R"({"id":"x","display_name":7,"tier":1,"supports_image":"yes",)"
                                    R"("reasoning_efforts":[1,"low"],"tools":"web"})"));
  EXPECT_EQ(m.name, "x");
  EXPECT_FALSE(m.tier);
  EXPECT_FALSE(m.supports_image);
  // Elements that are not strings are skipped one by one, so "low" survives the number before it.
  EXPECT_EQ(m.supported_efforts, (std::vector<std::string>{"low"}));
  EXPECT_TRUE(m.tools.empty());
  // When no usable effort is left the list is absent, not empty, so a caller can tell "not stated"
  // from a list.
  EXPECT_FALSE(auth_tolvane::model_from_listing(nlohmann::ordered_json::parse(R"({"reasoning_efforts":[1]})"))
                   .supported_efforts);
}

}  // namespace
