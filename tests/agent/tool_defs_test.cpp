/*
 * Checks the tool definitions that a set of switches yields: which tools appear, in what order,
 * with what wording and parameter schemas. A row of switches goes through build() to the catalogue
 * function, and the result is compared as JSON with a golden file, as a plain list of names, or by
 * its properties. Several tests pick rows of the shared table by index, so the table and those
 * tests have to change together. The last test writes definitions and sample calls to files and
 * lets a Python script judge them, so it needs python3 with the jsonschema module.
 */
#include <gtest/gtest.h>

#include <set>

#include "agent/tool_defs/tool_defs.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "test_support.hpp"

using core::json::Json;
namespace td = agent::tool_defs;

namespace {

// Keeps the order of the definitions, so moving a tool changes the golden text even when no
// definition changed.
Json as_json(const std::vector<llm::ToolDef>& defs) {
  Json arr = Json::array();
  for (const auto& d : defs) {
    Json o = Json::object();
    o["name"] = d.name;
    o["description"] = d.description;
    o["parameters"] = d.parameters;
    arr.push_back(o);
  }
  return arr;
}

std::vector<std::string> names(const std::vector<llm::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// Rows fill these fields by position. The seven flags are all bool, so a swapped pair still
// compiles and simply builds another catalogue.
struct Switches {
  const char* golden;
  bool parallel, headless, persian, computer, browser_control, memory, memory_manager;
  size_t count;
};

// Other tests use rows 0, 1, 2 and 4 by index, so a new row belongs at the end. The counts can be
// checked against each other: "secretary" differs from "all_off" only in the memory flag, which
// adds one tool, 41 + 1 = 42.
const Switches kCombos[] = {
    {"all_off", false, false, false, false, false, false, false, 41},
    {"every_group", true, false, true, true, true, true, false, 50},
    {"headless_computer", false, true, false, true, true, true, false, 44},
    {"secretary", false, false, false, false, false, true, false, 42},
    {"memory_manager", true, true, true, true, true, true, true, 1},
};

std::vector<llm::ToolDef> build(const Switches& s) {
  return td::basic_tool_defs(s.parallel, s.headless, s.persian, s.computer, s.browser_control, s.memory,
                             s.memory_manager);
}

}  // namespace

TEST(ToolCatalogue, EachSwitchCombinationMatchesItsGoldenFile) {
  for (const auto& c : kCombos) {
    auto defs = build(c);
    EXPECT_EQ(defs.size(), c.count) << c.golden;
    EXPECT_TRUE(testing_support::matches_golden(std::string("catalogue_") + c.golden + ".json",
                                                core::json::dump_pretty(as_json(defs))));
    // Same switches, same bytes.
    EXPECT_EQ(core::json::dump_pretty(as_json(defs)), core::json::dump_pretty(as_json(build(c))));
    // The set drops repeated names, so its size falls below the vector's as soon as two tools
    // share a name.
    std::vector<std::string> n = names(defs);
    EXPECT_EQ(std::set<std::string>(n.begin(), n.end()).size(), n.size()) << "duplicate names in " << c.golden;
  }
}

TEST(ToolCatalogue, OrderAndConditions) {
  auto all = names(build(kCombos[1]));
  // Skips the first 35 names; the 15 listed here bring the total to the 50 in the table.
  std::vector<std::string> tail(all.begin() + 35, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"media", "browser", "sidebar_tab", "search_web", "web_fetch", "computer",
                                            "persian_validators", "persian_entities", "persian_finglish",
                                            "persian_date_convert", "subagent", "group_notes", "group_tasks",
                                            "group_events", "office"}));
  EXPECT_EQ(all[19], "git");
  EXPECT_EQ(all[20], "memory");
  auto off = names(build(kCombos[0]));
  EXPECT_EQ(off[20], "chat_search");  // memory removed, the rest keeps its order
  EXPECT_EQ(std::count(off.begin(), off.end(), "browser"), 0);
  // In the full list "search_web" is at 38. Without "memory", "browser" and "sidebar_tab" ahead of
  // it, it moves to 38 - 3 = 35.
  EXPECT_EQ(off[35], "search_web");
  // The memory manager switch overrides the rest: this row has the other six flags on too, yet one
  // tool remains.
  EXPECT_EQ(names(build(kCombos[4])), std::vector<std::string>{"mem"});
  // Headless browser suppresses desktop control even when it is allowed.
  auto hl = names(build(kCombos[2]));
  EXPECT_EQ(std::count(hl.begin(), hl.end(), "computer"), 0);
}

