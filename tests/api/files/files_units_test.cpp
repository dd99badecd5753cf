// The pure parts of the file API: decoding file content, the fuzzy score, names, Base64,
// path pieces, free paste names, and which trail events an input entry shows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "api/files/files.hpp"
#include "api/input_rules/input_rules.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "input_rules/entries.hpp"
#include "input_rules/trail.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using api::files::fs_decode_text;

// Builds a string from numbers, so that zero bytes are kept and values above 0x7F need no cast at
// the call.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// 100 bytes of ASCII with zero bytes at the first `zeros` odd offsets.
std::string with_odd_zeros(int zeros) {
  // At most 50 zeros fit, since the last odd offset is 1 + 2 * 49 = 99.
  std::string s(100, 'a');
  for (int i = 0; i < zeros; ++i) s[1 + 2 * i] = '\0';
  return s;
}

// Checks the decoder directly, without a server: the byte order mark decides first, then the
// pattern of zero bytes, then whether the bytes are valid UTF-8.
TEST(FsDecodeText, MarksZeroBytesAndFallbacks) {
  struct Case {
    std::string in;
    std::string text;
    std::string encoding;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The pair 3D D8 00 DE is 0xD83D 0xDE00, which joins to U+1F600. A lone 0xD800 becomes U+FFFD
  // and decoding goes on with the A after it. In UTF-32 the value 0x110000 lies just past the last
  // code point and is replaced as well. A mark with nothing after it gives empty text but still
  // names its encoding.
  const Case cases[] = {
      {"", "", "utf-8"},
      {"plain", "plain", "utf-8"},
      {bytes({0xEF, 0xBB, 0xBF}), "", "utf-8-bom"},
      {bytes({0xEF, 0xBB, 0xBF, 'h', 'i'}), "hi", "utf-8-bom"},
      {bytes({0xFF, 0xFE}), "", "utf-16le"},
      {bytes({0xFF, 0xFE, 0, 0}), "", "utf-32le"},
      {bytes({0xFF, 0xFE, 0x41, 0}), "A", "utf-16le"},
      {bytes({0xFE, 0xFF, 0, 0x41}), "A", "utf-16be"},
      {bytes({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), "A", "utf-32le"},
      {bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), "A", "utf-32be"},
      {bytes({0xFF, 0xFE, 0, 0, 0, 0xD8, 0, 0}), fffd, "utf-32le"},
      {bytes({0xFF, 0xFE, 0, 0, 0, 0, 0x11, 0}), fffd, "utf-32le"},
      {bytes({0xFF, 0xFE, 0x00, 0xD8, 0x41, 0}), fffd + "A", "utf-16le"},
      {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80", "utf-16le"},
      {bytes({0x41, 0, 0x42, 0}), "AB", "utf-16le"},
      {bytes({0, 0x41, 0, 0x42}), "AB", "utf-16be"},
      {bytes({0x41, 0, 0x42}), std::string("A\0B", 3), "utf-8"},
      {with_odd_zeros(1), with_odd_zeros(1), "utf-8"},
      {with_odd_zeros(10), with_odd_zeros(10), "utf-8"},
      {bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), "", "binary"},
  };
  for (const auto& c : cases) {
    auto d = fs_decode_text(c.in);
    EXPECT_EQ(d.encoding, c.encoding) << testing::PrintToString(c.in);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.in);
    EXPECT_EQ(d.binary, c.encoding == "binary");
  }
  // Eleven zeros at odd offsets of 100 bytes pass the tenth: read as UTF-16 little-endian.
  auto eleven = fs_decode_text(with_odd_zeros(11));
  EXPECT_EQ(eleven.encoding, "utf-16le");
  // The first eleven pairs are an a followed by a zero byte, so each reads as a plain a.
  EXPECT_EQ(eleven.text.substr(0, 11), std::string(11, 'a'));
  // 100 bytes make 50 units. The other 39 are 0x6161, which takes three bytes each in UTF-8, so
  // characters are counted and not bytes.
  EXPECT_EQ(core::text::char_count(eleven.text), 50u);
}

