// adapter.json: the strict reader, the markers writer, validation, origins and script paths.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "skill_fixture.hpp"
#include "skills/adapter/adapter.hpp"

using skills::adapter::WebAdapter;

namespace {

// Pins how strictly read() treats types: 1.0 and "1" are refused for format, and 4294967296 is one
// more than 32 unsigned bits hold. Null passes for observer, connect and login but not for
// platform or home. Unknown keys such as "comment" and "other" are skipped, while a repeated slug
// or text after the closing brace fails the whole document.
TEST(AdapterReader, AcceptsAndRefuses) {
  struct Case { const char* text; bool ok; };
  for (auto c : std::vector<Case>{
           {"{}", true},
           {"[1]", true},
           {R"({"format":1,"observer":null})", true},
           {R"({"platform":null})", false},
           {R"({"platform":{"comment":"x","slug":"a"}, "other": 5})", true},
           {R"({"format":1.0})", false},
           {R"({"format":"1"})", false},
           {R"({"format":-1})", false},
           {R"({"format":4294967296})", false},
           {R"({"interfaces":{"a":{"api":{"expected_status":70000}}}})", false},
           {R"({"interfaces":{"a":{"api":{"expected_status":65535}}}})", true},
           {R"({"platform":{"slug":"a","slug":"b"}})", false},
           {R"({"platform":["a","h","f",{},[],"extra"]})", false},
           {R"({"platform":{"home":null}})", false},
           {R"({"network":{"connect":null,"login":null}})", true},
           {R"({} x)", false},
       }) {
    // The streamed text names the failing row, since the loop runs all of them under one
    // assertion.
    EXPECT_EQ(WebAdapter::read(c.text).ok(), c.ok) << c.text;
  }
}

// In array form the position stands for the key: format, platform, identity, and the same again
// inside the nested values. Parts left off the end keep their defaults, so observer stays empty
// here. The second half covers the interfaces map, where a repeated key is accepted, unlike a
// repeated field such as slug.
TEST(AdapterReader, ArrayFormsMapsAndOrder) {
  auto a = WebAdapter::read(R"([1, ["demo", "https://demo.test"], {"self": ["adapters/self.js"]}])").value();
  EXPECT_EQ(a.format, 1u);
  EXPECT_EQ(a.platform.slug, "demo");
  EXPECT_EQ(a.platform.home, "https://demo.test");
  // Has to be fatal, because the next line dereferences self.
  ASSERT_TRUE(a.identity.self);
  EXPECT_EQ(a.identity.self->adapter, "adapters/self.js");
  EXPECT_FALSE(a.observer);

  auto b = WebAdapter::read(R"({"interfaces":{"send_message":{"title":"one"},"b":{},"Z":{},
                                "send_message":{"title":"two"}}})").value();
  // Collects the keys in iteration order, which is byte order and not file order: "Z" (0x5A) comes
  // before "b" (0x62), and the doubled send_message counts once.
  std::vector<std::string> names;
  for (auto& [k, v] : b.interfaces) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "b", "send_message"}));
  // The later of two equal keys wins.
  EXPECT_EQ(b.interfaces["send_message"].title, "two");
}

// Just classes is filled, yet the other three keys are written with empty values, without spaces
// between tokens. The quote inside the class name has to come out escaped.
TEST(AdapterMarkers, WritesAllFourKeysCompact) {
  skills::adapter::OutgoingMarkers m;
  m.classes = {"own\"msg"};
  EXPECT_EQ(m.to_json(), R"({"classes":["own\"msg"],"aria_labels":[],"data_testids":[],"note":""})");
}

TEST(AdapterOrigins, FromHomeAndApiHosts) {
  WebAdapter a;
  a.platform.home = " demo.test/app/x ";
  a.platform.api_hosts = {"http://api.demo.test:8080/", "https://demo.test", "https://DEMO.test", "", "https:///"};
  EXPECT_EQ(a.allowed_origins(), (std::vector<std::string>{"https://demo.test", "http://api.demo.test:8080",
                                                           "https://DEMO.test"}));
  EXPECT_TRUE(WebAdapter{}.allowed_origins().empty());
}