TEST(ToolCatalogue, DescriptionSizes) {
  // An ASSERT macro cannot be used in a lambda that returns a value. A missing tool is recorded as
  // a failure and an empty definition is returned, so the remaining checks still run.
  auto find = [](const std::vector<llm::ToolDef>& defs, const std::string& name) {
    for (const auto& d : defs)
      if (d.name == name) return d;
    ADD_FAILURE() << name << " missing";
    return llm::ToolDef{};
  };
  auto every = build(kCombos[1]);
  struct Case {
    llm::ToolDef def;
    size_t bytes, line_breaks;
  };
  // Sizes are bytes, not characters, so a non-ASCII character counts more than once. Any rewording
  // of these descriptions has to update the numbers here as well as the golden files.
  const Case cases[] = {
      {find(every, "fs"), 1020, 10},
      {td::computer_tool_defs()[0], 1319, 7},
      {td::memory_manager_tool_defs()[0], 986, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.def.description.size(), c.bytes) << c.def.name;
    EXPECT_EQ(static_cast<size_t>(std::count(c.def.description.begin(), c.def.description.end(), '\n')),
              c.line_breaks)
        << c.def.name;
  }
  // Shared notes are stored in clear text: the notes tool must not invite storing credentials.
  EXPECT_EQ(find(every, "group_notes").description.find("credentials"), std::string::npos);
}

TEST(ToolCatalogue, ComputerCoordinatesShareOneShape) {
  // auto takes a copy, so props does not depend on the lifetime of the returned list.
  auto props = td::computer_tool_defs()[0].parameters.at("properties");
  for (const char* k : {"x", "y", "from_x", "from_y", "to_x", "to_y"}) {
    ASSERT_TRUE(props.contains(k)) << k;
    EXPECT_EQ(props[k]["type"], "number");
    // "type" and one further member. A bound added to a single coordinate would make its shape
    // differ and fail here.
    EXPECT_EQ(props[k].size(), 2u);
  }
  // "x" first and "operation" last cannot come from sorted keys, so this also checks that the
  // order of definition survives in the JSON object.
  std::vector<std::string> order;
  for (const auto& [k, v] : props.items()) order.push_back(k);
  EXPECT_EQ(order.front(), "x");
  EXPECT_EQ(order.back(), "operation");
}

