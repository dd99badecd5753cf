// The learning steps' pure parts: the manifest and skill-manual sections, the readers of the
// model's replies with the analysis filters, the prompt's credential masking, the number
// helpers of manager wiring, the manager contract, SKILL.md and the closing texts, and the
// merge of an installed skill's adapter into the record.
#include <gtest/gtest.h>

#include <fstream>

#include "secretary/pipeline/action_adapters.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/input_adapters.hpp"
#include "secretary/pipeline/manifest.hpp"
#include "secretary/pipeline/merge.hpp"
#include "secretary/pipeline/training.hpp"
#include "secretary/pipeline/wiring.hpp"
#include "skills/adapter/adapter.hpp"
#include "core/tempfile.hpp"
#include "core/unicode.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace secretary::pipeline;
using secretary::webapp::WebApp;
using secretary::webapp::WebAppAction;
using Json = core::json::Json;

// The default goal is deliberately not blank: the analysis filters rebuild or drop actions with
// blank goals, so rows that vary only the name are judged by the name alone.
Json action_json(const std::string& name, const std::string& title = "T", const std::string& goal = "g") {
  return Json{{"name", name}, {"title", title}, {"description", ""}, {"goal", goal}};
}

// An unknown section name yields an empty string and no error, so a misspelt name would quietly
// leave the section's rules out of whatever is built from it.
TEST(PipelineManifest, SectionsAndSkillManualSections) {
  EXPECT_TRUE(manifest_section("analysis").starts_with("## Making the contract robust"));
  EXPECT_TRUE(manifest_section("training").starts_with("## Recipe quality rules"));
  EXPECT_TRUE(manifest_section("authoring").starts_with("## Adapter robustness rules"));
  EXPECT_TRUE(manifest_section("inputs").starts_with("## Input-adapter contracts"));
  EXPECT_EQ(manifest_section("nosuch"), "");
  // The maintainer note never reaches a section.
  for (auto name : {"analysis", "training", "authoring", "inputs"})
    EXPECT_EQ(manifest_section(name).find("Maintainer note"), std::string::npos) << name;
  EXPECT_NE(manifest_section("inputs").find("window.__tvObserver"), std::string::npos);

  // One manual covers the parsing rules. Text before the first heading is dropped, the name ends
  // before " (to, text)", a carriage return after the heading is tolerated, and "####" stays in
  // the body. "### Send-Message" is not a valid name, yet it still ends the section before it, and
  // its own text is lost.
  const std::string manual =
      "intro dropped\n### send_message (to, text)\r\nline one\n  indented\n#### not a heading\n"
      "### Send-Message\nlost\n### search\n   \n### add_contact\nfirst\n### add_contact\nsecond\n";
  auto s = skill_sections(manual);
  ASSERT_EQ(s.size(), 2u);
  // Lines keep their indentation. The newline before the next heading is not part of the body,
  // whereas the one that ends the manual is, hence "second\n" below.
  EXPECT_EQ(s["send_message"], "line one\n  indented\n#### not a heading");
  EXPECT_EQ(s["add_contact"], "second\n");  // a later section of the same name wins; blank "search" gone
}

