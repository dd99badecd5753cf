// The web-app skill lookup: slugs of an application, match scores and the installed pick.
#include <gtest/gtest.h>

#include <fstream>

#include "addonstore/webapp.hpp"
#include "skills/manager.hpp"
#include "test_support.hpp"

namespace {

using addonstore::Json;
using Slugs = std::vector<std::string>;

TEST(WebappLookup, SlugsOfAnApplication) {
  struct Case {
    const char* id;
    const char* title;
    const char* url;
    Slugs slugs;
  };
  // Slugs come from the id, then the title, then the host, in lower case and without repeats.
  // Credentials, port, path and the final host label are dropped, as are web and mail, so
  // mail.zebra.org leaves zebra. Two letters are too short, a hyphenated label stays whole, and
  // the list stops at six.
  const Case cases[] = {
      {"telegram", "Telegram Web", "https://web.telegram.org/k/", {"telegram"}},
      {"bale", "Bale Messenger", "https://web.bale.ai/chat", {"bale", "messenger"}},
      {"app42", "پیام‌رسان", "", {"app42"}},
      {"", "", "http://localhost:8080/x", {}},
      {"", "", "https://user:pw@mail.zebra.org:8443/p?q=1#f", {"zebra"}},
      {"one two three four five six seven eight", "", "", {"one", "two", "three", "four", "five", "six"}},
      {"", "", "https://my-app.example.io", {"my-app", "example"}},
      {"ab", "", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(addonstore::webapp_skill_slugs(c.id, c.title, c.url), c.slugs) << c.id << c.url;
}

TEST(WebappLookup, MatchScores) {
  const Slugs tg = {"telegram"};
  struct Case {
    const char* name;
    const char* text;
    Slugs slugs;
    int64_t score;
  };
  // An exact name, with or without the webapp- prefix, earns 10000, a whole hyphenated part 1000,
  // a partial word 400 and a mention in the text 50, whatever its case. Bale adds up as 10000 plus
  // 45 for the second slug, messenger.
  const Case cases[] = {
      {"webapp-telegram", "", tg, 10000},
      {"telegram", "", tg, 10000},
      {"webapp-telegram-lite", "", tg, 1000},
      {"webapp-telegramx", "", tg, 400},
      {"webapp-chat", "Send Telegram messages", tg, 50},
      {"webapp-chat", "Telegram-like chat", tg, 50},
      {"webapp-bale", "Bale messenger assistant", {"bale", "messenger"}, 10045},
      {"webapp-other", "nothing", tg, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(addonstore::slug_match_score(c.name, c.text, c.slugs), c.score) << c.name;

  addonstore::StoreSkillItem item;
  item.name = "webapp-telegram";
  item.is_official = true;
  item.downloads = 12345;
  item.rating.average = 4.46;
  // 10000 for the name, 300 for official, 100 for downloads (12345 / 100 is 123, capped) and 45
  // for the rating (4.46 x 10, rounded).
  EXPECT_EQ(addonstore::webapp_match_score(item, tg), 10445);
  item.downloads = 250;
  item.rating.average = 4.25;
  // Here downloads give 2 and the rating gives 43, since 42.5 rounds up.
  EXPECT_EQ(addonstore::webapp_match_score(item, tg), 10345);
  item.rating.average = -2000;  // a negative rating pulls a match down
  EXPECT_EQ(addonstore::webapp_match_score(item, tg), 10000 + 300 + 2 - 20000);
  item.name = "webapp-whatsapp";
  item.rating.average = 5;
  // Without a name or text match the bonuses do not count, so a popular official item still scores
  // zero.
  EXPECT_EQ(addonstore::webapp_match_score(item, tg), 0);
}

class WebappLocal : public testing_support::DataDirTest {};

TEST_F(WebappLocal, BestInstalledSkill) {
  auto folder = dir() / "skills";
  auto put = [&](const std::string& name, const std::string& md) {
    std::filesystem::create_directories(folder / name);
    std::ofstream(folder / name / "SKILL.md") << md;
  };
  // The weaker match is written first; the exact name must win by score, 10000 against 1000.
  put("webapp-telegram-lite", "---\nname: webapp-telegram-lite\ndescription: lite\nversion: \"0.1\"\n---\n");
  put("webapp-telegram", "---\nname: webapp-telegram\ndescription: full\nversion: '1.0'\n---\n");
  put("notes", "---\nname: notes\ndescription: notes\n---\n");
  auto manager = skills::SkillManager::new_with_dir(folder);
  auto found = addonstore::find_local_webapp_skill(*manager, "telegram", "Telegram", "https://web.telegram.org");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "webapp-telegram");
  EXPECT_EQ(found->description, "full");
  EXPECT_EQ(found->version, "1.0");
  EXPECT_FALSE(found->official);
  // Neither ab nor localhost yields a slug, so there is nothing to search for. The next case has a
  // slug but no installed skill that matches it.
  EXPECT_FALSE(addonstore::find_local_webapp_skill(*manager, "ab", "", "http://localhost").has_value());
  EXPECT_FALSE(addonstore::find_local_webapp_skill(*manager, "whatsapp", "", "").has_value());
}

}  // namespace
