/*
 * Checks the file helpers for JSON stores (ids, time stamps, atomic writes, loading and saving
 * maps of records) and the network address helpers. The map tests pass a small record type through
 * load and save on real files. Loading reports no error: what it cannot read gives an empty map,
 * and the following save moves the unreadable file aside before writing the new one.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>

#include "stores/json_files.hpp"
#include "stores/netif.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using stores::Json;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The smallest record the map helpers can work with: a static from_json and a to_json. The name is
// required, so a record without it can be made to fail, while a missing n stays 0.
struct Rec {
  std::string name;
  uint64_t n = 0;
  static core::Result<Rec> from_json(const Json& v) {
    Rec r;
    core::json::RecordReader rd("Rec");
    rd.field("name", r.name, core::json::Need::Required).field("n", r.n);
    TV_CHECK(rd.read(v));
    return r;
  }
  Json to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["n"] = n;
    return j;
  }
};

class JsonFiles : public testing_support::DataDirTest {};

}  // namespace

TEST(Ids, TwelveLowerHexAndDistinct) {
  std::set<std::string> seen;
  // The set drops repeats, so its final size is 1000 only if no two ids were equal.
  for (int i = 0; i < 1000; ++i) {
    std::string id = stores::new_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Stamps, FractionDigitsFollowPrecision) {
  // Stamps are nanoseconds since the Unix epoch. The fraction takes the shortest of 0, 3, 6 or 9
  // digits that loses nothing: 120000000 ns prints as .120 and a single nanosecond as .000000001.
  const int64_t s = 1700000000LL * 1000000000LL;  // 2023-11-14T22:13:20
  EXPECT_EQ(stores::format_iso(s), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(stores::format_iso(s + 120000000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(stores::format_iso(s + 123456000), "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(stores::format_iso(s + 1), "2023-11-14T22:13:20.000000001+00:00");
  EXPECT_TRUE(std::regex_match(stores::now_iso(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
  // Plain string order is time order, also across fraction lengths.
  EXPECT_LT(stores::format_iso(s), stores::format_iso(s + 1));
  EXPECT_LT(stores::format_iso(s + 999999999), stores::format_iso(s + 1000000000));
}

TEST(TempSibling, OnlyTheLastExtensionIsReplaced) {
  // The temporary file sits in the same folder as its target, which lets a rename replace the
  // target in one step.
  EXPECT_EQ(stores::temp_sibling("a/providers.json"), "a/providers.tmp");
  EXPECT_EQ(stores::temp_sibling("x.notes.json"), "x.notes.tmp");
  EXPECT_EQ(stores::temp_sibling("secrets"), "secrets.tmp");
}

TEST_F(JsonFiles, AtomicWriteCreatesFoldersAndLeavesNoTemp) {
  fs::path p = dir() / "a" / "b" / "c.json";
  stores::atomic_write_text(p, "{}");
  EXPECT_EQ(read_file(p), "{}");
  EXPECT_FALSE(fs::exists(dir() / "a" / "b" / "c.tmp"));
}

TEST_F(JsonFiles, WriteIntoUnwritablePlaceLeavesTargetAlone) {
  write_file(dir() / "blocker", "x");  // a file where a folder would have to be
  // The parent path is a file, so the write cannot succeed. It must fail without throwing and
  // leave the blocker as it was.
  stores::atomic_write_text(dir() / "blocker" / "c.json", "{}");
  EXPECT_EQ(read_file(dir() / "blocker"), "x");
}

TEST_F(JsonFiles, OwnerOnlyWriteIsNeverWider) {
  fs::path p = dir() / "secrets.json";
  // Stages a leftover temporary file that others can read. A creation mode applies only to new
  // files, so simply reopening this one would keep 0644 and carry it over to the secrets file.
  write_file(stores::temp_sibling(p), "old");
  ::chmod(stores::temp_sibling(p).c_str(), 0644);
  stores::atomic_write_text(p, "{\"k\":1}", stores::WriteMode::OwnerOnly);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JsonFiles, LoadFallsBackToEmpty) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Loading is all or nothing. In "bad record" the entry "a" is fine, but "b" lacks its name, and
  // the whole map comes back empty.
  const Case cases[] = {
      {"empty file", ""},
      {"array", "[]"},
      {"bad record", R"({"a":{"name":"x"},"b":{"n":1}})"},
      {"trailing text", R"({"a":{"name":"x"}} {})"},
      {"not utf-8", "{\"a\":{\"name\":\"\xff\"}}"},
  };
  for (const auto& c : cases) {
    fs::path p = dir() / "map.json";
    write_file(p, c.text);
    EXPECT_TRUE(stores::load_json_map<Rec>(p).empty()) << c.name;
  }
  EXPECT_TRUE(stores::load_json_map<Rec>(dir() / "missing.json").empty());

  fs::path p = dir() / "good.json";
  // A repeated key is accepted here and the last one wins, so "a" ends as "z" with 2.
  write_file(p, R"({"a":{"name":"x","n":1},"b":{"name":"y"},"a":{"name":"z","n":2}})");
  auto m = stores::load_json_map<Rec>(p);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"].name, "z");
  EXPECT_EQ(m["a"].n, 2u);
  EXPECT_EQ(m["b"].n, 0u);
}

TEST_F(JsonFiles, SaveAndReloadMap) {
  fs::path p = dir() / "map.json";
  // The type is spelled out because it cannot be deduced from an empty brace list.
  stores::save_json_map<Rec>(p, {});
  EXPECT_EQ(read_file(p), "{}");
  std::map<std::string, Rec> m{{"k1", {"سلام", 7}}};
  stores::save_json_map(p, m);
  // Fixes the exact layout: two-space indent, non-ASCII text written as it is rather than escaped,
  // and no newline at the end.
  EXPECT_EQ(read_file(p), "{\n  \"k1\": {\n    \"name\": \"سلام\",\n    \"n\": 7\n  }\n}");
  EXPECT_EQ(stores::load_json_map<Rec>(p).at("k1").name, "سلام");
}

TEST_F(JsonFiles, UnreadableFileSurvivesAsCorruptSibling) {
  fs::path p = dir() / "config" / "providers.json";
  write_file(p, "{ this is not json");
  auto m = stores::load_json_map<Rec>(p);
  EXPECT_TRUE(m.empty());
  m["new"] = {"fresh", 1};
  // The capture covers only the save, so the warning must come from there and not from the load
  // before it.
  testing::internal::CaptureStderr();
  stores::save_json_map(p, m);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tolvane: warning: "), std::string::npos) << err;
  // One newline means the warning is a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  std::vector<fs::path> aside;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (auto& e : fs::directory_iterator(p.parent_path()))
    if (e.path().filename().string().rfind("providers.json.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "{ this is not json");
  EXPECT_EQ(stores::load_json_map<Rec>(p).at("new").name, "fresh");

  // Later saves go straight over the (now good) file: no second copy.
  stores::save_json_map(p, m);
  int copies = 0;
  for (auto& e : fs::directory_iterator(p.parent_path()))
    copies += e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(copies, 1);
}

TEST(Netif, WildcardHosts) {
  // The comparison is on the text after trimming, not on the address it stands for: "::" counts,
  // but "::0", the same address written differently, does not.
  for (const char* yes : {"", "   ", "[]", "[::]", "::", " 0.0.0.0 ", "0.0.0.0"})
    EXPECT_TRUE(netif::is_wildcard(yes)) << yes;
  for (const char* no : {"::0", "0", "*", "localhost", "127.0.0.1", "0.0.0.0:8090"})
    EXPECT_FALSE(netif::is_wildcard(no)) << no;
}

TEST(Netif, OrderingAndUrls) {
  netif::IpAddr lo4 = netif::IpAddr::v4(127, 0, 0, 1), lan = netif::IpAddr::v4(192, 168, 1, 5), lo6, ll;
  ASSERT_TRUE(netif::IpAddr::parse("::1", lo6));
  ASSERT_TRUE(netif::IpAddr::parse("fe80::1", ll));
  // Five addresses go in and four come out, as the repeated one is dropped. Loopback goes last,
  // and within each group IPv4 comes before IPv6.
  auto ordered = netif::order_addresses({lo4, lan, lan, lo6, ll});
  ASSERT_EQ(ordered.size(), 4u);
  EXPECT_EQ(ordered[0], lan);
  EXPECT_EQ(ordered[1], ll);
  EXPECT_EQ(ordered[2], lo4);
  EXPECT_EQ(ordered[3], lo6);
  // Loopback addresses get no URL, so a list of nothing else gives an empty result. IPv6 hosts are
  // put in brackets to keep their colons apart from the port.
  EXPECT_TRUE(netif::http_urls_for({lo4, lo6}, 8090).empty());
  EXPECT_EQ(netif::http_urls_for(ordered, 8090),
            (std::vector<std::string>{"http://192.168.1.5:8090", "http://[fe80::1]:8090"}));
  // The real listing always ends with the loopback addresses.
  auto real = netif::interface_ips();
  bool seen_loop = false;
  for (auto& ip : real) {
    if (ip.is_loopback()) seen_loop = true;
    else EXPECT_FALSE(seen_loop) << "non-loopback after loopback";
  }
}