// The two readers form a chain: parse_explore leaves the analysis as raw JSON, and parse_analysis
// then checks its shape and filters it.
TEST(PipelineAnalysis, ReadersAndFilters) {
  EXPECT_FALSE(parse_explore(R"({"done": false, "explore": 3})"));  // explore must be a string
  // A null analysis is not an error at this stage, even with done set, so the caller has to look
  // for null before reading on.
  auto e = parse_explore("```json\n{\"done\": true, \"analysis\": null}\n```");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->done && e->analysis.is_null());
  EXPECT_TRUE(parse_explore(R"([false, "4"])"));  // a record as an array of its values
  // A repeated key is refused; neither value silently wins.
  EXPECT_FALSE(parse_explore(R"({"done": true, "done": false})"));
  // Cut off inside the analysis: read as far as the repair reaches, the rest defaulted.
  auto cut = parse_explore(R"({"done": true, "explore": "", "analysis": {"kind": "messenger", "actions": [{"name": "send_message", "title": "Send"}, {"name": "sea)");
  ASSERT_TRUE(cut) << cut.error().message;
  auto cut_analysis = parse_analysis(cut->analysis);
  ASSERT_TRUE(cut_analysis) << cut_analysis.error().message;
  // The second action broke off inside its name and is discarded, while the complete one before it
  // survives.
  ASSERT_EQ(cut_analysis->actions.size(), 1u);
  // The goal was missing, so it is rebuilt as title, colon and description. The description is
  // empty here, which leaves "Send: " with its trailing space.
  EXPECT_EQ(cut_analysis->actions[0].goal, "Send: ");
  // A plan cut inside adapter_js loses the script: nothing to write.
  auto cut_plan = parse_action_adapter_plan(R"({"verify": "sent", "adapter_js": "return {ok:tr)");
  // The read succeeds even though the script is gone, so success does not mean that there is
  // something to write. Callers must test adapter_js for emptiness themselves. The improvement
  // plan reader, by contrast, refuses such a reply.
  ASSERT_TRUE(cut_plan);
  EXPECT_EQ(cut_plan->adapter_js, "");

  // Ten distinct names give eight; duplicates after normalising, blank goals, non-Latin names.
  Json actions = Json::array();
  actions.push_back(action_json("Send Message"));
  actions.push_back(action_json("send-message", "dup"));  // same name as the first: dropped
  actions.push_back(Json{{"name", "empty"}, {"title", " "}, {"description", ""}, {"goal", ""}});
  actions.push_back(action_json("EMPTY"));                 // its name stays taken by the dropped one
  actions.push_back(action_json("ارسال"));                 // normalises to nothing
  // A blank goal alone does not drop an action: with a title present, the goal becomes "Title: ".
  actions.push_back(Json{{"name", "no_goal"}, {"title", "Title"}, {"description", ""}, {"goal", " "}});
  // Together with send_message and no_goal this makes twelve usable actions. The cap of eight
  // keeps those two and a0 to a5, and cuts a6 to a9.
  for (int i = 0; i < 10; ++i) actions.push_back(action_json("a" + std::to_string(i)));
  // Ids are trimmed before they are compared, so " chats " repeats "chats" and the blank one is
  // dropped. That leaves "chats" and "feed", in their original order.
  Json inputs = Json::array({Json{{"id", "chats"}}, Json{{"id", " chats "}}, Json{{"id", " "}}, Json{{"id", "feed"}}});
  auto r = parse_analysis(Json{{"kind", " "}, {"actions", actions}, {"inputs", inputs}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, "other");
  ASSERT_EQ(r->actions.size(), 8u);
  EXPECT_EQ(r->actions[0].name, "send_message");
  EXPECT_EQ(r->actions[1].name, "no_goal");
  EXPECT_EQ(r->actions[1].goal, "Title: ");
  EXPECT_EQ(r->actions[7].name, "a5");
  ASSERT_EQ(r->inputs.size(), 2u);
  EXPECT_EQ(r->inputs[1].id, "feed");

  // An empty list from the model is an error, reported as an app that may not have loaded.
  EXPECT_EQ(parse_analysis(Json{{"actions", Json::array()}}).error().message,
            "the analysis found no actions \u2014 the app may not have loaded");
  EXPECT_TRUE(parse_analysis(Json{{"actions", 3}}).error().message.starts_with("analysis object has the wrong shape: "));
  // A list whose entries are all filtered out is not an error: "!!" normalises to nothing, and the
  // result is a success with no actions. Code that uses the result must cope with an empty list.
  auto only_bad = parse_analysis(Json{{"kind", "Messenger"}, {"actions", Json::array({action_json("!!")})}});
  ASSERT_TRUE(only_bad);
  EXPECT_TRUE(only_bad->actions.empty());
  // The kind keeps its case. That matters for is_social, which compares exactly and does not
  // recognise "Messenger".
  EXPECT_EQ(only_bad->kind, "Messenger");
}

// A usage that is set decides: "work" makes even a messenger not social, and "social" makes a crm
// social. The kind counts only when the usage is empty, and then in exact lower case.
TEST(PipelineAnalysis, SocialTest) {
  struct Case {
    std::string usage, kind;
    bool social;
  } cases[] = {{"work", "messenger", false}, {"social", "crm", true}, {"", "social", true},
               {"", "messenger", true},      {"", "Messenger", false}, {"other", "shop", false}};
  for (const auto& c : cases) {
    WebApp app;
    app.usage = c.usage;
    app.kind = c.kind;
    EXPECT_EQ(is_social(app), c.social) << c.usage << "/" << c.kind;
  }
}

// Fields may be missing and take their defaults, but null, a repeated field or too many array
// values are refused.
TEST(PipelineAuthoring, PlanReadersAndPromptCuts) {
  auto plan = parse_action_adapter_plan("```json\n{\"verify\": \"sent\", \"adapter_js\": \"return {ok:true};\"}\n```");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->adapter_js, "return {ok:true};");
  EXPECT_EQ(parse_action_adapter_plan(R"({"verify": "a", "verify": "b"})").error().message, "duplicate field `verify`");
  EXPECT_FALSE(parse_action_adapter_plan(R"({"verify": null})"));
  EXPECT_FALSE(parse_action_adapter_plan(R"(["a", "b", "c"])"));
  // An array fills the fields in their declared order. One value is enough, with the rest
  // defaulted, while three are too many. Reordering the plan's fields would thus change what such
  // a reply means.
  EXPECT_TRUE(parse_action_adapter_plan(R"(["a"])"));
  EXPECT_FALSE(parse_input_adapter_plan(R"({"self_js": null})"));
  auto in = parse_input_adapter_plan(R"(["s", "i", "o", "/chats", {"classes": ["x"]}])");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->inbox_route, "/chats");

  WebApp app;
  app.id = "fake";
  WebAppAction a;
  a.name = "send_message";
  // One character over the limit of 12,000, so the prompt holds 12,000 letters followed by the
  // ellipsis that marks the cut.
  a.recipe = std::string(12'001, 'r');
  const std::string prompt = action_adapter_user_prompt(app, a, "");
  EXPECT_NE(prompt.find("Trained recipe:\n" + std::string(12'000, 'r') + "\u2026\n\n"), std::string::npos);
  // Absent parts are named in words instead of leaving an empty heading. The two placeholders
  // differ: "(none)" for the fingerprint and "(none yet)" for the adapter file.
  EXPECT_NE(prompt.find("Observed network fingerprint:\n(none)"), std::string::npos);
  EXPECT_NE(prompt.find("Current adapter.json:\n(none yet)"), std::string::npos);
}

// Header names match in either case, and the whole value is replaced, including the "Bearer "
// prefix. Headers that carry no credential keep their value, so the model still sees the content
// type.
TEST(PipelineAuthoring, CredentialHeadersAreMaskedInThePromptOnly) {
  secretary::network::NetworkFingerprint fp;
  fp.method = "POST";
  fp.url_template = "https://app.example/api/send";
  fp.request_headers = {{"Authorization", "Bearer live-token"}, {"X-CSRF-Token", "c1"}, {"x-api-key", "k"},
                        {"Proxy-Authorization", "p"},           {"X-Session-Id", "s"}, {"Content-Type", "application/json"}};
  const Json shown = fingerprint_for_prompt(fp);
  for (const char* h : {"Authorization", "X-CSRF-Token", "x-api-key", "Proxy-Authorization", "X-Session-Id"})
    EXPECT_EQ(shown["request_headers"][h], "{auth}") << h;
  EXPECT_EQ(shown["request_headers"]["Content-Type"], "application/json");
  // Masking works on a copy. The fingerprint itself keeps the real value.
  EXPECT_EQ(fp.request_headers["Authorization"], "Bearer live-token");
}

TEST(PipelineWiring, NumberHelpers) {
  using V = std::vector<std::string>;
  // The number as typed comes first, then the international, prefixless and national forms,
  // without repeats. Here the typed form is already one of them, so four remain. In the next case
  // the spaces make the typed form distinct, which gives five.
  EXPECT_EQ(number_search_forms("09121234567"), (V{"09121234567", "+989121234567", "989121234567", "9121234567"}));
  EXPECT_EQ(number_search_forms("+98 912 123 4567"),
            (V{"+98 912 123 4567", "+989121234567", "989121234567", "09121234567", "9121234567"}));
  EXPECT_TRUE(number_search_forms("").empty());
  EXPECT_TRUE(same_number("09121234567", "+98 912 123 4567"));
  // Two empty numbers are not the same number. Otherwise a contact without a phone would match a
  // manager whose number is not set.
  EXPECT_FALSE(same_number("", ""));

  const std::string n = "09121234567";
  struct Case {
    std::string report;
    // No value means that the report does not show the manager.
    std::optional<std::string> hit;
  } cases[] = {
      {R"(Rows: [{"name":"Boss","id":"+989121234567","rid":"u42"}])", "u42"},
      {R"([{"id":"+989121234567","username":"@boss"}])", "@boss"},
      {R"([{"id":"+989121234567","username":"boss"}])", "+989121234567"},
      {"[{\"name\":\"x\"}]\n- 09121234567", std::nullopt},  // an array decides
      {"found:\n- 09121234567\n", "+989121234567"},
      {"\u2022 Phone: 0912 123 4567", "+989121234567"},
      {"12:30 09121234567", std::nullopt},
      {"no match for 09121234567", std::nullopt},
  };
  // In a JSON row `rid` is preferred to `id`, and a username counts only with its "@"; otherwise
  // the normalised number is returned. A plain line counts when it starts with the number, after a
  // bullet or a label such as "Phone:". So "no match for 09121234567" is not taken for a hit,
  // although it contains the number.
  for (const auto& c : cases) EXPECT_EQ(pick_manager_hit(c.report, n), c.hit) << c.report;
}

// The contract is added by name only where it is missing, so calling it again changes nothing. The
// app starts with `search` and ends with that and message_manager alone, whereas the second app
// starts with no actions and also gains search_contact.
TEST(PipelineWiring, ManagerContractOnceAndSelfcheckText) {
  WebApp app;
  app.title = "Fake";
  app.actions.push_back(WebAppAction{.name = "search"});
  ensure_manager_contract(app);
  ensure_manager_contract(app);
  ASSERT_EQ(app.actions.size(), 2u);
  EXPECT_EQ(app.actions[1].name, "message_manager");
  EXPECT_EQ(app.actions[1].goal,
            "Open the manager's number \u2014 search for it first, then send them EXACTLY this text: {text}. Success = "
            "YOUR OWN sent message is visible in THEIR chat.");
  ASSERT_EQ(app.inputs.size(), 1u);
  EXPECT_NE(app.inputs[0].description.find("identified by the manager's phone number"), std::string::npos);
  WebApp named;
  named.manager_name = "مدیر";
  ensure_manager_contract(named);
  EXPECT_TRUE(named.action("search_contact"));
  // With a saved contact name the goal tells the agent to look for that name, not for the number.
  EXPECT_NE(named.action("message_manager")->goal.find("LOOKUP: the manager is saved in contacts under «مدیر»"),
            std::string::npos);
  EXPECT_TRUE(selfcheck_text(app, "en").starts_with("Hello \u2014 this is your Zaderurud. I just learned to use Fake;"));
}

// The document is built from the record and from the script files on disk, so the files have to
// exist before skill_markdown is called.
TEST(PipelineGenerate, SkillMarkdownAndSummary) {
  auto tmp_made = core::TempDir::create("pipeline");
  ASSERT_TRUE(tmp_made);
  auto& tmp = *tmp_made;
  WebApp app;
  app.id = "fake";
  app.title = "Fake";
  app.url = "http://x/";
  app.channel_id = "ch1";
  app.manager_peer = "  ";
  WebAppAction a{.name = "send_message", .description = "Sends."};
  a.args = {{"text", "", true}, {"file", "", false}};
  // A recipe of white space counts as none, which produces the "(no trained recipe" line below.
  a.recipe = " \n";
  app.actions.push_back(a);
  fs::create_directories(tmp.path() / "adapters" / "actions");
  // The presence of this file, named after the action, is what gives the interface its [adapter]
  // tag.
  std::ofstream(tmp.path() / "adapters" / "actions" / "send_message.js") << "x";
  std::ofstream(tmp.path() / "adapters" / "observe.js") << "x";
  const std::string md = skill_markdown(app, tmp.path(), "(not set yet)");
  EXPECT_TRUE(md.starts_with("---\nname: webapp-fake\ndescription: How to operate the Fake web app (http://x/) through "
                             "the secretary channel ch1 \u2014 load this whenever a task involves Fake.\nenv: none\n---\n"));
  EXPECT_NE(md.find("\nThe office's Fake app.\n"), std::string::npos);
  EXPECT_NE(md.find("The manager (boss) uses this app too. When an inbound"), std::string::npos);
  // The title is empty, so the name is printed on both sides of the dash. Only required arguments
  // are marked; `file` stands without a remark.
  EXPECT_NE(md.find("on.\n\n## Interfaces (trained on the live app)\n\n- `send_message` \u2014 send_message (args: "
                    "`text` (required), `file`) [adapter]\n\n## Monitored pages (inputs)\n\nThese pages are watched"),
            std::string::npos);
  EXPECT_NE(md.find("- (none identified)\n\n## How to perform each action\n\n### send_message \u2192 interface "
                    "`send_message`\n\nSends.\n(no trained recipe \u2014 drive from the action goal)\n\n"),
            std::string::npos);
  EXPECT_TRUE(md.ends_with("goal)\n\n"));

  // Here the description fills in for the missing title, unlike the interface list above. With no
  // inputs the second text is empty, whereas the manual writes "(none identified)".
  auto [acts, ins] = capability_lists(app);
  EXPECT_EQ(acts, "- `send_message` \u2014 Sends.\n");
  EXPECT_EQ(ins, "");
  EXPECT_EQ(pipeline_summary(app, "FA"), pipeline_summary(app, "en"));
  EXPECT_NE(pipeline_summary(app, "en").find("a **unknown** app."), std::string::npos);
  EXPECT_NE(pipeline_summary(app, "fa").find("نامشخص"), std::string::npos);
}

// The limit of 2,200 characters includes the heading. With its 33 characters, 2,167 letters still
// fit and 2,168 are cut.
TEST(PipelineTraining, SeededRecipeCut) {
  // "Recipe from published skill `s`:\n" is 33 characters.
  const std::string head = "Recipe from published skill `s`:\n";
  const std::string whole = seeded_recipe("s", std::string(2'200 - head.size(), 'x'));
  EXPECT_EQ(core::text::char_count(whole), 2'200u);
  const std::string cut = seeded_recipe("s", std::string(2'201 - head.size(), 'x'));
  EXPECT_TRUE(cut.ends_with("x\n\u2026(truncated \u2014 load the skill for the full manual)"));
  // The notice is added after the cut, so a shortened recipe is longer than the limit by the
  // length of the notice. Lengths are counted in characters because the ellipsis and the dash take
  // several bytes each.
  EXPECT_EQ(core::text::char_count(cut), 2'200u + core::text::char_count("\n\u2026(truncated \u2014 load the skill for the full manual)"));
}

// Entries that came from a skill follow the skill and vanish when it no longer lists them. Those
// that the app learned itself are kept, and only their recipes may be cleared.
TEST(PipelineMerge, AdapterInterfacesAndMonitors) {
  // The read result is dereferenced unchecked, so each adapter text passed in must be valid.
  auto skill_with = [](const std::string& version, const std::string& adapter_json) {
    skills::types::Skill s;
    s.name = "webapp-fake";
    s.version = version;
    s.adapter = *skills::adapter::WebAdapter::read(adapter_json);
    return s;
  };
  WebApp app;
  // The source "adapter" marks this action as coming from a skill. As the new skill does not list
  // it, the first merge removes it, and the later indices start at "trained".
  app.actions.push_back(WebAppAction{.name = "old", .source = "adapter"});
  app.actions.push_back(WebAppAction{.name = "trained", .recipe = "r1"});
  app.actions.push_back(WebAppAction{.name = "scripted", .recipe = "r2"});
  app.inputs.push_back({"chats.inbox", "mine", "", "analysis"});
  const std::string v1 = R"({"format":1,"platform":{"slug":"fake"},"monitors":{"history":{"adapter":"adapters/h.js"}},
    "interfaces":{"trained":{"title":"T"},"scripted":{"adapter":"adapters/actions/scripted.js"},
                  "added":{"title":"Added","verify":"done","args":[{"name":"to","required":true}]}}})";
  EXPECT_EQ(merge_skill_into(app, skill_with("1", v1)), "webapp-fake");
  merge_skill_into(app, skill_with("1", v1));  // twice: nothing added again
  ASSERT_EQ(app.actions.size(), 3u);
  EXPECT_EQ(app.actions[0].recipe, "r1");  // first merge keeps recipes without scripts
  // This interface brings its own script, which replaces the recipe "r2".
  EXPECT_EQ(app.actions[1].recipe, "");
  EXPECT_EQ(app.actions[2].name, "added");
  // The added interface has no goal of its own, so its verify text "done" is used.
  EXPECT_EQ(app.actions[2].goal, "done");
  ASSERT_EQ(app.inputs.size(), 2u);
  // The "history" monitor becomes an input with the id "chat.open", listed after the one from the
  // analysis.
  EXPECT_EQ(app.inputs[1].id, "chat.open");
  merge_skill_into(app, skill_with("2", R"({"format":1,"platform":{"slug":"fake"},
    "monitors":{"inbox":{"adapter":"adapters/inbox.js","route":"/chats"}},"interfaces":{"trained":{}}})"));
  // The interface still has no script, but this time the app already carries version "1" and the
  // skill is "2", so the old recipe no longer holds.
  EXPECT_EQ(app.actions[0].recipe, "");  // the skill changed: superseded
  ASSERT_EQ(app.actions.size(), 2u);       // "added" is gone, the trained ones stay
  ASSERT_EQ(app.inputs.size(), 1u);        // chat.open gone; the analysis' chats.inbox stays
  // The "inbox" monitor maps to the id the analysis already uses. No second input is added, and
  // the existing title is not overwritten.
  EXPECT_EQ(app.inputs[0].title, "mine");
  EXPECT_EQ(app.skill_version, "2");
}

}  // namespace
