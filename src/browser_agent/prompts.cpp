/*
 * Builds the browser tool definitions and their Python-style description from JSON compiled into
 * the program. The separate browser operations are folded into one tool named "browser", whose
 * "operation" argument selects among them; the sidebar tool and the tab tools are added beside it.
 * The headless flag runs through the builders: it picks the wording and drops the handoff
 * operation. Both the tool schema and the Python block take their operations from offered_specs,
 * so they name the same ones in the same order.
 */
#include "browser_agent/prompts.hpp"

#include "core/unicode.hpp"

namespace embedded {
extern const std::string_view browser_tools_json;
}

namespace browser_agent::prompts {
using core::json::Json;
namespace {

const char* kHandoff = "browser_handoff";

// The texts live in browser_tools.json, compiled into the program; parsed once.
const Json& data() {
  // The first call parses and later calls share the result, so references into it stay valid while
  // the program runs. Text that does not parse throws, and the next call would try again.
  static const Json d = [] {
    auto r = core::json::parse(embedded::browser_tools_json);
    if (!r) throw std::logic_error("built-in browser tool texts do not parse: " + r.error().message);
    return std::move(*r);
  }();
  return d;
}

std::vector<ToolSpec> specs_of(const Json& list) {
  std::vector<ToolSpec> out;
  for (const auto& r : list) {
    // at() throws when a member is missing, so each entry in the JSON must have all five,
    // including the headless description.
    out.push_back({r.at("name").get<std::string>(), r.at("description").get<std::string>(),
                   r.at("headless_description").get<std::string>(), r.at("py_signature").get<std::string>(),
                   r.at("parameters")});
  }
  return out;
}

std::string operation_name(const std::string& name) {
  std::string_view n = name;
  while (n.substr(0, 8) == "browser_") n.remove_prefix(8);
  return std::string(n);
}

const std::string& mode_description(const ToolSpec& s, bool headless) {
  return headless ? s.headless_description : s.description;
}

// The browser operations a mode offers: the handoff needs a human at a visible browser.
std::vector<ToolSpec> offered_specs(bool headless) {
  std::vector<ToolSpec> out;
  // browser_tool_specs returns a fresh list by value, so its entries can be moved out without
  // touching the shared JSON.
  for (auto& s : browser_tool_specs())
    if (!(headless && s.name == kHandoff)) out.push_back(std::move(s));
  return out;
}

}  // namespace

llm::ToolDef ToolSpec::to_tool_def(bool headless) const {
  return {name, headless ? headless_description : description, parameters};
}

std::vector<ToolSpec> browser_tool_specs() { return specs_of(data().at("browser_tool_specs")); }
std::vector<ToolSpec> tab_tool_specs() { return specs_of(data().at("tab_tool_specs")); }

// Returns the text up to the first full stop that ends a sentence, looking at the first 160 bytes.
// A stop counts when a space, a line break or the end follows, so "1.5" does not end one. "Press
// keys, e.g. Enter. More" gives "Press keys, e.g. Enter." because the stop after "e.g" is skipped.
std::string_view first_sentence(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && i < 160) {
    size_t next = i;
    char32_t cp = core::text::next_code_point(text, next);
    if (cp == '.') {
      bool at_end = next >= text.size();
      bool spaced = !at_end && (text[next] == ' ' || text[next] == '\n');
      if (at_end || spaced) {
        std::string_view before = text.substr(0, i);
        bool abbrev = before.size() >= 3 && (before.substr(before.size() - 3) == "e.g" ||
                                              before.substr(before.size() - 3) == "i.e");
        if (!abbrev) return text.substr(0, next);
      }
    }
    i = next;
  }
  // No sentence end was found in reach, so the text is cut at 160 bytes at most, without splitting
  // a character.
  return core::text::cut_bytes(text, 160);
}