// Holds the scorer to fixed figures, because the file finder returns these numbers to its callers
// and sorts by them.
TEST(FuzzyScore, MatchesTheWorkedFigures) {
  struct Case {
    const char* query;
    const char* candidate;
    double score;  // rounded to three decimals
  };
  // Capitals in the query change nothing, but capitals in the candidate lower the score: 7.652
  // against 8.174. Scattered letters score below adjacent ones, 3.304 against 4.9. A missing
  // character or an empty query gives 0.
  const Case cases[] = {
      {"main", "src/main.rs", 4.741}, {"readme", "README.md", 7.652}, {"readme", "readme.md", 8.174},
      {"abc", "abc", 4.9},            {"abc", "xaxbxc", 3.304},       {"/", "/", 1.9},
      {"x", "src/main.rs", 0.0},      {"abcd", "abc", 0.0},           {"", "abc", 0.0},
      {"MAIN", "src/main.rs", 4.741},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(std::round(api::files::fuzzy_score(c.query, c.candidate) * 1000) / 1000, c.score)
        << c.query << " / " << c.candidate;
  // A long candidate holding every character falls under the threshold through its length.
  EXPECT_LT(api::files::fuzzy_score("ab", "a" + std::string(200, 'x') + "b"), 0.5);
  // Length lowers the score but does not bring it to 0, which would look the same as no match.
  EXPECT_GE(api::files::fuzzy_score("ab", "a" + std::string(2000, 'x') + "b"), 0.01);
}

TEST(FsNames, RuleAndBase64) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(api::files::fs_valid_name(bad)) << bad;
  // The explicit length keeps the zero byte in the name; a plain literal would end after the a.
  EXPECT_FALSE(api::files::fs_valid_name(std::string("a\0b", 3)));
  // Three dots and a control character are valid: the rule refuses the empty name, the two dot
  // names, both slashes and the zero byte.
  for (const char* good : {"new.txt", ".env", "a b", "a:b*c", "...", "\x01"}) EXPECT_TRUE(api::files::fs_valid_name(good));

  EXPECT_EQ(*api::files::decode_base64("YQ=="), "a");
  EXPECT_EQ(*api::files::decode_base64("YWI="), "ab");
  EXPECT_EQ(*api::files::decode_base64("YWJj"), "abc");
  // The decoder is strict, and its messages are pinned because the save route passes them on.
  // Offsets count from 0, so the space in "Y Q=" is symbol 32 at offset 1.
  EXPECT_EQ(api::files::decode_base64("YQ").error().message, "Invalid padding");
  EXPECT_EQ(api::files::decode_base64("Y").error().message, "Invalid input length: 1");
  EXPECT_EQ(api::files::decode_base64("Y Q=").error().message, "Invalid symbol 32, offset 1.");
  EXPECT_EQ(api::files::decode_base64("Y=Q=").error().message, "Invalid symbol 61, offset 1.");
  // Two symbols carry 12 bits for one byte, so the last 4 bits must be zero. Q is 16, binary
  // 010000, and fits; R is 17 and leaves a stray bit.
  EXPECT_EQ(api::files::decode_base64("YR==").error().message, "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(api::files::decode_base64("YQ===").error().message, "Invalid padding");
}

TEST(FsPaths, PiecesCompareByComponent) {
  using api::files::parent_of;
  // An empty parent and no parent are different results: a bare name lies in the empty path, while
  // the root and the empty path have nothing above them.
  EXPECT_EQ(parent_of("notes.txt"), std::string());
  EXPECT_EQ(parent_of("/"), std::nullopt);
  EXPECT_EQ(parent_of(""), std::nullopt);
  EXPECT_EQ(parent_of("/a"), std::string("/"));
  EXPECT_EQ(parent_of("/a/b/"), std::string("/a"));
  EXPECT_EQ(parent_of("a//b"), std::string("a"));
  EXPECT_EQ(api::files::final_name("/"), std::nullopt);
  EXPECT_EQ(api::files::final_name("a/.."), std::nullopt);
  EXPECT_EQ(api::files::final_name("/a/b/"), std::string("b"));
  EXPECT_EQ(api::files::components("a//b/"), api::files::components("a/b"));
  EXPECT_EQ(api::files::components("/a/./b"), api::files::components("/a/b"));
  // Doubled slashes, a final slash and a single dot do not count in a comparison, but the leading
  // slash does.
  EXPECT_NE(api::files::components("/a"), api::files::components("a"));
  EXPECT_EQ(api::files::join_name("/tmp/", "x"), "/tmp/x");
  EXPECT_EQ(api::files::join_name("", "x"), "x");
}

// The function proposes a name and creates nothing, so each step has to create the file before the
// next number can show.
TEST(FsUniqueDest, NumbersBeforeTheExtension) {
  auto tmp = *core::TempDir::create("fs-dest");
  const std::string d = tmp.path().string();
  auto touch = [&](const std::string& name) { testing_support::write_file(tmp.path() / name, "x"); };
  struct Case {
    const char* name;
    const char* first;
  };
  // The number goes before the last dot unless that dot starts the name. In "notes." the extension
  // is empty, so the number still lands before the dot.
  const Case cases[] = {{"report.txt", "report (1).txt"}, {"archive.tar.gz", "archive.tar (1).gz"},
                        {".env", ".env (1)"},             {"Makefile", "Makefile (1)"},
                        {"notes.", "notes (1)."}};
  for (const auto& c : cases) {
    EXPECT_EQ(api::files::fs_unique_dest(d, c.name), d + "/" + c.name);
    touch(c.name);
    EXPECT_EQ(api::files::fs_unique_dest(d, c.name), d + "/" + c.first);
  }
  touch("report (1).txt");
  EXPECT_EQ(api::files::fs_unique_dest(d, "report.txt"), d + "/report (2).txt");
  // A dangling link counts as free; with every numbered name and the process-id name taken,
  // there is no free name at all.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "gone.txt");
  // The existence check follows the link and finds nothing. Callers must therefore create the file
  // in a way that fails on an existing name.
  EXPECT_EQ(api::files::fs_unique_dest(d, "gone.txt"), d + "/gone.txt");
  for (int i = 1; i <= 999; ++i) touch("full (" + std::to_string(i) + ")");
  touch("full");
  // After 1 to 999 the process id is tried once. The function runs inside this test, so getpid
  // gives the same number here.
  EXPECT_EQ(api::files::fs_unique_dest(d, "full"), d + "/full (" + std::to_string(::getpid()) + ")");
  touch("full (" + std::to_string(::getpid()) + ")");
  // Callers have to handle this empty result; there is no further fallback.
  EXPECT_EQ(api::files::fs_unique_dest(d, "full"), std::nullopt);
}

// The name is stored as the event's text, which is what the table below prints to show which
// events came through.
input_rules::TrailEntry event(std::string name, std::string peer, std::string sender, std::string kind) {
  input_rules::TrailEntry e;
  e.channel_id = "tg";
  e.text = std::move(name);
  e.peer = std::move(peer);
  e.sender_uid = std::move(sender);
  e.peer_kind = std::move(kind);
  return e;
}

// Which events of a recorded trail each form of entry id shows.
TEST(InputEntryTrail, VisibilityTable) {
  input_rules::DecisionTrail trail;
  trail.push(event("group", "g1", "u5", "group"));
  trail.push(event("other-group", "g2", "u5", "group"));
  trail.push(event("direct", "c7", "c7", "user"));
  trail.push(event("anonymous", "c7", "", "user"));
  trail.push(event("boss", "m1", "m1", "user"));
  trail.push(event("boss-sent", "c7", "m1", "user"));
  // Has the same peer and sender as the direct event but another channel, so it reveals whether an
  // entry is held to its own channel.
  auto elsewhere = event("elsewhere", "c7", "c7", "user");
  elsewhere.channel_id = "mail";
  trail.push(elsewhere);

  // Splits the id at the first slash; without one the whole id is the channel. The limit of 200 is
  // far above the seven events, so nothing is cut off.
  auto shown = [&](const std::string& id, const std::string& manager) {
    std::string channel = id.substr(0, id.find('/'));
    auto refinement = input_rules::entry_refinement(id);
    bool manager_chat = id.ends_with("/manager.chat");
    std::string out;
    for (const auto& e : trail.recent(channel, 200))
      if (api::input_rules::trail_event_visible(manager_chat, refinement, manager, e)) out += e.text + " ";
    return out;
  };
  struct Case {
    const char* id;
    const char* manager;
    const char* shown;  // newest first
  };
  // Plain entries leave out groups, and events sent by the manager once one is set. For chat:c7,
  // boss-sent is hidden even without a manager: its peer is c7 but its sender is m1, while the
  // event with no sender is shown. An empty group id acts like the plain entry. With no manager
  // the manager chat stays empty, although the anonymous event's blank sender would equal the
  // blank manager. An empty channel takes events from all channels.
  const Case cases[] = {
      {"tg", "", "boss-sent boss anonymous direct "},
      {"tg", "m1", "anonymous direct "},
      {"tg/group:g1", "m1", "group "},
      {"tg/group:", "m1", "anonymous direct "},
      {"tg/chat:c7", "m1", "anonymous direct "},
      {"tg/chat:c7", "", "anonymous direct "},
      {"tg/manager.chat", "m1", "boss-sent boss "},
      {"tg/manager.chat", "", ""},
      {"nothing", "", ""},
      {"/chat:c7", "", "elsewhere anonymous direct "},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.id, c.manager), c.shown) << c.id << " manager " << c.manager;
}

}  // namespace