// Folds reading and validating into one string, so a table row can state a success or a failure
// text in the same way.
struct Validated : ::testing::Test {
  SkillDir dir;
  std::string check(const std::string& json, const std::string& name = "webapp-demo") {
    auto a = WebAdapter::read(json);
    // The prefix keeps a read failure apart from a validation text, so a row with broken JSON
    // cannot match an expected "adapter.json: ..." by accident.
    if (!a.ok()) return "unreadable: " + a.error().message;
    auto s = a.value().validate(dir.skill.dir, name);
    return s.ok() ? "ok" : s.error().message;
  }
};

// Each row expects one exact text, which also fixes the order of the checks: "{}" lacks both
// format and slug, and the format is what gets reported. The files written first let the rows get
// past the existence check, or fail at a chosen later one.
TEST_F(Validated, TextsInOrder) {
  dir.write("adapters/self.js", "x");
  // The limit is 64 KB, or 65536 bytes: big.js is one byte over and max.js fits exactly.
  dir.write("adapters/big.js", std::string(65537, 'x'));
  dir.write("adapters/max.js", std::string(65536, 'x'));
  dir.write("server/endpoints/connect.js", "x");
  // A folder inside the skill resolves but is no regular file, so it is reported as "not found",
  // while a missing path is reported as escaping.
  std::filesystem::create_directories(dir.skill.dir / "adapters/folder");
  // Holds the fields without the outer braces, so that a row can add its own part before closing
  // the object.
  const std::string P = R"("format":1,"platform":{"slug":"demo","home":"https://demo.test"})";
  struct Case { std::string json; std::string want; std::string name = "webapp-demo"; };
  // An empty adapter is accepted for identity.self but refused for an interface. URL hosts are
  // compared whole and with their port, so demo.test.evil and demo.test:8443 both fail. The
  // "Socket" row names a missing connect script and still fails at login.start, because transport
  // is compared case-sensitively and connect goes unchecked. An empty login kind switches off the
  // start and submit checks.
  for (const auto& c : std::vector<Case>{
           {"{}", "adapter.json: unsupported format 0"},
           {R"({"format":2})", "adapter.json: unsupported format 2"},
           {R"({"format":1,"platform":{"slug":"  "}})", "adapter.json: platform.slug is required"},
           {R"({"format":1,"platform":{"slug":" Demo "}})", "ok", "WEBAPP-demo"},
           {R"({"format":1,"platform":{"slug":" demo "}})",
            "adapter.json: platform.slug ' demo ' does not match skill name 'webapp-other' (expected 'webapp-demo')",
            "webapp-other"},
           {"{" + P + R"(,"identity":{"self":{"adapter":""}}})", "ok"},
           {"{" + P + R"(,"identity":{"self":{"adapter":" "}}})",
            "adapter.json: identity.self adapter ' ' escapes the skill dir"},
           {"{" + P + R"(,"identity":{"session":{"adapter":"adapters/none.js"}}})",
            "adapter.json: identity.session adapter 'adapters/none.js' escapes the skill dir"},
           {"{" + P + R"(,"monitors":{"inbox":{"adapter":"adapters/folder"}}})",
            "adapter.json: monitors.inbox adapter 'adapters/folder' not found"},
           {"{" + P + R"(,"observer":{"adapter":"adapters/big.js"}})",
            "adapter.json: observer adapter 'adapters/big.js' exceeds 64 KB"},
           {"{" + P + R"(,"observer":{"adapter":"adapters/max.js"}})", "ok"},
           {"{" + P + R"(,"interfaces":{"b":{"adapter":""},"a":{"adapter":"adapters/self.js"}}})",
            "adapter.json: interface 'b' adapter '' escapes the skill dir"},
           {"{" + P + R"(,"interfaces":{"x":{"api":{"url_template":"https://demo.test/send?to={to}"}}}})", "ok"},
           {"{" + P + R"(,"interfaces":{"x":{"api":{"url_template":"https://demo.test"}}}})", "ok"},
           {"{" + P + R"(,"interfaces":{"x":{"api":{"url_template":"https://demo.test.evil/x"}}}})",
            "adapter.json: interface 'x' api.url_template host not in platform.home/api_hosts"},
           {"{" + P + R"(,"interfaces":{"x":{"api":{"url_template":"https://demo.test:8443/x"}}}})",
            "adapter.json: interface 'x' api.url_template host not in platform.home/api_hosts"},
           {R"({"format":1,"platform":{"slug":"demo"},"interfaces":{"x":{"api":{"url_template":"https://a/"}}}})",
            "adapter.json: interface 'x' api.url_template host not in platform.home/api_hosts"},
           {"{" + P + R"(,"network":{"transport":"socket"}})", "ok"},
           {"{" + P + R"(,"network":{"transport":"socket","connect":" live "}})",
            "adapter.json: network.connect endpoint 'server/endpoints/live.js' escapes the skill dir"},
           {"{" + P + R"(,"network":{"transport":"Socket","connect":"live","login":{"kind":"otp"}}})",
            "adapter.json: network.login.start endpoint 'server/endpoints/login_start.js' escapes the skill dir"},
           {"{" + P + R"(,"network":{"login":{"kind":"","start":"nope","submit":"nope"}}})", "ok"},
       }) {
    EXPECT_EQ(check(c.json, c.name), c.want) << c.json;
  }
}

TEST(AdapterPaths, ResolveStaysInsideTheFolder) {
  SkillDir dir;
  dir.write("adapters/a.js", "ok");
  // The file really exists outside the folder, so the refusal of the link to it cannot come from a
  // missing target.
  dir.write("../outside.js", "secret");
  std::filesystem::create_symlink(dir.skill.dir / "../outside.js", dir.skill.dir / "adapters/link.js");
  std::filesystem::create_directories(dir.skill.dir.parent_path() / "webapp-demo2");
  dir.write("../webapp-demo2/x.js", "sibling");
  struct Case { const char* rel; bool found; };
  // Surrounding spaces are trimmed before the lookup. The path "adapters/../adapters/a.js" would
  // end at an existing file inside the folder and is refused all the same. The link has a harmless
  // name, so refusing it takes a look at where it leads.
  for (auto c : std::vector<Case>{{"adapters/a.js", true},
                                  {"  adapters/a.js ", true},
                                  {"adapters/../adapters/a.js", false},
                                  {"adapters/a..js", false},
                                  {"/etc/passwd", false},
                                  {"adapters/link.js", false},
                                  {"../webapp-demo2/x.js", false},
                                  {"adapters/none.js", false}}) {
    EXPECT_EQ(skills::adapter::resolve_script(dir.skill.dir, c.rel).has_value(), c.found) << c.rel;
  }
  EXPECT_EQ(skills::adapter::read_script(dir.skill.dir, "adapters/a.js").value_or(""), "ok");
  // These two bytes are not valid UTF-8; the file exists inside the folder, yet read_script
  // returns nothing.
  dir.write("adapters/bad.js", "\xff\xfe");
  EXPECT_FALSE(skills::adapter::read_script(dir.skill.dir, "adapters/bad.js"));
}

// An absent file and an unreadable one (here with format given twice) both give an empty result,
// so a caller of load() cannot tell them apart. The answers change after each write, so load() has
// to read the file anew.
TEST(AdapterLoad, MalformedLooksMissing) {
  SkillDir dir;
  EXPECT_FALSE(WebAdapter::load(dir.skill.dir));
  dir.write("adapter.json", R"({"format":1,"format":1})");
  EXPECT_FALSE(WebAdapter::load(dir.skill.dir));
  dir.write("adapter.json", R"({"format":1,"platform":{"slug":"demo"}})");
  EXPECT_TRUE(WebAdapter::load(dir.skill.dir));
}

}  // namespace
