// Store item records, request bodies, the version comparison and the tool-server version line.
#include <gtest/gtest.h>

#include "addonstore/client.hpp"
#include "addonstore/endpoints.hpp"
#include "addonstore/items.hpp"

namespace {

using addonstore::Json;
using addonstore::StoreSkillItem;

// The result follows iteration order, so comparing it with a literal vector pins the order in
// which keys are written as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(StoreItems, NameOnlyItemWritesAllEighteenKeys) {
  auto item = StoreSkillItem::from_json(Json::parse(R"({"name":"weather"})"));
  ASSERT_TRUE(item.ok());
  Json j = item->to_json();
  EXPECT_EQ(keys(j), (std::vector<std::string>{"name", "type", "description", "version", "author", "isOfficial",
                                               "downloads", "sizeBytes", "updatedAt", "rating", "comments_count",
                                               "category", "icon", "displayName", "title_i18n", "description_i18n",
                                               "homepage", "components"}));
  EXPECT_EQ(j["rating"], Json::parse(R"({"average":0.0,"count":0})"));
  // JSON equality treats 0 and 0.0 as equal, so this type check is what catches an average written
  // as an integer.
  EXPECT_TRUE(j["rating"]["average"].is_number_float());
  EXPECT_TRUE(j["title_i18n"].is_null());
  EXPECT_EQ(j["isOfficial"], false);
}

TEST(StoreItems, ListLeavesOutElementsThatDoNotRead) {
  Json list = Json::parse(R"([
    {"name":"a"},
    {"name":"b","rating":null},
    {"name":"c","icon":null},
    {"name":"d","downloads":12.5},
    {"name":"e","downloads":-1},
    {"description":"no name"},
    "text", 7,
    {"name":"f","IsOfficial":true,"is_official":true,"title_i18n":{"fa":"x"}},
    {"name":"g","rating":{"average":4}},
    {"name":"h","rating":{"count":3}},
    ["i"],
    [],
    ["j","skill","d","1.0","me",true,1,2,"t",[4.5,2],0,"c","i","J",null,null,"h",null,"extra"]
  ])");
  auto items = addonstore::read_item_list(list);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  // A null rating or icon, a fractional or negative count, a missing name and a bare scalar each
  // drop the element without failing the list. Arrays read by position: ["i"] supplies just the
  // name, [] lacks one, and the last array has nineteen values where an item has eighteen.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "f", "g", "h", "i"}));
  // The near-miss spellings in this element count as unknown keys: they neither set the flag nor
  // reject the item, and they are not written back.
  EXPECT_FALSE(items[1].is_official);
  Json f = items[1].to_json();
  EXPECT_FALSE(f.contains("IsOfficial"));
  EXPECT_EQ(f["title_i18n"], Json::parse(R"({"fa":"x"})"));
  // Half a rating object is enough; the missing average or count becomes zero.
  EXPECT_DOUBLE_EQ(items[2].rating.average, 4.0);
  EXPECT_EQ(items[2].rating.count, 0u);
  EXPECT_EQ(items[3].rating.count, 3u);
  EXPECT_EQ(items[4].to_json()["rating"]["count"], 0);

  // Eighteen values in the same order as the written keys. The tenth, [4.5,2], is itself a
  // positional rating, and the nulls fall on the two i18n fields and components, which accept
  // null.
  Json full = Json::parse(R"(["j","skill","d","1.0","me",true,1,2,"t",[4.5,2],0,"c","i","J",null,null,"h",null])");
  auto j = StoreSkillItem::from_json(full);
  ASSERT_TRUE(j.ok()) << j.error().message;
  EXPECT_TRUE(j->is_official);
  EXPECT_DOUBLE_EQ(j->rating.average, 4.5);
  EXPECT_EQ(j->homepage, "h");
}

TEST(StoreItems, RequestBodies) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Stars must be a whole number from 0 to 255. No narrower rating scale is applied here, and an
  // unknown key such as x is ignored.
  for (const Case& c : {Case{R"({"stars":0})", true}, Case{R"({"stars":5,"x":1})", true},
                        Case{R"({"stars":255})", true}, Case{R"({"stars":256})", false},
                        Case{R"({"stars":4.5})", false}, Case{R"({"stars":"5"})", false}, Case{"{}", false}}) {
    EXPECT_EQ(addonstore::StoreRateRequest::from_json(Json::parse(c.body)).ok(), c.ok) << c.body;
  }
  EXPECT_EQ(addonstore::StoreRateRequest::from_json(Json::parse(R"({"stars":5,"x":1})"))->stars, 5);
  auto report = addonstore::StoreReportRequest::from_json(Json::object());
  ASSERT_TRUE(report.ok());
  // A report may omit its reason, which becomes empty, whereas a comment must carry text, even if
  // that text is empty.
  EXPECT_EQ(report->reason, "");
  EXPECT_FALSE(addonstore::StoreCommentRequest::from_json(Json::object()).ok());
  EXPECT_TRUE(addonstore::StoreCommentRequest::from_json(Json::parse(R"({"text":""})")).ok());
}

TEST(StoreVersions, VersionGtTable) {
  struct Case {
    const char* a;
    const char* b;
    bool gt;
  };
  // Twenty nines do not fit in 64 bits. The string must outlive the table, which keeps a pointer
  // into it.
  const std::string nines(20, '9');
  // Parts compare as numbers, so 1.10 beats 1.9. When the shared parts tie, the longer version
  // wins: 1.0.0 beats 1.0, and "1." beats "1". Unreadable or overflowing parts rank no higher than
  // zero, and nothing is greater than an empty right-hand side.
  const Case cases[] = {
      {"1.10", "1.9", true},     {"1.9", "1.10", false},  {"1.0.0", "1.0", true},    {"1.0", "1.0.0", false},
      {"1.2", "1.2", false},     {"2.0-beta", "2.0", false}, {"2.1", "", false},     {"", "0", false},
      {" 2 . 1 ", "2.0", true},  {"1..2", "1.0.1", true},  {"+3", "2", true},       {"-3", "0", false},
      {nines.c_str(), "1", false}, {"1.10.0", "1.2.0", true}, {"1.2", "1.2.0", false}, {"1.2.0.1", "1.2.0", true},
      {"007", "7", false},       {"v2", "0", false},      {"1.", "1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(addonstore::version_gt(c.a, c.b), c.gt) << c.a << " over " << c.b;
}

TEST(StoreVersions, McpVersionLine) {
  struct Case {
    const char* text;
    const char* version;
  };
  // The first line whose key is exactly version wins, in whatever section it sits. Indentation,
  // CRLF and either quote style are tolerated; version 9 without an equals sign is skipped, and no
  // match gives an empty string.
  const Case cases[] = {
      {"name = \"x\"\nversion = \"0.3.1\"\n", "0.3.1"},
      {"version='2'\n", "2"},
      {"versions = 1\nversion = 3\n", "3"},
      {"version_x = 1\n", ""},
      {"command = \"x\"\n", ""},
      {"[server]\r\n  version = 4\r\nversion = 5\n", "4"},
      {"version 9\nversion = 6", "6"},
  };
  for (const auto& c : cases) EXPECT_EQ(addonstore::mcp_version_line(c.text), c.version) << c.text;
}

}  // namespace
