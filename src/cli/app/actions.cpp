// The command layer of the full-screen interface: the slash-command words and their table,
// the palette rows, the action runner and the overlays they open.
#include <algorithm>
#include <cstdio>

#include "agents/agents.hpp"
#include "cli/app/app.hpp"
#include "cli/entry.hpp"
#include "cli/screen/capture.hpp"
#include "cli/subcommands.hpp"
#include "core/unicode.hpp"

namespace cli::app {

namespace actions {

// The list holds the same words that handle_slash branches on, aliases such as `q` and `cls`
// included, so a new branch there needs its word here too. The word comes without its slash and
// must match exactly, case included.
bool known_slash(std::string_view word) {
  static const char* const kWords[] = {
      "e", "h", "q", "run", "cls", "mcp", "job", "new", "help", "mode", "plan", "exit", "quit", "diff", "init",
      "mcps", "flow", "loop", "repl", "undo", "redo", "copy", "fork", "debug", "build", "model", "agent", "clear",
      "share", "models", "agents", "memory", "editor", "status", "export", "rename", "themes", "review", "skills",
      "connect", "compact", "sidebar", "unshare", "sessions", "timeline", "summarize", "timestamps"};
  // A plain scan from the front: the array happens to run from short words to long ones, but the
  // search does not rely on that order.
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

}  // namespace actions

namespace {

// One row of the slash list. The name goes back to handle_slash as the command when the row is
// run, so it must be a word that function knows.
struct SlashInfo {
  const char* name;
  const char* description;
};

// Rows appear in this order, since slash_rows walks the table and does not sort. Words left out,
// such as `plan` or `sidebar`, still work when typed; they are just not offered.
const SlashInfo kSlashTable[] = {
    {"agents", "Switch agent"},
    {"clear", "Clear transcript"},
    {"compact", "Summarize the session"},
    {"connect", "Connect provider"},
    {"copy", "Copy session transcript"},
    {"debug", "View debug info"},
    {"diff", "Open diff viewer"},
    {"editor", "Open editor"},
    {"exit", "Exit the app"},
    {"export", "Export session as Markdown"},
    {"help", "Help"},
    {"init", "guided AGENTS.md setup"},
    {"mcps", "Toggle MCPs"},
    {"memory", "View memory"},
    {"models", "Switch model"},
    {"new", "Start a new session"},
    {"redo", "Restore undone message"},
    {"rename", "Rename the session"},
    {"review", "Review changes"},
    {"sessions", "Recent sessions"},
    {"skills", "List installed skills"},
    {"status", "View status"},
    {"themes", "Switch theme"},
    {"timeline", "Jump to a message"},
    {"timestamps", "Toggle message timestamps"},
    {"undo", "Undo previous message"},
};

// One palette line with its group heading. The hint is only text to show: changing it here binds
// no key.
struct PaletteRow {
  const char* group;
  const char* label;
  const char* hint;  // nullptr: none
  Action action;
};

using K = Action::Kind;

// Built once, on the first call, and shared afterwards. Rows of one group must stay next to each
// other, because overlay_rows writes a heading whenever the group changes and a scattered group
// would get several. "Switch model" stands in two groups on purpose of display, so the filter
// `model` shows it under both headings.
const std::vector<PaletteRow>& palette() {
  static const std::vector<PaletteRow> rows = {
      {"Suggested", "Switch model", "ctrl+x m", {K::SlashCommand, "models"}},
      {"Suggested", "New session", "ctrl+x n", {K::NewSession}},
      {"Session", "Undo previous message", "ctrl+x u", {K::Undo}},
      {"Session", "Redo", "ctrl+x r", {K::Redo}},
      {"Session", "Compact session", "ctrl+x c", {K::Compact}},
      {"Session", "Export transcript", "ctrl+x x", {K::Export}},
      {"Session", "Rename session", "ctrl+r", {K::Rename}},
      {"Session", "Jump to message", "ctrl+x g", {K::JumpToMessage}},
      {"Session", "Copy transcript", nullptr, {K::CopyTranscript}},
      {"Session", "Toggle timestamps", "/timestamps", {K::ToggleTimestamps}},
      {"Session", "Toggle sidebar", "ctrl+x b", {K::ToggleSidebar}},
      {"Session", "Open editor", "ctrl+x e", {K::OpenEditor}},
      {"Session", "View sessions", "ctrl+x l", {K::ViewSessions}},
      {"Agent", "Switch model", "ctrl+x m", {K::SlashCommand, "models"}},
      {"Agent", "Select agent", "ctrl+x a", {K::SlashCommand, "agents"}},
      {"Agent", "Toggle MCPs", nullptr, {K::ViewMcps}},
      {"Agent", "Variant cycle", "ctrl+t", {K::CycleMode}},
      {"Provider", "Connect provider", nullptr, {K::ConnectProvider}},
      {"Code", "Review changes", "/review", {K::ReviewChanges}},
      {"System", "View status", "ctrl+x s", {K::ViewStatus}},
      {"System", "View debug info", nullptr, {K::ViewDebug}},
      {"System", "Switch theme", "ctrl+x t", {K::SwitchTheme}},
      {"System", "Help", nullptr, {K::Help}},
      {"System", "Exit", nullptr, {K::Exit}},
  };
  return rows;
}

// Splits on runs of white space, so leading, trailing and doubled blanks give no empty words: "
// model   rm " becomes {"model", "rm"}, and blank text gives an empty list.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && core::text::is_white_space(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !core::text::is_white_space(static_cast<unsigned char>(s[i]))) ++i;
    // Trailing blanks leave start at the end of the text with nothing after it; this test keeps
    // that from becoming an empty word.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Brings typed text into the form that matches and slash_rows compare with: blanks at both ends
// removed, letters in lower case.
std::string filter_key(std::string_view filter) { return core::text::to_lower(core::text::trim(filter)); }

// Only the text is lowered here, so f must already have gone through filter_key. An empty f
// matches everything, which is how an unfiltered overlay shows all its rows.
bool matches(std::string_view text, const std::string& f) {
  return f.empty() || core::text::to_lower(text).find(f) != std::string::npos;
}

}  // namespace

// Keeps the commands whose name contains the typed text anywhere, not just at the start: "mo"
// gives /memory and /models. The whole text after the slash is compared, so "models rm" matches no
// row once an argument has been added.
std::vector<Row> App::slash_rows(std::string_view typed) const {
  std::string q = filter_key(typed);
  std::vector<Row> rows;
  for (const SlashInfo& s : kSlashTable) {
    std::string_view name(s.name);
    // The table names are lower case already, so lowering the typed text is enough for a match
    // that ignores case.
    if (!q.empty() && name.find(q) == std::string_view::npos) continue;
    Row r;
    r.label = "/" + std::string(name);
    r.hint = s.description;
    r.action = {K::SlashCommand, std::string(name)};
    rows.push_back(std::move(r));
  }
  return rows;
}

// Builds the rows of the open overlay from the current state on each call and keeps nothing
// between calls. Heading rows are mixed in with the rows that can be run, so a position in the
// result is not a position in the underlying list.
std::vector<Row> App::overlay_rows() {
  std::vector<Row> rows;
  std::string f = filter_key(filter);
  switch (overlay) {
    case Overlay::None: break;
    case Overlay::Slash:
      // This overlay filters by the input line itself rather than by the filter field. Input that
      // does not begin with a slash counts as an empty filter and lists every command.
      return slash_rows(!input.empty() && input[0] == '/' ? std::string_view(input).substr(1) : std::string_view());
    case Overlay::Palette: {
      const char* last_group = nullptr;
      for (const PaletteRow& p : palette()) {
        // A row stays when its label or its group matches, so "sess" keeps the whole Session group
        // and also "New session" under Suggested.
        if (!matches(p.label, f) && !matches(p.group, f)) continue;
        // The heading is written only when a row of its group has passed the filter, so no group
        // shows up empty. The comparison is by text, not by pointer, because equal string literals
        // need not share an address.
        if (!last_group || std::string_view(last_group) != p.group) {
          rows.push_back(Row{Row::Kind::Header, 0, p.group, {}, {}, {}});
          last_group = p.group;
        }
        Row r;
        r.label = p.label;
        if (p.hint) r.hint = p.hint;
        r.action = p.action;
        rows.push_back(std::move(r));
      }
      break;
    }
    case Overlay::Models: {
      // Recent models come first only while nothing is typed; with a filter, the full list below
      // is the one place a model can appear.
      if (f.empty() && !recent_models.empty()) {
        rows.push_back(Row{Row::Kind::Header, 0, "Recent", {}, {}, {}});
        for (const auto& [p, m] : recent_models) {
          Row r;
          r.label = m;
          r.hint = p;
          // Provider and model must both match, since two providers may offer a model with the
          // same id.
          if (p == provider && m == model) r.marker = "●";
          r.action = {K::SwitchModel, p, m};
          rows.push_back(std::move(r));
        }
      }
      // Unset until the first match, so even a provider with an empty name gets its heading.
      std::optional<std::string> last;
      for (const auto& pair : model_list()) {
        const auto& [p, m] = pair;
        if (!matches(m, f) && !matches(p, f)) continue;
        if (!last || *last != p) {
          rows.push_back(Row{Row::Kind::Header, 0, p, {}, {}, {}});
          last = p;
        }
        Row r;
        r.label = m;
        // The active model's dot takes precedence over the favourite star, as a row has room for
        // one marker.
        if (p == provider && m == model) r.marker = "●";
        else if (std::find(favorites.begin(), favorites.end(), pair) != favorites.end()) r.marker = "★";
        r.action = {K::SwitchModel, p, m};
        rows.push_back(std::move(r));
      }
      // With nothing to list, one row that runs the connect action takes the place of the models,
      // so Enter still leads somewhere useful.
      if (rows.empty()) {
        Row r;
        r.label = "No models match `" + f + "` — /connect to add a provider";
        r.action = {K::ConnectProvider};
        rows.push_back(std::move(r));
      }
      break;
    }
    case Overlay::Agents:
      for (const std::string& name : installed_agents()) {
        Row r;
        r.label = name;
        if (name == agent) r.marker = "●";
        r.action = {K::SetAgent, name};
        rows.push_back(std::move(r));
      }
      break;
    case Overlay::Wizard: {
      // Steps of the wizard that do not ask for a pick have no rows at all.
      if (!flow.expects_pick()) break;
      // The ids of providers that have a key are gathered once, before the loop, so the store is
      // not visited again for each choice.
      std::vector<std::string> keyed;
      if (flow.step == Flow::Step::ConnectPick && api.app) {
        api.app->providers.with([&](const stores::providers::ProviderStore& st) {
          for (const auto& p : st.list())
            if (!p.api_key.empty()) keyed.push_back(p.id);
        });
      }
      for (size_t i = 0; i < flow.choices.size(); ++i) {
        const auto& [id, label] = flow.choices[i];
        if (!matches(label, f)) continue;
        Row r;
        r.kind = Row::Kind::Choice;
        // The position in flow.choices, not in the visible rows: if the filter leaves choices 2
        // and 5, they are shown first and second but still carry 2 and 5. The row has no action,
        // so this index is what tells the choices apart.
        r.index = i;
        r.label = label;
        if (flow.step == Flow::Step::ConnectPick) {
          // The first choice gets the plus sign whatever its id; the tick for a stored key is
          // considered only for the ones after it.
          if (i == 0) r.marker = "+";
          else if (std::find(keyed.begin(), keyed.end(), id) != keyed.end()) r.marker = "✓";
        }
        rows.push_back(std::move(r));
      }
      break;
    }
  }
  return rows;
}

// Pairs come out provider by provider, in the store's order. overlay_rows depends on that grouping
// to write one heading per provider. Without application state the list is empty.
std::vector<ModelPair> App::model_list() const {
  std::vector<ModelPair> out;
  if (!api.app) return out;
  api.app->providers.with([&](const stores::providers::ProviderStore& st) {
    for (const auto& p : st.list())
      for (const auto& m : p.models) out.emplace_back(p.name, m.id);
  });
  return out;
}

// Reads the agents from the data directory on every call, so the result follows what is installed
// at that moment.
std::vector<std::string> App::installed_agents() const {
  std::vector<std::string> names;
  if (!api.app) return names;
  for (const auto& a : agents::list(api.app->data_dir())) names.push_back(a.name);
  return names;
}

// Filter, selection and scroll belong to the overlay shown before. Clearing them together keeps an
// old filter from hiding rows and an old selection from pointing past the end of a shorter list.
void App::open_overlay(Overlay o) {
  filter.clear();
  selected = 0;
  overlay_scroll = 0;
  overlay = o;
  dirty = true;
}

void App::open_commands() { open_overlay(Overlay::Palette); }
void App::open_models() { open_overlay(Overlay::Models); }
void App::open_agents() { open_overlay(Overlay::Agents); }

// For subcommands that only print: what they write to standard output becomes a system entry
// instead of landing on top of the drawn frame. The exit code is not shown.
void App::show_captured(const std::function<int()>& sub) { system(screen::capture_stdout(sub)); }

// For subcommands that need the real terminal. The words include the command itself, as
// dispatch_subcommand expects. When run has installed the suspended hook, the call goes through it
// and the normal screen is back for its duration; without the hook it is called directly. Only the
// exit code enters the transcript.
void App::run_uncaptured(const std::vector<std::string>& words) {
  auto call = [&] { return cli::dispatch_subcommand(words); };
  int code = suspended ? suspended(call) : call();
  system("(exit " + std::to_string(code) + ")");
}

// Takes the command without its slash, so "model rm" arrives as w = "model" and args = {"rm"}. The
// first word alone picks the branch; extra words are ignored except by mode, model, memory and the
// uncaptured subcommands. Blank text does nothing.
void App::handle_slash(std::string_view text) {
  std::vector<std::string> words = split_words(text);
  if (words.empty()) return;
  const std::string& w = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  if (w == "e" || w == "editor") open_editor();
  else if (w == "h" || w == "help") {
    system("TolVane TUI — type a request, or use a slash command:");
    system(
        "/agents · /clear · /compact · /connect · /copy · /debug · /diff · /editor · /exit · /export · /help · "
        "/init · /mcps · /memory · /models · /new · /redo · /rename · /review · /sessions · /share · /skills · "
        "/status · /themes · /timeline · /timestamps · /undo");
    system(
        "Keys: ctrl+x leader · Enter send · ↑/↓ scroll · Alt+↑/↓ history · Alt+M mode · Ctrl+P commands · Tab "
        "agents · Ctrl-C/Esc interrupt · /exit quits");
  } else if (w == "q" || w == "exit" || w == "quit") quit = true;
  else if (w == "new") new_session();
  else if (w == "clear" || w == "cls") {
    entries.clear();
    activity.clear();
    system("Transcript cleared.");
  } else if (w == "build" || w == "run") set_mode("build");
  else if (w == "plan") set_mode("plan");
  else if (w == "debug") set_mode("debug");
  else if (w == "mode") {
    // A bare `/mode` steps to another mode; with an argument the mode is named outright, by its
    // word or first letter, and an unknown name changes nothing.
    if (args.empty()) {
      toggle_mode();
      return;
    }
    const std::string& a = args[0];
    if (a == "b" || a == "build" || a == "r" || a == "run") set_mode("build");
    else if (a == "p" || a == "plan") set_mode("plan");
    else if (a == "d" || a == "debug") set_mode("debug");
    else system("unknown mode `" + a + "` — build | plan | debug");
  } else if (w == "model" || w == "models") {
    const std::string a = args.empty() ? "" : args[0];
    // An argument of add or remove starts that dialogue; anything else, including a model's name,
    // just opens the list.
    if (a == "+" || a == "add" || a == "new") start_add_model();
    else if (a == "-" || a == "rm" || a == "del" || a == "remove") start_remove_model();
    else open_models();
  } else if (w == "agent" || w == "agents") open_agents();
  else if (w == "status") show_status();
  else if (w == "skills") show_skills();
  else if (w == "themes") show_themes();
  else if (w == "connect") start_connect();
  else if (w == "diff") show_diff();
  else if (w == "review") review_changes();
  else if (w == "init") init_agents_md();
  else if (w == "undo") undo_turn();
  else if (w == "redo") redo_turn();
  else if (w == "copy") copy_transcript();
  else if (w == "export") export_transcript();
  else if (w == "rename") start_rename();
  else if (w == "timeline") show_timeline();
  else if (w == "compact" || w == "summarize") compact();
  else if (w == "sidebar") run_action({K::ToggleSidebar});
  else if (w == "timestamps") run_action({K::ToggleTimestamps});
  else if (w == "sessions") show_captured([] { return cli::cmd::cmd_sessions(); });
  else if (w == "memory") show_captured([&args] { return cli::cmd::cmd_memory(args); });
  else if (w == "mcp" || w == "mcps") show_captured([] { return cli::cmd::cmd_mcp(); });
  else if (w == "job" || w == "flow" || w == "loop" || w == "repl") run_uncaptured(words);
  else if (w == "fork" || w == "share" || w == "unshare")
    system("`/" + w + "` is not available in this build — session sharing needs the share server");
  else system("unknown command `/" + w + "` — try `/help`");
}

// The common end point for palette rows, overlay rows and some slash words. It and handle_slash
// call each other: SlashCommand and Help go there, while `sidebar` and `timestamps` come back
// here. That ends because the two toggle cases never call handle_slash.
void App::run_action(Action action) {
  switch (action.kind) {
    case K::SlashCommand: handle_slash(action.a); break;
    case K::SwitchModel: switch_model_with(action.a, action.b); break;
    case K::SetAgent: set_agent(action.a); break;
    case K::NewSession: new_session(); break;
    case K::OpenEditor: open_editor(); break;
    case K::ViewSessions: show_captured([] { return cli::cmd::cmd_sessions(); }); break;
    case K::ViewMcps: show_captured([] { return cli::cmd::cmd_mcp(); }); break;
    case K::ViewStatus: show_status(); break;
    case K::ViewDebug: show_debug(); break;
    case K::SwitchTheme:
      system("Theme is driven by TOLVANE_ACCENT_RGB / TOLVANE_*_RGB env vars — change them and restart.");
      break;
    case K::Help: handle_slash("help"); break;
    case K::ConnectProvider: start_connect(); break;
    case K::Exit: quit = true; break;
    // Cycles build, plan, debug and back to build; a mode outside these three also goes to build.
    case K::CycleMode: set_mode(mode == "plan" ? "debug" : mode == "build" ? "plan" : "build"); break;
    case K::Undo: undo_turn(); break;
    case K::Redo: redo_turn(); break;
    case K::Compact: compact(); break;
    case K::Export: export_transcript(); break;
    case K::Rename: start_rename(); break;
    case K::JumpToMessage: show_timeline(); break;
    case K::ReviewChanges: review_changes(); break;
    case K::CopyTranscript: copy_transcript(); break;
    case K::ToggleTimestamps:
      timestamps = !timestamps;
      system(std::string("→ timestamps: ") + (timestamps ? "on" : "off"));
      break;
    case K::ToggleSidebar:
      sidebar = !sidebar;
      full_redraw = true;  // every cell the sidebar held, or now covers, is drawn afresh
      system(std::string("→ sidebar: ") + (sidebar ? "shown" : "hidden"));
      break;
  }
}

}  // namespace cli::app