TEST(SpeechTools, CapabilityNamesSelectTools) {
  struct Case {
    std::vector<std::string> caps;
    std::vector<std::string> tools;
  };
  // Names match in any letter case but otherwise exactly: a leading space, a suffix or a hyphen
  // for the underscore selects nothing. Repeats give one tool, and the result has a fixed order
  // whatever the order of the capabilities.
  const Case cases[] = {
      {{}, {}},
      {{"vision", "tools"}, {}},
      {{"TTS"}, {"text_to_speech"}},
      {{"Ocr", "ocr"}, {"ocr_image"}},
      {{" tts", "tts2", "image-generation"}, {}},
      {{"image_generation", "asr"}, {"transcribe_audio", "generate_image"}},
      {{"image_generation", "asr", "ocr", "tts"}, {"text_to_speech", "ocr_image", "transcribe_audio", "generate_image"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(agent::speech_tools::speech_tool_defs(c.caps)), c.tools);
}

// Every schema is valid JSON Schema, and sample calls pass or fail as the definitions intend,
// judged by an independent validator (python3-jsonschema).
TEST(ToolCatalogue, SchemasValidateUnderJsonSchema) {
  // Names repeat across these lists. The script checks every schema, but keeps the last one per
  // name for the samples, so tools present in both catalogues are judged by the headless version,
  // while "computer" comes from the first.
  Json all = as_json(build(kCombos[1]));
  for (const auto& d : as_json(build(kCombos[2]))) all.push_back(d);  // headless wording
  for (const auto& d : as_json(td::memory_manager_tool_defs())) all.push_back(d);
  for (const auto& d : as_json(agent::speech_tools::speech_tool_defs({"tts", "ocr", "asr", "image_generation"})))
    all.push_back(d);

  // [tool, instance, should it validate]
  Json samples = Json::parse(R"([
    ["run_bash", {"command": "ls"}, true],
    ["read_file", {"path": "a.txt"}, true],
    ["write_file", {"path": "a.txt"}, false],
    ["edit_file", {"path": "a", "old_string": "x"}, false],
    ["datetime", {}, true],
    ["fs", {"operation": "glob"}, true],
    ["fs", {"operation": "rename"}, false],
    ["todowrite", {"todos": []}, true],
    ["todowrite", {"todos": [{"content": "a", "status": "pending"}]}, false],
    ["todowrite", {"todos": [{"content": "a", "status": "later", "priority": "low"}]}, false],
    ["ask_user", {"question": "q", "options": ["a", "b"]}, true],
    ["ask_user", {"question": "q", "options": [{"a": 1}]}, false],
    ["download_file", {"url": "u", "path": "p", "headers": {"A": "b"}, "method": "GET"}, true],
    ["download_file", {"url": "u", "path": "p", "headers": {"A": 1}}, false],
    ["git", {"operation": "status"}, true],
    ["final_answer", {"answer": "done"}, true],
    ["final_answer", {"answer": "done", "status": "fine"}, false],
    ["switch_persona", {}, true],
    ["media", {"operation": "extract_frames", "interval": 0.5}, true],
    ["media", {"operation": "resize", "width": 1.5}, false],
    ["computer", {"operation": "click", "x": 10.5, "count": 2}, true],
    ["computer", {"operation": "click", "count": 4}, false],
    ["browser", {"operation": "open", "url": "https://x"}, true],
    ["browser", {"operation": "fly"}, false],
    ["mem", {"operation": "add", "kind": "fact"}, true],
    ["mem", {"operation": "add", "kind": "rumour"}, false],
    ["generate_image", {"prompt": "p", "n": 2}, true]
  ])");
  auto dir = core::TempDir::create("tv-schema-");
  ASSERT_TRUE(dir.ok());
  testing_support::write_file(dir->path() / "defs.json", core::json::dump_compact(all));
  testing_support::write_file(dir->path() / "samples.json", core::json::dump_compact(samples));
  // Exits with 1 if a sample's verdict differs from the expected one. An invalid schema or an
  // unknown tool name raises an exception, which also ends the script with a non-zero status.
  const char* script = R"PY(
import json, sys
from jsonschema import Draft7Validator
defs = {}
for d in json.load(open(sys.argv[1])):
    Draft7Validator.check_schema(d["parameters"])
    defs[d["name"]] = d["parameters"]
bad = []
for name, inst, ok in json.load(open(sys.argv[2])):
    if Draft7Validator(defs[name]).is_valid(inst) != ok:
        bad.append(f"{name} {json.dumps(inst)} expected {ok}")
print(f"{len(defs)} schemas checked")
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";
  testing_support::write_file(dir->path() / "check.py", script);
  core::process::Options o;
  // The script reads the definitions from its first argument and the samples from its second, so
  // the order of the paths matters.
  o.argv = {"python3", (dir->path() / "check.py").string(), (dir->path() / "defs.json").string(),
            (dir->path() / "samples.json").string()};
  auto r = core::process::run(o);
  // A failed run and a failed verdict are separate: without a result there is no status to read
  // below.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
}
