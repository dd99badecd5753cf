/*
 * Pins how workflow documents are read from JSON and written back: defaults, aliases, array forms,
 * error messages and the pretty layout. The same rules are exercised through three readers that
 * differ in what an error tells: from_json works on a parsed value and gives the bare message,
 * from_text adds line and column, and from_body also puts the path of the element in front.
 * Messages and output are compared as whole strings, so a change of wording or key order fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/http/json_body.hpp"
#include "test_support.hpp"
#include "workflows/document.hpp"

namespace wf = workflows;
using core::json::Json;

namespace {

// Repeated keys have to survive this parse: the refusal table expects `{"id":"a","id":"b"}` to get
// as far as from_json and be refused there.
Json parse(const std::string& text) { return core::json::parse_strict(text).value(); }

// The message of reading `text` as a workflow from a parsed value, "" when it reads.
std::string value_error(const std::string& text) {
  auto r = wf::Workflow::from_json(parse(text));
  return r.ok() ? "" : r.error().message;
}

}  // namespace

// Only `id`: every other key takes its default, and writing back gives all twelve keys in the
// table order, max_cost as 0.0 and max_steps 0.
TEST(WorkflowDocument, OnlyIdFillsEveryDefault) {
  auto r = wf::Workflow::from_text(R"({"id":"w"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // A document without a budget gets max_steps 0, but one with an empty budget object gets 100, as
  // the next test shows. The two defaults are separate and must not be merged.
  EXPECT_EQ(r->budget.max_steps, 0u);
  EXPECT_TRUE(r->meta.deliver_to.empty());
  EXPECT_EQ(core::json::dump_compact(r->to_json()),
            R"({"id":"w","name":"","description":"","active":false,"disabled":false,"timezone":"",)"
            R"("budget":{"max_cost":0.0,"max_steps":0},"guard_profile":"","meta":{"data_path":"","log_path":"",)"
            R"("deliver_to":[],"system":false,"group":"","group_title":"","trigger":"","routine":"",)"
            R"("routine_title":""},"nodes":[],"edges":[],"requires":[]})");
}

// Budgets, aliases and key order of a document with its keys shuffled and one unknown key.
TEST(WorkflowDocument, BudgetAliasesAndKeyOrder) {
  // A budget that is present fills its own gaps: max_steps becomes 100 and max_cost 0. The cost is
  // a floating point number, so an integer 3 is written back as 3.0.
  struct Case {
    const char* budget;
    double cost;
    uint64_t steps;
    const char* written;
  } cases[] = {
      {R"({})", 0, 100, R"({"max_cost":0.0,"max_steps":100})"},
      {R"({"max_steps":7})", 0, 7, R"({"max_cost":0.0,"max_steps":7})"},
      {R"({"max_cost":3})", 3, 100, R"({"max_cost":3.0,"max_steps":100})"},
      {R"({"max_cost":0.1,"max_steps":2})", 0.1, 2, R"({"max_cost":0.1,"max_steps":2})"},
  };
  for (const auto& c : cases) {
    // The budget comes before `id` here, so reading must not depend on the order of the keys.
    auto r = wf::Workflow::from_json(parse(std::string(R"({"budget":)") + c.budget + R"(,"id":"w"})"));
    ASSERT_TRUE(r.ok()) << c.budget << ": " << r.error().message;
    EXPECT_EQ(r->budget.max_cost, c.cost) << c.budget;
    EXPECT_EQ(r->budget.max_steps, c.steps) << c.budget;
    EXPECT_EQ(core::json::dump_compact(r->to_json()["budget"]), c.written) << c.budget;
  }

  // "outputs" is accepted as another name for `deliver_to` in meta and for `routes` in a node.
  // Unknown keys, "zzz" at the top and "top_level" in the node, are dropped without an error.
  auto r = wf::Workflow::from_json(parse(
      R"({"edges":[],"meta":{"outputs":["tg|42"]},"zzz":{"deep":[1,2]},"id":"w",
          "nodes":[{"outputs":["done"],"kind":"start.on_demand","id":"s","top_level":"lost"}]})"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->meta.deliver_to, std::vector<std::string>{"tg|42"});
  Json back = r->to_json();
  EXPECT_FALSE(back.contains("zzz"));
  EXPECT_EQ(core::json::dump_compact(back["meta"]["deliver_to"]), R"(["tg|42"])");
  // An alias is understood on reading, but the value is written back under the main name alone.
  EXPECT_FALSE(back["meta"].contains("outputs"));
  EXPECT_EQ(core::json::dump_compact(back["nodes"][0]),
            R"({"id":"s","kind":"start.on_demand","label":"","routes":["done"],"extra":null,"interactions":[]})");
  // The input began with "edges", so this shows that writing follows the table order and not the
  // order read.
  EXPECT_EQ(back.begin().key(), "id");
}

// Refusals with their exact messages (from a parsed value: no position).
TEST(WorkflowDocument, RefusalsNameTheFault) {
  // A null is not the same as a missing key: `name` may be left out but not be null. An alias next
  // to its main name counts as a duplicate and is reported under the main name. In array forms a
  // short list is reported by the position of the first element that has no default: `["n","k"]`
  // says length 3 because the label at index 2 has a default and the routes at index 3 do not. A
  // list that is too long reports its real length.
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"w","meta":{"outputs":[],"deliver_to":[]}})", "duplicate field `deliver_to`"},
      {R"({"id":"w","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"w","active":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"w","active":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"w","budget":null})", "invalid type: null, expected struct Budget"},
      {R"({"id":"w","budget":{"max_steps":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"w","budget":{"max_steps":2.5}})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"id":"w","nodes":[{"id":"n","kind":"k"}]})", "missing field `routes`"},
      {R"({"id":"w","nodes":[{"label":"x"}]})", "missing field `id`"},
      {R"({"id":"w","nodes":[{"id":"n","kind":"k","routes":[],"outputs":[]}]})", "duplicate field `routes`"},
      {R"({"id":"w","nodes":[{"id":"n","kind":"k","routes":[],"interactions":[{"enabled":null}]}]})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"w","nodes":["n"]})", "invalid type: string \"n\", expected struct Node"},
      {R"({"id":"w","nodes":[["n","k"]]})", "invalid length 3, expected struct Node with 6 elements"},
      {R"({"id":"w","nodes":[["n","k","",[],null,[],7]]})", "invalid length 7, expected struct Node with 6 elements"},
      {R"({"id":"w","edges":[{"from":"a","to":"b"}]})", "missing field `route`"},
      {R"({"id":"w","edges":[{"source":"a","target":"b","route":"done"}]})", "missing field `from`"},
      {R"([])", "invalid length 0, expected struct Workflow with 12 elements"},
      {R"("w")", "invalid type: string \"w\", expected struct Workflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.doc), c.message) << c.doc;
}

// The array forms of records, read as their keys in table order.
TEST(WorkflowDocument, ArrayForms) {
  // Trailing elements with defaults may be left out at each level: the workflow gives 11 of its 12
  // elements, the budget one of two, and the node four of six.
  auto r = wf::Workflow::from_json(
      parse(R"(["w","name","",true,false,"",[1.5],"",{},[["s","start.on_demand","Start",["done"]]],[["s","s","done"]]])"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->name, "name");
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->budget.max_cost, 1.5);
  // The array form `[1.5]` counts as a budget that is present, so the missing steps become 100
  // rather than 0.
  EXPECT_EQ(r->budget.max_steps, 100u);
  ASSERT_EQ(r->nodes.size(), 1u);
  EXPECT_TRUE(r->nodes[0].extra.is_null());
  EXPECT_TRUE(r->nodes[0].interactions.empty());
  EXPECT_EQ(r->edges[0].route, "done");

  auto i = wf::NodeInteraction::from_json(parse("{}"));
  ASSERT_TRUE(i.ok());
  // `enabled` is true when absent, unlike the workflow's own flags, which default to false.
  EXPECT_TRUE(i->enabled);
  EXPECT_EQ(core::json::dump_compact(i->to_json()), R"({"id":"","kind":"","label":"","config":null,"enabled":true})");

  auto p = wf::Published::from_json(parse(R"({"version":"v","published_at":"t"})"));
  EXPECT_EQ(p.error().message, "missing field `doc`");
  auto p2 = wf::Published::from_json(parse(R"(["v"])"));
  EXPECT_EQ(p2.error().message, "invalid length 1, expected struct Published with 3 elements");
  auto p3 = wf::Published::from_json(parse(R"({"doc":{"id":"w"},"published_at":"t","version":"v"})"));
  ASSERT_TRUE(p3.ok());
  // The rule for a missing budget holds for a document nested in a published record too.
  EXPECT_EQ(p3->doc.budget.max_steps, 0u);
}

// The text reader ends its message with the position; the body reader also names the element.
TEST(WorkflowDocument, PositionsAndLocations) {
  const std::string text = "{\n  \"id\": \"w\",\n  \"nodes\": [\n    {\"id\": \"a\", \"kind\": \"k\", \"routes\": []},\n"
                           "    {\"id\": \"b\", \"kind\": 5, \"routes\": []}\n  ]\n}";
  auto from_text = wf::Workflow::from_text(text);
  ASSERT_FALSE(from_text.ok());
  EXPECT_EQ(from_text.error().message, "invalid type: integer `5`, expected a string at line 5 column 25");

  auto body = wf::Workflow::from_body(text);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message, "nodes[1].kind: invalid type: integer `5`, expected a string at line 5 column 25");
  // The reader's message goes into the HTTP answer unchanged behind a fixed prefix, so clients see
  // this wording with status 422.
  auto answer = api::unfit_body(body.error().message);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body,
            "Failed to deserialize the JSON body into the target type: nodes[1].kind: invalid type: integer `5`, "
            "expected a string at line 5 column 25");

  // A missing key is placed at the brace that closes its object: column 12 for the whole document,
  // column 40 for the edge. A fault at the top level has no path in front, while nested ones name
  // each list index on the way down.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"name":"x"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"w","meta":{"deliver_to":[1]}})", "meta.deliver_to: invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"({"id":"w","nodes":[{"id":"a","kind":"k","routes":[],"interactions":[{"kind":1}]}]})",
       "nodes[0].interactions[0].kind: invalid type: integer `1`, expected a string at line 1 column 77"},
      {R"({"id":"w","edges":[{"from":"a","to":"b"}]})", "edges[0]: missing field `route` at line 1 column 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::Workflow::from_body(c.body).error().message, c.message) << c.body;
  // Text that is not JSON fails with the parser's own message.
  EXPECT_NE(wf::Workflow::from_body("{\"id\":").error().message.find("invalid JSON"), std::string::npos);
}

// A pretty draft, byte for byte; reading it and writing it again gives the same bytes.
TEST(WorkflowDocument, PrettyGolden) {
  wf::Workflow w;
  w.id = "brief";
  w.name = "Morning brief";
  // The whole number 3 is stored as a floating point cost and appears as 3.0 in the golden text.
  w.budget = {3, 20};
  w.meta.deliver_to = {"tg|7"};
  wf::Node start;
  start.id = "in";
  start.kind = "start.schedule";
  start.routes = {"done"};
  start.extra = Json::object();
  start.extra["cron"] = "0 8 * * *";
  // Only the kind is set, so the golden text also shows the defaults of a record built in memory,
  // including `enabled` as true and `config` as null.
  wf::NodeInteraction note;
  note.kind = "note";
  start.interactions.push_back(note);
  w.nodes.push_back(start);
  // The edge leads from the node back to itself; reading and writing a document accept that.
  w.edges.push_back({"in", "in", "done"});
  // The raw string is compared byte for byte: two spaces of indent, empty lists as [] on one line,
  // and no newline at the end. Reindenting it along with the code would break the test.
  const std::string golden = R"({
  "id": "brief",
  "name": "Morning brief",
  "description": "",
  "active": false,
  "disabled": false,
  "timezone": "",
  "budget": {
    "max_cost": 3.0,
    "max_steps": 20
  },
  "guard_profile": "",
  "meta": {
    "data_path": "",
    "log_path": "",
    "deliver_to": [
      "tg|7"
    ],
    "system": false,
    "group": "",
    "group_title": "",
    "trigger": "",
    "routine": "",
    "routine_title": ""
  },
  "nodes": [
    {
      "id": "in",
      "kind": "start.schedule",
      "label": "",
      "routes": [
        "done"
      ],
      "extra": {
        "cron": "0 8 * * *"
      },
      "interactions": [
        {
          "id": "",
          "kind": "note",
          "label": "",
          "config": null,
          "enabled": true
        }
      ]
    }
  ],
  "edges": [
    {
      "from": "in",
      "to": "in",
      "route": "done"
    }
  ],
  "requires": []
})";
  EXPECT_EQ(w.to_pretty(), golden);
  // Reads the fixed text rather than the string just written, so the round trip is checked against
  // known bytes.
  auto again = wf::Workflow::from_text(golden);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->to_pretty(), golden);
}
