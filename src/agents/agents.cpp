/*
 * Gathers agents from fixed built-ins, persona files with a header block, and staff folders, and
 * turns them into prompt text. list() merges the sources, and get() and classification_menu() call
 * it afresh, so nothing is cached and an edited file counts from the next call. resolve() maps any
 * name to an agent, with the build agent as the fallback, and persona() and effective_persona()
 * take their text from its result. parse_classifier_answer() goes the other way, from a model's
 * free text to the name of a candidate.
 */
#include "agents/agents.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/unicode.hpp"
#include "staff/staff.hpp"

namespace agents {

using core::json::Json;
namespace fs = std::filesystem;

namespace {

// An instruction to the model; nothing in this code enforces the read-only rule.
constexpr std::string_view kPlanText =
    "You are in PLAN MODE (planning phase). Your job is to analyze the request and its context, then produce a "
    "clear step-by-step plan for what should be done. In this phase you are read-only: do NOT modify, create, or "
    "delete any files, and do not run commands that change the system. Present the plan as your final answer. If "
    "the user asks you to implement it now, explain that you are currently in the planning phase and they can "
    "switch to the build persona to carry out the plan \u2014 do not attempt edits yourself.";

// Names the tools run_tests, rank_suspects, coverage_report and verify_fix and the result text
// "VERIFY: PASS", so it must change together with them.
constexpr std::string_view kDebugText =
    "You are in DEBUG MODE: a closed-loop debugger. The workspace's test suite, compiler/linter, coverage and "
    "environment-perturbation oracles have already produced an evidence pack you were given. Work evidence-first: "
    "run run_tests to see what is failing, rank_suspects to find the code to blame (argue from the failing frame "
    "and its caller chain, not from guesses), and coverage_report to spot never-executed code. Fix one root cause "
    "at a time and re-run run_tests after each edit. When you believe the issues are fixed, call verify_fix \u2014 "
    "it re-runs the oracles against the pre-fix baseline and requires every baseline failure to pass while nothing "
    "regresses. Do NOT call final_answer until verify_fix returns VERIFY: PASS. If verify_fix reports regressions "
    "or new failures, the verifier will revert your edits and ask you to retry with a different approach.";

// Refers to the switch_persona tool and to the build, plan and debug agents by name; renaming one
// of them means editing this text as well.
constexpr std::string_view kAutoText =
    "You are in AUTO MODE. This run started on the default 'build' persona without a pre-run classification "
    "(keeps first-token latency low), so your persona may not fit the task. You own the switch_persona tool, so "
    "actually use it. Before starting work, check that your current persona fits the task's FIRST phase: if the "
    "task needs planning/design before implementation but you are a build persona, call switch_persona to switch "
    "to the plan agent first; if something is broken and needs fixing, switch to the debug agent. If you are a "
    "plan persona and the user also asked for implementation, present the plan, then call switch_persona to the "
    "build agent and implement it yourself \u2014 never ask the user to switch manually. Afterwards, switch only on "
    "a genuine phase change (plan\u2192build, build\u2192debug), not for every step.";

// The UTF-8 byte order mark, which some editors put at the start of a file.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Leaves `persona` and `file` unset. persona() relies on this: for a built-in agent without its
// own text it takes the text of the mode.
Agent make_builtin(std::string name, std::string title, std::string mode, std::string description) {
  Agent a;
  a.name = std::move(name);
  a.title = std::move(title);
  a.description = std::move(description);
  a.mode = std::move(mode);
  a.builtin = true;
  return a;
}

// Removes every leading and trailing copy of `c`, not just one pair, so a run of three backticks
// goes as well.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The lines of `s` split at line feeds, each with its start offset (the line feed not included).
std::vector<std::pair<size_t, std::string_view>> lines_of(std::string_view s) {
  // The views point into `s`, which must outlive the result. "a\nb" gives (0, "a") and (2, "b");
  // an empty text gives one empty line, and a final line feed adds an empty last line.
  std::vector<std::pair<size_t, std::string_view>> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(start, s.substr(start));
      break;
    }
    out.emplace_back(start, s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // An empty file is not an error: inserting nothing sets the fail bit of `buf`, not of `in`, and
  // the result is an empty text.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  // Persona texts end up in prompts and JSON answers: a file that is not UTF-8 is unreadable.
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The comparison is exact, with regard to case.
bool is_candidate(std::string_view name, const std::vector<Agent>& agents) {
  return std::any_of(agents.begin(), agents.end(), [&](const Agent& a) { return a.name == name; });
}

// The name a reply text states outright: a JSON object's "agent" (else "name") text, a
// "name:" label, or the text itself when it is a candidate's name.
std::optional<std::string> stated_name(std::string_view text, const std::vector<Agent>& agents) {
  // The name found in the JSON is returned unchecked, so the caller has to test it against the
  // candidates. An object with neither field as a text falls through to the tests below.
  if (auto parsed = core::json::parse(text); parsed.ok() && parsed->is_object()) {
    const Json& v = *parsed;
    if (auto it = v.find("agent"); it != v.end() && it->is_string()) return it->get<std::string>();
    if (auto it = v.find("name"); it != v.end() && it->is_string()) return it->get<std::string>();
  }
  if (text.starts_with("name:")) return std::string(strip_char(core::text::trim(text.substr(5)), '"'));
  if (is_candidate(text, agents)) return std::string(text);
  return std::nullopt;
}

}  // namespace

Json Agent::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["title"] = title;
  j["description"] = description;
  j["mode"] = mode;
  j["builtin"] = builtin;
  // Absent values are written as null, so the object has the same keys for each agent.
  j["persona"] = persona ? Json(*persona) : Json(nullptr);
  j["file"] = file ? Json(file->string()) : Json(nullptr);
  return j;
}

// Returns a view of fixed text, or an empty view for "build" and any unknown mode.
std::string_view mode_text(std::string_view mode) {
  if (mode == "plan") return kPlanText;
  if (mode == "debug") return kDebugText;
  if (mode == "auto") return kAutoText;
  return {};
}

fs::path personas_dir(const fs::path& data_dir) { return data_dir / "ai" / "agents"; }

// A name it does not know gives the build agent, so the result cannot serve as a test of whether
// an agent exists.
Agent builtin(std::string_view name) {
  if (name == "plan")
    return make_builtin("plan", "Plan", "plan",
                        "Analyze the codebase and the request, then produce a step-by-step plan without modifying "
                        "anything.");
  if (name == "auto")
    return make_builtin("auto", "Auto", "auto",
                        "Let the agent pick the right persona for the task based on the chat state.");
  if (name == "debug")
    return make_builtin("debug", "Debug", "debug",
                        "Closed-loop debugging: find what is actually failing, fix the root cause, and prove the fix "
                        "with the verifier.");
  return make_builtin("build", "Build", "build",
                      "The default build agent: execute the task end-to-end with the full tool set.");
}

// Returns the header fields and the body. Without an opening or a closing "---" the header is
// empty and the body is the whole text, including any byte order mark.
std::pair<std::map<std::string, std::string>, std::string> split_frontmatter(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  if (!rest.starts_with("---")) return {{}, std::string(text)};
  const std::string_view s = rest.substr(3);
  // The first line here is what follows the opening dashes, normally empty. For "---\nname:
  // x\n---\nBody" the lines start at 0, 1, 9 and 13; the one at 9 closes, and the body is taken
  // from 12 on, as "\nBody".
  const auto lines = lines_of(s);
  std::optional<size_t> close;   // where the closing line starts
  size_t close_dashes = 0;        // where its dashes start (after any indentation)
  for (const auto& [start, line] : lines) {
    std::string_view l = line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (core::text::trim(l) == "---") {
      close = start;
      // The length lost by trimming the front is the indentation, which leads from the line's
      // start to its dashes.
      close_dashes = start + (l.size() - core::text::trim_start(l).size());
      break;
    }
  }
  if (!close) return {{}, std::string(text)};

  std::map<std::string, std::string> header;
  for (const auto& [start, line] : lines_of(s.substr(0, *close))) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    l = core::text::trim(l);
    if (l.empty() || l.front() == '#') continue;
    // The first colon separates key and value, so "description: a: b" keeps "a: b" as its value. A
    // line without a colon is ignored.
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = core::text::trim(l.substr(0, colon));
    // Double quotes are removed before single ones, so '"x"' inside single quotes keeps its inner
    // double quotes.
    std::string_view value = strip_char(strip_char(core::text::trim(l.substr(colon + 1)), '"'), '\'');
    // A repeated key overwrites the earlier value.
    header[std::string(key)] = std::string(value);
  }
  // The body follows the closing dashes: it begins with the closing line's own ending.
  const size_t body_at = std::min(close_dashes + 3, s.size());
  return {std::move(header), std::string(s.substr(body_at))};
}

