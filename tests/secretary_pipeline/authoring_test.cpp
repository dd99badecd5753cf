// Action adapter authoring on real files with the scripted model on the fake provider: a
// failed validation takes back only its own action, names that are not snake_case never
// become paths, and a revert whose earlier read failed keeps adapter.json.
#include <gtest/gtest.h>

#include <fstream>

#include "app_state/app_state.hpp"
#include "fake_provider.hpp"
#include "scripted_model.hpp"
#include "secretary/pipeline/action_adapters.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/training.hpp"
#include "skills/manager.hpp"
#include "skills/adapter/adapter.hpp"
#include "stores/providers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using Json = core::json::Json;
using secretary::webapp::WebApp;
using secretary::webapp::WebAppAction;

// Builds the reply the scripted model gives to an authoring request. Going through the JSON writer
// escapes the quotes and newlines in `js`, so a script can be passed as plain text.
std::string plan(const std::string& verify, const std::string& js) {
  return core::json::dump_compact(Json{{"verify", verify}, {"adapter_js", js}});
}

// Every file below `root`, relative, sorted.
std::vector<std::string> files_below(const fs::path& root) {
  // Tests compare this list whole, so a stray or leftover file fails them just as a missing one
  // does.
  std::vector<std::string> out;
  // The iterator throws on a folder that does not exist, and a folder that was not created is a
  // valid result here, so it counts as having no files.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  // Directory iteration has no defined order; without the sort the comparisons with literal lists
  // would depend on the file system.
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for one app, "fake", whose model requests go to the local fake provider. Tests add
// actions and model rules, run author_training_adapters, then look at the files below `skill` and
// at the prompts the model received.
class ActionAuthoring : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // The provider and its model are registered before anything is authored, because the code
    // under test gets its model through this state.
    state = app_state::AppState::new_in_dir(dir());
    state->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider("fake", fake.base_url(), "sk-test");
      s.add_model(p.id, "m1", "m1");
    });
    model.emplace(fake);
    app.id = "fake";
    app.company_id = "default";
    app.title = "Fake";
    app.url = "http://127.0.0.1:9/";
    // Only computes the path. Tests that need an existing folder create it themselves, so the
    // others also cover authoring into a folder that is not there yet.
    skill = improve::skill_dir(*state, "default", "fake");
  }
  void TearDown() override {
    // A reader installed by a test is not tied to this fixture's lifetime; left in place, it would
    // serve later tests in the same process.
    set_adapter_text_reader_for_tests(nullptr);
    // The model is empty when SetUp stopped before emplacing it, and TearDown runs even then.
    if (model) {
      EXPECT_EQ(model->overlaps(), 0u);
    }
    DataDirTest::TearDown();
  }
  // Gives the action a recipe with real text, since an action with nothing to author from is
  // skipped without asking the model.
  void add_action(const std::string& name) {
    WebAppAction a;
    a.name = name;
    a.title = name;
    a.recipe = "1. click [Send]";
    app.actions.push_back(a);
  }
  // Reads the interface names through the real loader instead of the raw JSON, so a document the
  // loader rejects fails the test. EXPECT_TRUE does not stop the function, hence the second check
  // before `a` is used.
  Json interfaces() {
    auto a = skills::adapter::WebAdapter::load(skill);
    EXPECT_TRUE(a);
    Json out = Json::array();
    if (a)
      for (const auto& [name, _] : a->interfaces) out.push_back(name);
    return out;
  }

  // Declared before `model`, which is built on it: members are destroyed in reverse order, so the
  // provider outlives the model.
  testing_support::FakeProvider fake;
  std::optional<testing_support::ScriptedModel> model;
  std::shared_ptr<app_state::AppState> state;
  WebApp app;
  fs::path skill;
};

