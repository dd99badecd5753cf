// The session read endpoint answers the messages from the store's cached file texts; they
// must give exactly the compact serialisation of the records, whatever the texts hold.
#include <gtest/gtest.h>

#include "sessions_fixture.hpp"

using namespace sessions_test;

TEST_F(SessionStoreTest, CompactMessagesAreTheCompactSerialisationOfTheRecords) {
  SessionStore store = open();
  const std::string sid = store.create_session("t", "", "").id;
  std::string out = "x";
  store.append_messages_compact(sid, out);
  EXPECT_EQ(out, "x[]");
  store.append_messages_compact("unknown", out);
  EXPECT_EQ(out, "x[][]");

  // Texts with quotes after backslashes, spaces and line breaks inside strings, keys with
  // spaces, empty containers, numbers of every kind and text that is not UTF-8.
  const char* texts[] = {"plain", "a \"b\" c", "ends with \\", "\\\\\"", "  spaced  \n  lines ", "{ \"k\": [1, 2] }",
                         "bad \xff byte", "", "tab\tand\x01"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::vector<Json> parts{Json{{"type", "text"}, {"text", texts[i]}},
                            Json{{"key with space", Json::object()}, {"list", Json::array()}, {"n", -3},
                                 {"f", 2.5}, {"big", 18446744073709551615ull}, {"none", nullptr}, {"yes", true}}};
    auto m = store.add_message(sid, i % 2 ? "assistant" : "user", texts[i], std::move(parts));
    if (i == 3) store.update_message(sid, m.id, {{"completed_at", Json("2026-01-01T00:00:00+00:00")}, {"cost", 0.1}});
  }
  Json want = Json::array();
  for (const auto& m : store.get_messages(sid)) want.push_back(m.to_json());
  std::string got;
  store.append_messages_compact(sid, got);
  EXPECT_EQ(got, core::json::dump_compact(want));
}
