// Search over stored sessions: what is searched (user and assistant text, first 2000
// characters), the filters, the limits, the answer's form and its fixed sentences.
#include <gtest/gtest.h>

#include "conversation/search.hpp"
#include "core/tempfile.hpp"

#include <regex>

namespace {

using stores::sessions::SessionStore;

// The store lives in its own temporary folder. `dir` must stay declared before `store`: the
// store's path is built from it, and members are destroyed in reverse order, so the store goes
// before its folder is removed.
struct SearchTest : ::testing::Test {
  core::TempDir dir = core::TempDir::create("convsearch").value();
  SessionStore store{dir.path() / "sessions", [](std::string_view) { return stores::sessions::ModelPrices{}; }};

  // Stores the messages in the order given and returns the new session's id, which a test can pass
  // to search() as `sid`.
  std::string session(const std::string& title, const std::string& workspace,
                      const std::vector<std::pair<std::string, std::string>>& msgs) {
    auto id = store.create_session(title, workspace, "").id;
    for (const auto& [role, text] : msgs) store.add_message(id, role, text, {});
    return id;
  }
  std::string search(const std::string& q, size_t limit = 5, std::optional<std::string> sid = std::nullopt,
                     std::optional<std::string> ws = std::nullopt) {
    return conversation::search(store, q, limit, sid, ws);
  }
  // Counts user matches by their `[user] ` marker; assistant matches are not counted, so the tests
  // that use it store user messages only.
  static size_t hits(const std::string& answer) {
    size_t n = 0;
    for (size_t at = answer.find("[user] "); at != std::string::npos; at = answer.find("[user] ", at + 1)) ++n;
    return n;
  }
};

TEST_F(SearchTest, FixedSentences) {
  EXPECT_EQ(search("   "), "conversation_search: needs a query");
  // Blank user text and tool or system messages do not make a transcript, so the answer is that
  // there is nothing to search, although `kettle` is stored twice.
  session("Empty", "", {{"user", "  \n "}, {"tool", "kettle"}, {"system", "kettle"}});
  EXPECT_EQ(search("kettle"), "conversation_search: no transcripts to search yet");
  session("Talk", "", {{"user", "the kettle is broken"}});
  // The stored text shares the word `is` with this query, and that alone is no match. The answer
  // quotes the query without its outer spaces.
  EXPECT_EQ(search(" what is it "), "No conversations match `what is it`");
  EXPECT_EQ(search("toaster"), "No conversations match `toaster`");
}

TEST_F(SearchTest, AnswerFormAndOrder) {
  session("Older", "", {{"user", "kettle descaling"}});
  session("Newer", "", {{"user", "kettle descaling"}, {"assistant", "Use vinegar for the kettle descaling."},
                        {"tool", "kettle descaling kettle"}});
  const std::string answer = search("kettle descaling");
  auto first_line = answer.substr(0, answer.find('\n'));
  // Equal scores keep the order: the more recently updated session first.
  EXPECT_TRUE(first_line.starts_with("[user] Newer / ")) << answer;
  EXPECT_NE(answer.find("[assistant] Newer / "), std::string::npos);
  // Only the tool message has the words in this order, so finding them would mean that it was
  // searched.
  EXPECT_EQ(answer.find("descaling kettle"), std::string::npos);  // the tool message
  std::smatch m;
  // The first line of a match ends in a dash and its score with two decimals.
  EXPECT_TRUE(std::regex_search(first_line, m, std::regex(R"( — [0-9]+\.[0-9]{2}$)"))) << first_line;
  EXPECT_FALSE(answer.ends_with("\n"));
}

TEST_F(SearchTest, OnlyTheFirst2000CharactersCount) {
  // `opening ` and the x run fill 1998 characters, so the cut at 2000 falls just after ` m` of `
  // middle `, and ` closing` lies far beyond it.
  std::string text = "opening " + std::string(1990, 'x') + " middle " + std::string(3000, 'y') + " closing";
  session("Long", "", {{"user", text}});
  EXPECT_EQ(hits(search("opening")), 1u);
  EXPECT_EQ(search("closing"), "No conversations match `closing`");
  const std::string shown = search("opening");
  // What follows the heading line is exactly the searched part, with no mark for the cut and no
  // final newline.
  EXPECT_EQ(shown.substr(shown.find('\n') + 1), text.substr(0, 2000));
}

TEST_F(SearchTest, LimitsAndFilters) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 12; ++i) many.push_back({"user", "kettle " + std::to_string(i)});
  auto a = session("A", "w1", many);
  session("B", "w2", {{"user", "kettle in b"}});
  // Thirteen messages match. A limit of 50 is lowered to 10, 0 is raised to 1, and 3 is taken as
  // it is.
  EXPECT_EQ(hits(search("kettle", 50)), 10u);
  EXPECT_EQ(hits(search("kettle", 0)), 1u);
  EXPECT_EQ(hits(search("kettle", 3)), 3u);
  EXPECT_EQ(search("kettle", 5, std::nullopt, "w2").find("[user] A"), std::string::npos);
  EXPECT_NE(search("kettle", 5, std::nullopt, "w2").find("[user] B"), std::string::npos);
  EXPECT_EQ(search("kettle", 20, a).find("[user] B"), std::string::npos);
  // An unknown session id leaves nothing to search, which gives a different sentence from a search
  // that found no match.
  EXPECT_EQ(search("kettle", 5, "nope"), "conversation_search: no transcripts to search yet");
}

}  // namespace