llm::ToolDef unified_browser_def(bool headless) {
  std::vector<std::string> ops;
  std::string lines;
  Json merged = Json::object();
  for (const auto& s : offered_specs(headless)) {
    std::string op = operation_name(s.name);
    lines += "\n- " + op + ": " + std::string(first_sentence(mode_description(s, headless)));
    ops.push_back(op);
    // The arguments of all operations share one flat object. When two operations use the same
    // name, the later description is not shown, so a shared argument needs wording that suits
    // both.
    for (const auto& [key, prop] : s.parameters.at("properties").items())
      if (!merged.contains(key)) merged[key] = prop;  // the first operation to define an argument wins
  }
  Json operation = Json::object();
  operation["type"] = "string";
  operation["enum"] = ops;
  operation["description"] = "Browser operation to run";
  // Set after the merge, so it replaces any argument of the same name that an operation may bring.
  merged["operation"] = operation;

  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = merged;
  // Nothing else can be required here: the other arguments belong to particular operations and
  // would be forced on those that do not take them.
  params["required"] = Json::array({"operation"});

  std::string header = headless
      ? "ONE unified browser tool driving the headless agent browser (invisible to the user)."
      : "ONE unified browser tool driving the user-visible browser (its live view is mirrored into the side panel the user watches).";
  std::string middle =
      " Every browser action is browser(operation=\"...\", <args>). Old browser_* tool names do NOT exist — always pass operation. Operations:";
  return {"browser", header + middle + lines, params};
}

llm::ToolDef sidebar_tab_def(bool headless) {
  const Json& s = data().at("sidebar_tab");
  // The header and the lines differ by mode, while the middle part is common to both.
  std::string desc = s.at(headless ? "headless_header" : "header").get<std::string>() + s.at("middle").get<std::string>();
  for (const auto& line : s.at(headless ? "headless_lines" : "lines")) desc += "\n" + line.get<std::string>();
  return {"sidebar_tab", desc, s.at("parameters")};
}

std::vector<llm::ToolDef> browser_tool_defs(bool headless) {
  std::vector<llm::ToolDef> out{unified_browser_def(headless), sidebar_tab_def(headless)};
  for (const auto& s : tab_tool_specs()) out.push_back(s.to_tool_def(headless));
  return out;
}

std::string browser_python_block(bool headless) {
  std::vector<std::string> lines;
  // This signature is fixed text, not built from the JSON. An argument added to an operation there
  // appears in the schema and in the lines below, but must be added here by hand.
  lines.push_back(
      "def browser(operation: string, url: string = '', target: string = '', text: string = '', keys: string = '', "
      "js: string = '', query: string = '', selector: string = '', tab_id: string = '', index: int = 0, "
      "direction: string = '', amount: int = 0, file_name: string = '', reason: string = '') -> string:");
  lines.push_back("    \"\"\"ONE unified browser tool — pass `operation` plus that op's args. Operations:");
  for (const auto& s : offered_specs(headless)) {
    std::string args;
    for (const auto& [key, _] : s.parameters.at("properties").items()) args += (args.empty() ? "" : ", ") + key;
    lines.push_back("  - " + operation_name(s.name) + "(" + args + "): " +
                    std::string(first_sentence(mode_description(s, headless))));
  }
  // Closes the docstring on the last line written, so this must stay directly after the loop and
  // before the next definition.
  lines.back() += "\"\"\"";
  lines.push_back(
      "def sidebar_tab(operation: string, tab_id: string = '', app: string = 'document', path: string = '', "
      "kind: string = '', content: string = '', title: string = '', focus: bool = false) -> string:");
  lines.push_back(
      "    \"\"\"ONE unified SIDEBAR TAB tool (the side-panel tab dock: documents, generated HTML/text previews, "
      "mirrored browser pages). Operations: list, get(tab_id), activate(tab_id), close(tab_id), undock(tab_id), "
      "dock(tab_id), open(app, path|kind+content, title, focus). NEVER for web page URLs — use "
      "browser(operation='open').\"\"\"");
  for (const auto& s : tab_tool_specs()) {
    // The signature in the JSON comes without its colon, which is added here.
    lines.push_back(s.py_signature + ":");
    lines.push_back("    \"\"\"" + std::string(first_sentence(mode_description(s, headless))) + "\"\"\"");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace browser_agent::prompts
