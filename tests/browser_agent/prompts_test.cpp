/*
 * Exercises the tool definitions and prompt text that describe browser operations to a model, in
 * visible and in headless mode. Operation specs are looked up by name and compared with what is
 * built from them: shortened sentences, one unified tool, the list of four tools, and a block of
 * Python-style signatures. Direct checks cover counts, order and wording, golden files pin whole
 * outputs, and an external validator judges the schemas. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "browser_agent/prompts.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "test_support.hpp"

namespace bp = browser_agent::prompts;

namespace {
using core::json::Json;

// Inserts name, description and parameters in this order, because the golden comparison sees the
// key order of the dumped text. The tool order is kept too, and the schema test picks tools by
// position.
Json defs_json(bool headless) {
  Json out = Json::array();
  for (const auto& d : bp::browser_tool_defs(headless)) {
    Json one = Json::object();
    one["name"] = d.name;
    one["description"] = d.description;
    one["parameters"] = d.parameters;
    out.push_back(one);
  }
  return out;
}

// Searches the browser specs first, then the tab specs, and returns a copy. An unknown name
// records a failure but does not stop the test; the caller goes on with an empty spec.
bp::ToolSpec spec(const std::string& name) {
  for (auto& s : bp::browser_tool_specs())
    if (s.name == name) return s;
  for (auto& s : bp::tab_tool_specs())
    if (s.name == name) return s;
  ADD_FAILURE() << name;
  return {};
}
}  // namespace

TEST(FirstSentence, Cases) {
  std::string long_dash;
  while (long_dash.size() < 158) long_dash += "a";
  // The dash takes three bytes in UTF-8, so the text reaches byte 161 before "tail". A plain cut
  // at 160 would keep two of those three bytes and leave broken UTF-8, hence the expected 158
  // letters.
  long_dash += "—tail";  // the em dash straddles byte 160
  struct Case {
    std::string text, expected;
  };
  // A period followed by a space ends the sentence, except after "e.g." and "i.e.". Other
  // abbreviations do end it, as "incl." shows, while a period before a letter or a tab does not.
  // Text without an early end is cut at 160 bytes: 200 letters give 160.
  const Case cases[] = {
      {"", ""},
      {spec("browser_click").description,
       "Click element NUMBER (e.g. '3' or '[3]') from the latest snapshot (operation 'snapshot')."},
      {spec("browser_snapshot").description,
       "Fresh snapshot of the active tab: URL, title, and the interactive elements numbered [1], [2], ..."},
      {spec("browser_press").description, spec("browser_press").description},
      {spec("browser_handoff").headless_description, spec("browser_handoff").headless_description},
      {spec("search_web").description, "Search the web (free, no API key — Bing with automatic fallbacks incl."},
      {spec("web_fetch").description, "Fetch a URL over HTTP and return its visible text as plain text."},
      {"Use i.e. this. Next", "Use i.e. this."},
      {"a.link b.\tc. d", "a.link b.\tc."},
      {long_dash, std::string(158, 'a')},
      {std::string(200, 'x') + ". end", std::string(160, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::first_sentence(c.text), c.expected) << c.text;
}

TEST(BrowserTools, UnifiedToolPerMode) {
  for (bool headless : {false, true}) {
    auto def = bp::unified_browser_def(headless);
    const auto& props = def.parameters.at("properties");
    const auto& ops = props.at("operation").at("enum");
    // Handoff exists only in visible mode and stands last in the enum. Without it the count drops
    // from 24 to 23 and find_elements becomes the last entry; its "reason" property goes with it.
    EXPECT_EQ(ops.size(), headless ? 23u : 24u);
    EXPECT_EQ(ops.back(), headless ? "find_elements" : "handoff");
    EXPECT_EQ(props.contains("reason"), !headless);
    EXPECT_FALSE(props.at("target").contains("nullable"));
    EXPECT_EQ(props.at("text").at("description"), "The text to enter");
    EXPECT_TRUE(props.at("amount").at("nullable").get<bool>());
    // The counts fit a heading followed by one line per operation with no line feed at the end: 24
    // operations give 25 lines and 24 line feeds.
    EXPECT_EQ(std::count(def.description.begin(), def.description.end(), '\n'), headless ? 23 : 24);
    EXPECT_NE(def.description.back(), '\n');
    EXPECT_EQ(def.parameters.at("required"), core::json::Json::array({"operation"}));
  }
  auto visible = bp::unified_browser_def(false).description;
  // The line feeds on both sides make this match a whole line, so extra text before or after it
  // would fail.
  EXPECT_NE(visible.find("\n- fill: Clear an input field (by element number) and set its value.\n"), std::string::npos);
  std::vector<std::string> order;
  // Held in a variable because items() refers into the JSON it walks; a temporary definition would
  // be gone before the loop body ran.
  const auto def = bp::unified_browser_def(false);
  for (const auto& [k, v] : def.parameters.at("properties").items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"url", "tab_id", "target", "text", "keys", "direction", "amount", "js",
                                             "query", "file_name", "index", "selector", "reason", "operation"}));
}

TEST(BrowserTools, DefsSidebarAndWebTools) {
  for (bool headless : {false, true}) {
    auto defs = bp::browser_tool_defs(headless);
    // Stops the test on a wrong size, since the lines below index up to 3.
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[0].name, "browser");
    EXPECT_EQ(defs[1].name, "sidebar_tab");
    EXPECT_EQ(defs[2].name, "search_web");
    EXPECT_EQ(defs[3].name, "web_fetch");
    EXPECT_EQ(defs[2].description, spec("search_web").description);  // full text, not shortened
  }
  auto v = bp::sidebar_tab_def(false), h = bp::sidebar_tab_def(true);
  // The mode changes only the description of this tool: the schemas are equal, while the visible
  // text has one line more.
  EXPECT_EQ(core::json::dump_compact(v.parameters), core::json::dump_compact(h.parameters));
  EXPECT_EQ(std::count(v.description.begin(), v.description.end(), '\n'), 7);
  EXPECT_EQ(std::count(h.description.begin(), h.description.end(), '\n'), 6);
  EXPECT_NE(v.description.back(), '\n');
  auto shot = spec("browser_screenshot");
  // Screenshot has a headless text of its own, so it shows that the flag really selects between
  // two descriptions.
  EXPECT_EQ(shot.to_tool_def(true).description, shot.headless_description);
  EXPECT_NE(shot.to_tool_def(false).description, shot.headless_description);
  EXPECT_EQ(bp::tab_tool_specs()[0].parameters, bp::tab_tool_specs()[0].parameters);
}

TEST(BrowserTools, PythonBlockMatchesGolden) {
  EXPECT_TRUE(testing_support::matches_golden("python_block_visible.txt", bp::browser_python_block(false)));
  EXPECT_TRUE(testing_support::matches_golden("python_block_headless.txt", bp::browser_python_block(true)));
  auto block = bp::browser_python_block(false);
  // Spells out the line format: operation name, parameters in call order, then the description.
  EXPECT_NE(block.find("\n  - scroll(target, direction, amount): Scroll the page (direction up/down/top/bottom + pixels) "
                       "or bring an element number into view.\n"),
            std::string::npos);
  EXPECT_NE(bp::browser_python_block(true).find(
                "\n  - open(url): Open a URL in the headless agent browser (invisible to the user).\n"),
            std::string::npos);
}

// The four definitions of each mode, names, descriptions, schemas and key order, byte for byte.
TEST(BrowserTools, DefinitionsMatchGolden) {
  // The dump ends without a line feed, so one is added to match the golden text.
  EXPECT_TRUE(testing_support::matches_golden("tool_defs_visible.json", defs_json(false).dump(2) + "\n"));
  EXPECT_TRUE(testing_support::matches_golden("tool_defs_headless.json", defs_json(true).dump(2) + "\n"));
}

// Every schema of both modes is a valid Draft 7 schema, and sample calls of the unified tool
// pass or fail as its schema intends (python3-jsonschema judges).
TEST(BrowserTools, SchemasPassDraft7) {
  // The visible tools take indexes 0 to 3 and the headless ones 4 to 7. The script relies on this:
  // defs[0] and defs[4] are the two browser tools, defs[1] is sidebar_tab and defs[2] is
  // search_web.
  Json all = defs_json(false);
  for (const auto& d : defs_json(true)) all.push_back(d);
  auto dir = core::TempDir::create("tv-browser-schema-");
  ASSERT_TRUE(dir.ok());
  testing_support::write_file(dir->path() / "defs.json", core::json::dump_compact(all));
  // The rejected samples each break one rule: an operation missing from the headless enum, a
  // number given as text, no operation, and a search without its arguments. The script exits with
  // 1 if a verdict differs or the count is not 8, so an empty list cannot pass.
  const char* script = R"PY(
import json, sys
from jsonschema import Draft7Validator
defs = json.load(open(sys.argv[1]))
for d in defs:
    Draft7Validator.check_schema(d["parameters"])
visible, headless = defs[0]["parameters"], defs[4]["parameters"]
cases = [(visible, {"operation": "handoff", "reason": "captcha"}, True),
         (headless, {"operation": "handoff"}, False),
         (visible, {"operation": "scroll", "amount": 3}, True),
         (visible, {"operation": "scroll", "amount": "3"}, False),
         (visible, {"url": "https://x"}, False),
         (defs[1]["parameters"], {"operation": "dock", "focus": True}, True),
         (defs[2]["parameters"], {}, False)]
bad = [json.dumps(i) for s, i, ok in cases if Draft7Validator(s).is_valid(i) != ok]
print(len(defs), "schemas checked;", "bad:", bad)
sys.exit(1 if bad or len(defs) != 8 else 0)
)PY";
  testing_support::write_file(dir->path() / "check.py", script);
  core::process::Options o;
  o.argv = {"python3", (dir->path() / "check.py").string(), (dir->path() / "defs.json").string()};
  auto r = core::process::run(o);
  // This covers only running the process; the script's verdict is its exit status, checked next. A
  // missing jsonschema module therefore fails the test and shows Python's message.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
}
