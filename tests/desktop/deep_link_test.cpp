/*
 * Checks how links of the tolvane scheme are parsed, picked out of launch arguments and turned
 * into API callback paths, and which page addresses are granted permissions. The forwarding cases
 * go through forwarded(), which parses the links, passes them to handle_tolvane_deep_link and
 * collects the paths it sends.
 */
#include "desktop/deep_link.hpp"

#include <gtest/gtest.h>

namespace {

using namespace desktop;

std::vector<std::string> forwarded(const std::vector<std::string>& links, int* shows = nullptr) {
  std::vector<DeepLinkUrl> urls;
  for (const auto& l : links) {
    auto u = parse_url(l);
    EXPECT_TRUE(u) << l;
    if (u) urls.push_back(*u);
  }
  std::vector<std::string> sent;
  int count = 0;
  handle_tolvane_deep_link([&] { ++count; }, urls, [&](std::string p) { sent.push_back(std::move(p)); });
  // The first callback must run exactly once per batch, whether it holds two links, none, or only
  // links that forward nothing.
  EXPECT_EQ(count, 1);
  if (shows) *shows = count;
  return sent;
}

TEST(DeepLink, CallbackForwardsDecodedAndReEncodedValues) {
  struct Case {
    std::vector<std::string> links;
    std::vector<std::string> sent;
  };
  // Values are decoded and encoded again, so a plus becomes %20. The last of repeated keys wins,
  // keys are case-sensitive, and a link lacking code or state sends nothing.
  const Case cases[] = {
      {{"tolvane://callback?code=a%2Fb&state=x%20y"}, {"/api/tolvane/callback?code=a%2Fb&state=x%20y"}},
      {{"tolvane://callback?code=1&code=2&state=s"}, {"/api/tolvane/callback?code=2&state=s"}},
      {{"tolvane://callback?code=a+b&state=%E2%9C%93"}, {"/api/tolvane/callback?code=a%20b&state=%E2%9C%93"}},
      {{"tolvane://callback?code=only"}, {}},
      {{"tolvane://callback?CODE=1&STATE=2"}, {}},
      {{"tolvane://callback?logged_in=1"}, {}},
      {{"tolvane://callback?code=1&state=2", "tolvane://callback?code=3&state=4"},
       {"/api/tolvane/callback?code=1&state=2", "/api/tolvane/callback?code=3&state=4"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded(c.links), c.sent) << (c.links.empty() ? "" : c.links[0]);
}

TEST(DeepLink, LaunchArgumentsThatAreLinksOfOurScheme) {
  auto links = deep_link_args({"tolvane://", "--flag", "https://example.com/?code=1&state=2",
                               "tolvane://callback?code=1&state=2", "tolvane://bad host?code=1&state=2",
                               "tolvane://host:99999/?code=1"});
  // The flag, the https link, the host with a space and the port above 65535 are dropped without
  // an error.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].text, "tolvane://");  // 10 bytes, an empty host parses
  EXPECT_EQ(links[1].text, "tolvane://callback?code=1&state=2");
}

TEST(DeepLink, UrlParsing) {
  EXPECT_FALSE(parse_url("no scheme here"));
  EXPECT_FALSE(parse_url("1abc://x"));
  auto u = parse_url("TolVane://callback?code=1#frag");
  ASSERT_TRUE(u);
  // The scheme is lowercased, and the query below stops before the fragment.
  EXPECT_EQ(u->scheme, "tolvane");
  EXPECT_EQ(u->query, "code=1");
  EXPECT_EQ(percent_encode("a-b.c_d~e/f g"), "a-b.c_d~e%2Ff%20g");
}

}  // namespace

namespace {

TEST(DeepLink, PermissionsOnlyForTheOwnInterfaceOfTheMainView) {
  using desktop::permission_granted;
  EXPECT_TRUE(permission_granted(true, "tolvane://localhost/index.html"));
  EXPECT_TRUE(permission_granted(true, "TOLVANE://localhost/window/x"));
  EXPECT_FALSE(permission_granted(true, "https://example.com/"));
  EXPECT_FALSE(permission_granted(true, "http://127.0.0.1:8090/"));
  // The whole scheme has to match; sharing its first letters is not enough.
  EXPECT_FALSE(permission_granted(true, "tolvane-evil://x/"));
  EXPECT_FALSE(permission_granted(true, ""));
  EXPECT_FALSE(permission_granted(false, "tolvane://localhost/index.html"));
}

}  // namespace