// Gives nothing when the text cannot be read; missing header fields are filled with defaults
// instead. A file without any header is still an agent, with its whole text as the persona.
std::optional<Agent> parse_persona_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto [header, body] = split_frontmatter(*text);
  auto field = [&](const char* key) -> std::string {
    auto it = header.find(key);
    return it == header.end() ? std::string() : it->second;
  };
  Agent a;
  a.name = field("name");
  if (a.name.empty()) a.name = path.stem().string();
  if (a.name.empty()) return std::nullopt;
  a.title = field("title");
  if (a.title.empty()) a.title = a.name;
  a.description = field("description");
  if (a.description.empty()) a.description = "Custom agent persona";
  const std::string mode = field("mode");
  // Any other mode, "auto" included, becomes "build", so a file cannot define an agent in auto
  // mode.
  a.mode = mode == "plan" || mode == "debug" ? mode : "build";
  a.builtin = false;
  std::string_view trimmed = core::text::trim(body);
  // A blank body leaves the persona unset, which makes persona() fall back to generic_persona().
  if (!trimmed.empty()) a.persona = std::string(trimmed);
  a.file = path;
  return a;
}

namespace {

// The agent of each enabled staff member: named by its manifest, its persona.md's body as the
// persona with the trimmed standing orders appended under their own heading.
std::vector<Agent> staff_agents(const fs::path& data_dir) {
  std::vector<Agent> out;
  std::error_code ec;
  // The error-code overloads do not throw for a missing staff folder: `ec` is set and the loop
  // does not run. An error while advancing ends the loop and keeps the agents found so far.
  for (fs::directory_iterator it(data_dir / "config" / "ai" / "staff", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    auto member = staff::load_manifest(it->path() / "staff.toml");
    // Folders whose manifest does not load, or whose member is disabled, are skipped without a
    // message.
    if (!member || !member->enabled) continue;
    Agent a;
    a.name = member->name;
    a.title = member->title.empty() ? member->name : member->title;
    a.description = "Staff member";
    a.mode = "build";
    // Set even when persona.md turns out to be unreadable; the agent is still listed.
    a.file = it->path() / "persona.md";
    std::string persona;
    if (auto text = read_text(*a.file)) {
      auto [header, body] = split_frontmatter(*text);
      // A description in the header of persona.md replaces the default text above.
      if (auto d = header.find("description"); d != header.end() && !d->second.empty()) a.description = d->second;
      persona = std::string(core::text::trim(body));
    }
    if (auto brief = read_text(member->brief_path())) {
      const std::string_view orders = core::text::trim(*brief);
      // The blank line goes in only after an existing persona; with the orders alone, the text
      // starts at their heading.
      if (!orders.empty()) persona += (persona.empty() ? "" : "\n\n") + std::string("## Standing orders\n\n") + std::string(orders);
    }
    if (!persona.empty()) a.persona = std::move(persona);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<Agent> list(const fs::path& data_dir) {
  // The "auto" agent is not in the list; resolve() supplies it by name.
  std::vector<Agent> out{builtin("build"), builtin("plan"), builtin("debug")};
  std::vector<Agent> custom;
  std::error_code ec;
  for (fs::directory_iterator it(personas_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    // The comparison respects case, so a file ending in ".MD" is passed over.
    if (ext != ".md" && ext != ".markdown") continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto a = parse_persona_file(p)) custom.push_back(std::move(*a));
  }
  // Enabled staff members join after the file agents, each from its folder's persona and brief.
  for (auto& a : staff_agents(data_dir)) custom.push_back(std::move(a));
  // Directory order is unspecified, so the names are sorted. The stable sort keeps a file agent
  // ahead of a staff agent of the same name, and get() then finds the file agent first.
  std::stable_sort(custom.begin(), custom.end(), [](const Agent& a, const Agent& b) { return a.name < b.name; });
  for (auto& a : custom) out.push_back(std::move(a));
  return out;
}

// The first match wins. As the built-ins lead the list, a custom agent called "build", "plan" or
// "debug" is listed but not returned here.
std::optional<Agent> get(const fs::path& data_dir, std::string_view name) {
  for (auto& a : list(data_dir))
    if (a.name == name) return std::move(a);
  return std::nullopt;
}

Agent resolve(const fs::path& data_dir, std::string_view name) {
  // "main" is another name for the build agent. This and "auto" are settled before the disk is
  // read, so files cannot replace them.
  if (name == "main") return builtin("build");
  if (name == "auto") return builtin("auto");
  if (!name.empty())
    if (auto a = get(data_dir, name)) return std::move(*a);
  // Reached for an empty or an unknown name.
  return builtin("build");
}

std::string persona(const fs::path& data_dir, std::string_view name) {
  Agent a = resolve(data_dir, name);
  // The agent's own text comes first, then the mode's text for a built-in, then a generic
  // sentence. An unknown name resolves to the build agent, whose mode has no text, so the result
  // is empty and not generic.
  if (a.persona) return *a.persona;
  if (a.builtin) return std::string(mode_text(a.mode));
  return generic_persona(name);
}

std::string effective_persona(const fs::path& data_dir, std::string_view name, std::string_view mode) {
  // The mode text comes from the `mode` argument, not from the agent's own mode. A built-in agent
  // has no persona text, so it contributes nothing before it.
  std::string text = resolve(data_dir, name).persona.value_or("");
  if (!core::text::is_blank(text)) text += "\n\n";
  text += mode_text(mode);
  return text;
}

std::string generic_persona(std::string_view name) {
  std::string spaced(name);
  // Turns a name into words: "code-review_bot" is introduced as "code review bot".
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return "You are the " + spaced +
         " agent. Work in the user's workspace, use the provided tools to explore, act, and verify, and report "
         "honestly in Markdown.";
}

std::string classification_menu(const fs::path& data_dir) {
  std::string out;
  for (const auto& a : list(data_dir)) {
    // "auto" is a way of choosing an agent, not a choice itself. The name test is needed too,
    // because a persona file may carry that name while its mode has become "build".
    if (a.name == "auto" || a.mode == "auto") continue;
    if (!out.empty()) out += '\n';
    out += "- name: " + a.name + "\n  title: " + a.title + "\n  mode: " + a.mode + "\n  description: " +
           a.description;
  }
  return out;
}

// Tries three readings, from strict to loose: a name stated by the whole reply, one stated by its
// first line, and the earliest mention of a candidate. The first two give a result only when the
// name is a candidate; otherwise the next reading is tried.
std::optional<std::string> parse_classifier_answer(std::string_view reply, const std::vector<Agent>& candidates) {
  std::string_view trimmed = core::text::trim(reply);
  if (trimmed.empty()) return std::nullopt;
  // Drops the backticks of a code span or fence. A fence's language word stays in front, so fenced
  // JSON does not parse and is left to the search for a mention.
  const std::string_view a = core::text::trim(strip_char(trimmed, '`'));

  if (auto name = stated_name(a, candidates); name && is_candidate(*name, candidates)) return name;

  std::string_view first = a.substr(0, a.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = core::text::trim(strip_char(core::text::trim(first), '`'));
  // With a single-line reply this would repeat the test above, so it is skipped.
  if (!first.empty() && first != a)
    if (auto name = stated_name(first, candidates); name && is_candidate(*name, candidates)) return name;

  // Both sides are lowered, which rescues names in another case: {"agent":"Plan"} fails the exact
  // test, but "plan" is found at position 10.
  const std::string hay = ascii_lower(a);
  std::optional<std::string> best;
  size_t best_at = std::string::npos;
  for (const auto& c : candidates) {
    // An empty name would be found at position 0 and beat the others.
    if (c.name.empty()) continue;
    const size_t at = hay.find(ascii_lower(c.name));
    // The smallest position wins, so "plan first, then build" gives "plan". On equal positions the
    // candidate that comes first in the list is kept.
    if (at != std::string::npos && (best_at == std::string::npos || at < best_at)) {
      best_at = at;
      best = c.name;
    }
  }
  return best;
}

}  // namespace agents
