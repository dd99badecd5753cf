/*
 * Checks how requests are judged by their headers: which Host names and which Origins a server
 * accepts, given the address it is bound to, and whether the Authorization header fits the
 * password. A policy is built from the bind address, the port and optionally the machine's own
 * addresses, and is then asked about one value at a time. No server is started.
 */
#include "api/http/security.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostPolicy, LoopbackServerAcceptsOnlyLoopbackNames) {
  api::HostPolicy p("127.0.0.1", 8090);
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8090", true},     {"localhost:8090", true},      {"LOCALHOST", true},
      {"app.localhost:8090", true}, {"127.5.6.7", true},           {"[::1]:8090", true},
      {"localhost.", true},         {"evil.example:8090", false},  {"192.168.1.5:8090", false},
      {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.host_allowed(c.host), c.ok) << c.host;
}

TEST(HostPolicy, NamedAndWildcardHosts) {
  api::HostPolicy named("myhost.lan", 8090);
  EXPECT_TRUE(named.host_allowed("MyHost.lan:8090"));
  EXPECT_TRUE(named.host_allowed("localhost"));
  EXPECT_FALSE(named.host_allowed("other.lan"));

  api::HostPolicy wild("0.0.0.0", 8090, {"192.168.1.5", "fe80::1", "127.0.0.1"});
  EXPECT_TRUE(wild.host_allowed("192.168.1.5:8090"));
  EXPECT_TRUE(wild.host_allowed("[fe80:0::1]:8090"));
  EXPECT_FALSE(wild.host_allowed("192.168.1.6:8090"));
  EXPECT_FALSE(wild.host_allowed("0.0.0.0:8090"));
  EXPECT_FALSE(wild.host_allowed("attacker.example"));
}

TEST(HostPolicy, OriginsOfThisMachineOnly) {
  api::HostPolicy wild("0.0.0.0", 8090, {"192.168.1.5"});
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://localhost:5173", true},      {"https://localhost", true},
      {"http://127.0.0.1:3000", true},      {"http://[::1]:9999", true},
      {"http://192.168.1.5:8090", true},    {"http://192.168.1.5:8091", false},
      {"http://192.168.1.5", false},        {"https://192.168.1.5:8090", false},
      {"tolvane://localhost", true},        {"http://evil.example", false},
      {"http://localhost.evil.example", false}, {"null", false},
      {"file://", false},                   {"chrome-extension://abc", false},
  };
  // Loopback origins pass on different ports, but the machine's own address needs the http scheme
  // and the server's port: 8090 passes, while 8091 and a missing port do not.
  for (const auto& c : cases) EXPECT_EQ(wild.origin_allowed(c.origin), c.ok) << c.origin;
}

TEST(Password, BasicWithEmptyUserNameByteForByte) {
  api::Password pw{"s3cret"};
  // The encoded text is `:s3cret`, an empty user name followed by the colon and the password.
  EXPECT_EQ(api::expected_authorization(pw), "Basic OnMzY3JldA==");
  auto check = [&](std::string method, std::optional<std::string> auth) {
    api::Request r;
    r.method = std::move(method);
    if (auth) r.headers.emplace_back("Authorization", *auth);
    return api::password_ok(pw, r);
  };
  EXPECT_TRUE(check("GET", "Basic OnMzY3JldA=="));
  // Browsers send preflights without credentials, so OPTIONS has to pass.
  EXPECT_TRUE(check("OPTIONS", std::nullopt));
  EXPECT_FALSE(check("GET", std::nullopt));
  // The scheme name is case-insensitive; the credentials are not.
  EXPECT_TRUE(check("GET", "basic OnMzY3JldA=="));
  EXPECT_TRUE(check("GET", "BASIC OnMzY3JldA=="));
  EXPECT_TRUE(check("GET", "bAsIc OnMzY3JldA=="));
  EXPECT_FALSE(check("GET", "Basic onmzy3jlda=="));
  EXPECT_FALSE(check("GET", "Bearer OnMzY3JldA=="));
  // Exactly one space may separate scheme and credentials.
  EXPECT_FALSE(check("GET", "Basic  OnMzY3JldA=="));
  EXPECT_FALSE(check("GET", "Basic " + core::base64_encode("user:s3cret")));
  EXPECT_FALSE(check("GET", "Basic OnMzY3JldA==\x01"));
  EXPECT_FALSE(check("GET", "Basic " + core::base64_encode(":wrong")));

  api::Response u = api::unauthorized();
  EXPECT_EQ(u.status, 401);
  ASSERT_EQ(u.headers.size(), 2u);
  EXPECT_EQ(u.headers[0], (std::pair<std::string, std::string>{"www-authenticate", "Basic realm=\"TolVane\""}));
  EXPECT_EQ(u.headers[1], (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(u.body, R"({"error":"Unauthorized"})");
}

}  // namespace