// Three actions in a row with the bad one in the middle: the revert of "second" must keep what
// "first" wrote before it, and must not stop "third" after it.
TEST_F(ActionAuthoring, FailedValidationRevertsOnlyItsOwnAction) {
  for (const char* n : {"first", "second", "third"}) add_action(n);
  // This reply is wrapped in a Markdown code fence while the next one is bare JSON; both forms
  // have to be read.
  model->rule("Interface name: first", "```json\n" + plan("sent", "return {ok:true, step:'first'};") + "\n```");
  // A script over 64 KB fails validation.
  model->rule("Interface name: second", plan("sent", "return {ok:true};//" + std::string(70'000, 'x')));
  // Cut off at the token limit inside `verify`: the complete script survives the repair.
  model->rule("Interface name: third", R"({"adapter_js": "return {ok:true, step:'third'};", "verify": "the bubble sh)");
  author_training_adapters(*state, app);
  EXPECT_EQ(interfaces(), (Json{"first", "third"}));
  // The exact list also shows that the rejected second.js did not stay on disk after its entry was
  // taken back.
  EXPECT_EQ(files_below(skill), (std::vector<std::string>{"adapter.json", "adapters/actions/first.js",
                                                          "adapters/actions/third.js"}));
  auto doc = core::json::parse(testing_support::read_file(skill / "adapter.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["platform"]["family"], "other");  // the skeleton of an app without kind
  EXPECT_EQ((*doc)["interfaces"]["third"]["verify"], "");
  EXPECT_EQ(testing_support::read_file(skill / "adapters/actions/third.js"), "return {ok:true, step:'third'};");
  EXPECT_TRUE(skills::adapter::WebAdapter::load(skill)->validate(skill, "webapp-fake"));

  // A second run skips what is authored and asks again only for the one that failed.
  const size_t before = model->prompts().size();
  author_training_adapters(*state, app);
  EXPECT_EQ(model->prompts().size(), before + 1);
}

TEST_F(ActionAuthoring, NamesThatAreNotSnakeCaseNeverBecomePaths) {
  add_action("../x");
  add_action("Send-Message");
  add_action("ok_1");
  // The rule matches the request for any interface name and answers with a valid script. A bad
  // name that reached the model would therefore be authored, and the checks below would notice.
  model->rule("Interface name: ", plan("sent", "return {ok:true, written:true};"));
  testing::internal::CaptureStderr();
  author_training_adapters(*state, app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secretary] adapter authoring failed for '../x': name is not snake_case\n"), std::string::npos);
  EXPECT_NE(err.find("[secretary] adapter authoring failed for 'Send-Message': name is not snake_case\n"),
            std::string::npos);
  // Three actions but one prompt: the two bad names are refused before the model is asked.
  EXPECT_EQ(model->prompts().size(), 1u);
  // Listed from the parent folder, so a file written beside the skill folder would show up as
  // well.
  EXPECT_EQ(files_below(skill.parent_path()),
            (std::vector<std::string>{"webapp-fake/adapter.json", "webapp-fake/adapters/actions/ok_1.js"}));
  // Where "../x" would land if joined to adapters/actions: the ".." climbs out of `actions` into
  // `adapters`.
  EXPECT_FALSE(fs::exists(skill / "adapters" / "x.js"));
}

TEST_F(ActionAuthoring, RevertAfterAFailedReadKeepsAdapterJson) {
  add_action("first");
  add_action("second");
  model->rule("Interface name: first", plan("sent", "return {ok:true};"));
  model->rule("Interface name: second", plan("sent", "return {ok:true};//" + std::string(70'000, 'x')));
  // The user's own adapter.json, with an interface of theirs.
  fs::create_directories(skill);
  testing_support::write_file(skill / "adapter.json",
                              R"({"format":1,"platform":{"slug":"fake"},"interfaces":{"mine":{"title":"Mine"}}})");
  // Reports each read as failed although the file exists. The revert of "second" then has no
  // earlier text to restore, and must not take that for a file that was absent.
  set_adapter_text_reader_for_tests([](const fs::path&) { return AdapterText{AdapterText::State::Unreadable, ""}; });
  author_training_adapters(*state, app);
  ASSERT_TRUE(fs::exists(skill / "adapter.json"));
  // The user's "mine" and the freshly authored "first" both remain; only the entry of "second" is
  // gone.
  EXPECT_EQ(interfaces(), (Json{"first", "mine"}));
  EXPECT_FALSE(fs::exists(skill / "adapters" / "actions" / "second.js"));

  // With the reader back, a missing file at the revert point is deleted again as before.
  set_adapter_text_reader_for_tests(nullptr);
  fs::remove_all(skill);
  // Drops "first" and leaves only the action that fails validation, so no successful action gives
  // adapter.json a reason to exist.
  app.actions.erase(app.actions.begin());
  author_training_adapters(*state, app);
  EXPECT_FALSE(fs::exists(skill / "adapter.json"));
}

TEST_F(ActionAuthoring, EntryKeepsApiAndServerAndSkipsWhatHasNothingToAuthorFrom) {
  add_action("send");
  WebAppAction bare;
  bare.name = "bare";
  // Only whitespace, and no title, description or goal is set: this counts as nothing to author
  // from.
  bare.recipe = " \n ";
  app.actions.push_back(bare);
  fs::create_directories(skill);
  testing_support::write_file(
      skill / "adapter.json",
      R"({"format":1,"platform":{"slug":"fake","home":"http://127.0.0.1:9/"},"interfaces":{"send":{"title":"Old",
        "server":"send_ep","verify":"old","api":{"method":"POST","url_template":"http://127.0.0.1:9/api/send",
        "request_headers":{},"body_template":"","expected_status":200,"response_shape":[],"arg_placeholders":[]}}}})");
  model->rule("Interface name: send", plan("v", "return {ok:true};"));
  // Would let "bare" succeed if it were asked for, so the prompt count of one below proves that it
  // was skipped.
  model->rule("Interface name: bare", plan("v", "return {ok:true};"));
  author_training_adapters(*state, app);
  ASSERT_EQ(model->prompts().size(), 1u);
  EXPECT_NE(model->prompts()[0].find("\"server\":\"send_ep\""), std::string::npos);  // the current document
  auto doc = core::json::parse(testing_support::read_file(skill / "adapter.json"));
  const Json& e = (*doc)["interfaces"]["send"];
  // Authoring merges into the existing entry: `server` and `api` stay, while `verify`, `adapter`
  // and `title` are written anew, so "Old" becomes "send".
  EXPECT_EQ(e["server"], "send_ep");
  EXPECT_EQ(e["api"]["method"], "POST");
  EXPECT_EQ(e["verify"], "v");
  EXPECT_EQ(e["adapter"], "adapters/actions/send.js");
  EXPECT_EQ(e["title"], "send");
}

}  // namespace

namespace {

// Recipes from the manuals of installed web-app skills.
class SkillRecipes : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    state = app_state::AppState::new_in_dir(dir());
    app.id = "fake";
    app.company_id = "default";
  }
  void skill(const std::string& name, const std::string& body) {
    // The id "x" serves only to reach the folder that holds the company's skills; `name` is then
    // the folder of the new skill beside it.
    const fs::path d = improve::skill_dir(*state, "default", "x").parent_path() / name;
    testing_support::write_file(d / "SKILL.md", "---\nname: " + name + "\n---\n" + body);
    // The skill list has to be read again, or the lookups would not see the SKILL.md just written.
    skills::skills_for_company(*state, "default")->reload();
  }
  std::shared_ptr<app_state::AppState> state;
  WebApp app;
};

TEST_F(SkillRecipes, SeedingFillsEmptyRecipesAndLookupPrefersTheAppsOwnSkill) {
  skill("webapp-pub", "### send_message (to, text)\nopen the chat\n### add_contact\nsave them\n");
  app.actions = {WebAppAction{.name = "message_manager"}, WebAppAction{.name = "add_contact", .recipe = "mine"},
                 WebAppAction{.name = "search"}};
  // One of three is filled: "message_manager" takes the send_message section, "add_contact"
  // already has a recipe, and "search" has no section.
  EXPECT_EQ(seed_recipes_from_skill(*state, app, "webapp-pub"), 1u);
  // A seeded recipe names its source and loses its trailing newline, whereas find_skill_recipe
  // below returns the section body with the newline kept.
  EXPECT_EQ(app.actions[0].recipe, "Recipe from published skill `webapp-pub`:\nopen the chat");
  EXPECT_EQ(app.actions[1].recipe, "mine");
  EXPECT_EQ(seed_recipes_from_skill(*state, app, "webapp-none"), 0u);

  auto found = find_skill_recipe(*state, app, "add_contact");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "webapp-pub");
  // Now two skills describe add_contact. The one named after the app's id has to win over the one
  // found before.
  skill("webapp-fake", "### add_contact\nown way\n");
  found = find_skill_recipe(*state, app, "add_contact");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{"webapp-fake", "own way\n"}));
  EXPECT_FALSE(find_skill_recipe(*state, app, "join_group"));
}

TEST_F(SkillRecipes, AnAppIdWithAPathSeparatorHasNoSkillFolder) {
  EXPECT_EQ(improve::skill_dir(*state, "default", "fake").filename(), "webapp-fake");
  for (const char* id : {"../../x", "a/b", ""}) EXPECT_TRUE(improve::skill_dir(*state, "default", id).empty()) << id;
  app.id = "../../../escape";
  // The unusable id surfaces as an error when the folder is to be created, before anything is
  // written outside the skills folder.
  auto r = generate_skill(*state, app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("cannot create skill dir: ")) << r.error().message;
  EXPECT_FALSE(fs::exists(dir() / "escape"));
}

}  // namespace
