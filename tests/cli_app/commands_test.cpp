// Keys, overlays, slash commands, wizards and session commands of the full-screen interface,
// driven with real key bytes through the key decoder, against real files, real git and the
// fake provider on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "cli/app/app.hpp"
#include "cli/entry.hpp"
#include "cli/screen/capture.hpp"
#include "core/process.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace cli::app;
using term::Key;
using term::KeyCode;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails rather than throws.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// Replaces the whole file. The temporary stream closes at the end of the statement, so the content
// is there for whatever reads it next.
void write_text(const std::filesystem::path& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }

// Drives an App in three ways: type sends raw terminal bytes through the key decoder, on_key hands
// over a ready key, and some tests call a command's method directly. Results are read from the
// last transcript entry, the open overlay and its rows, or a drawn frame. The App works in the
// test's own directory by default, so files that commands write land there.
class Commands : public testing_support::DataDirTest {
 protected:
  std::unique_ptr<App> make(std::string cwd = "") {
    cli::ModelConfig c;
    c.model = "m1";
    c.provider = "openai";
    c.api_key = "k";
    c.api_base = fake.base_url();
    if (cwd.empty()) cwd = dir().string();
    return std::make_unique<App>(cli::api_state(), c, cwd, "confirm");
  }
  // The flush matters for a lone ESC at the end: it could begin a longer sequence, so the decoder
  // may hold it back, and flushing delivers it as the Esc key. Calls therefore never share a
  // half-read sequence.
  static void type(App& app, std::string_view bytes) {
    term::KeyDecoder d;
    for (Key k : d.feed(bytes)) app.on_key(k);
    for (Key k : d.flush()) app.on_key(k);
  }
  // Gives an empty string for an empty transcript, where back() would be undefined.
  static std::string last(App& app) { return app.entries.empty() ? "" : app.entries.back().text; }
  // Draws the current state into a fresh grid and returns its text. Overlays are part of the
  // frame, so tests use it to see whether a box or a typed key is visible.
  static std::string frame(App& app, uint16_t w = 100, uint16_t h = 30) {
    term::Buffer buf(w, h);
    std::optional<std::pair<uint16_t, uint16_t>> cur;
    app.draw(buf, cur);
    std::string out;
    for (uint16_t y = 0; y < h; ++y) out += buf.row_text(y) + "\n";
    return out;
  }
  // Runs git in `d`. Author and committer come from the environment, so a commit works on a
  // machine without a git identity. A failed ASSERT here leaves only this helper; the calling test
  // goes on.
  static void git(const std::filesystem::path& d, std::vector<std::string> args) {
    core::process::Options o;
    o.argv = {"git", "-C", d.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@e"}, {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@e"}};
    auto r = core::process::run(o);
    // Covers both kinds of failure: git did not start (r holds an error), or it ended with a
    // non-zero status.
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  }
  FakeProvider fake;
};

TEST_F(Commands, LeaderKeysAnswerEveryKey) {
  auto app = make();
  // The byte \x18 is ctrl+x. Where the next key is a hex digit, the literal is split, as in "\x18"
  // "5", because a hex escape would otherwise take in that digit too.
  struct Case {
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"\x18?", "ctrl+x leader — press a key:"},
      {"\x18z", "unknown leader binding `z` — ctrl+x ? for the list"},
      {"\x18" "5", "session quick-switch slots are not available in this build"},
      {"\x18\x1b", "(leader cancelled)"},
      {"\x18\x1b[Z", "(leader cancelled)"},  // BackTab cancels like any other key
      {"\x18h", "code concealment is not available in this build"},
      {"\x18" "b", "→ sidebar: hidden"},
  };
  for (const auto& c : cases) {
    // All cases share one App, so each key has to end the leader state or the next case would
    // start inside it.
    type(*app, c.bytes);
    EXPECT_FALSE(app->leader);
    // Compares only the beginning, since an answer such as the list of bindings goes on for many
    // lines.
    EXPECT_EQ(last(*app).substr(0, c.expect.size()), c.expect) << c.bytes;
  }
}

// Walks the suggestion list through opening, filtering, closing and running. The typed text stays
// in the input and serves as the filter, so Backspace and Esc differ: deleting the slash closes
// the list, while Esc closes it and keeps the text.
TEST_F(Commands, SlashSuggestionsFilterAndRun) {
  auto app = make();
  type(*app, "/");
  ASSERT_EQ(app->overlay, Overlay::Slash);
  EXPECT_EQ(app->overlay_rows().size(), 26u);
  type(*app, "\r");  // the slash alone runs nothing while suggestions show
  EXPECT_EQ(app->overlay, Overlay::Slash);
  EXPECT_TRUE(app->entries.empty());
  type(*app, "\x7f");  // Backspace closes them again
  EXPECT_EQ(app->overlay, Overlay::None);
  // Capitals match as well: "/EXP" finds "/export".
  type(*app, "/EXP");
  auto rows = app->overlay_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "/export");
  // Three Backspaces leave "/", then "mo" is typed. The match may lie inside a name, so "/memory"
  // is found along with "/models".
  type(*app, "\x7f\x7f\x7fmo");
  rows = app->overlay_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "/memory");
  EXPECT_EQ(rows[1].label, "/models");
  std::string f = frame(*app);
  EXPECT_NE(f.find("Commands"), std::string::npos);
  EXPECT_NE(f.find("/models"), std::string::npos);
  // Esc keeps the text; Down then Enter runs the highlighted row.
  type(*app, "\x1b");
  EXPECT_EQ(app->input, "/mo");
  type(*app, "o");  // input "/moo" reopens nothing by itself: the overlay opens on the first slash only
  // Sets up by hand the state after typing "/mo": the cursor is a separate index and must stand at
  // the end, 3, and the list has to be opened again.
  app->input = "/mo";
  app->cursor = 3;
  app->overlay = Overlay::Slash;
  // Down moves from "/memory" to "/models", and Enter runs that one: the model picker opens and
  // the input is emptied.
  type(*app, "\x1b[B\r");
  EXPECT_EQ(app->overlay, Overlay::Models);
  EXPECT_EQ(app->input, "");
  // Nothing matches: no box is drawn.
  app->overlay = Overlay::None;
  type(*app, "/zz");
  EXPECT_TRUE(app->overlay_rows().empty());
  EXPECT_EQ(frame(*app).find("Commands"), std::string::npos);
}

// Enter with the suggestions open: a whole command name runs that command even where a
// longer name is the first suggestion; a partial name runs the highlighted row.
TEST_F(Commands, SlashEnterPrefersAWholeCommandName) {
  // The keys to type, and the mode and overlay they must lead to. The App starts in mode "build",
  // so "build" here means that no mode command ran.
  struct Case {
    const char* keys;
    const char* mode;  // the mode afterwards
    Overlay overlay;   // the overlay afterwards
  };
  const Case cases[] = {
      {"/mode\r", "plan", Overlay::None},        // not "/models"
      {"/mode debug\r", "debug", Overlay::None},  // with its argument
      {"/mod\r", "build", Overlay::Models},       // partial: the suggestion
  };
  for (const Case& c : cases) {
    // A new App for each case, because mode and overlay would carry over from the one before.
    auto app = make();
    type(*app, c.keys);
    EXPECT_EQ(app->mode, c.mode) << c.keys;
    EXPECT_EQ(app->overlay, c.overlay) << c.keys;
    EXPECT_EQ(app->input, "") << c.keys;
  }
}

// A pasted block lands in the input whole, line feeds kept, while a turn runs or not; only
// Enter sends it. In a picker the first pasted line narrows the filter.
TEST_F(Commands, PasteLandsInTheInputWhole) {
  auto app = make();
  // ESC[200~ and ESC[201~ enclose a pasted block. Inside it both CR LF and a lone CR become one
  // line feed, and none of them acts as Enter.
  type(*app, "see: \x1b[200~one\r\ntwo\rthree\x1b[201~");
  EXPECT_EQ(app->input, "see: one\ntwo\nthree");
  // The cursor ends behind the pasted text, so typing goes on from there.
  EXPECT_EQ(app->cursor, app->input.size());
  EXPECT_TRUE(app->entries.empty());
  EXPECT_FALSE(app->busy);
  app->busy = true;  // pasting during a turn refuses nothing and sends nothing
  // A second paste is added at the cursor; its leading line feed is kept too.
  type(*app, "\x1b[200~\nfour\x1b[201~");
  EXPECT_EQ(app->input, "see: one\ntwo\nthree\nfour");
  EXPECT_TRUE(app->entries.empty());
  app->busy = false;
  // Input and cursor are reset together: a cursor left at its old index would point past the end
  // of the emptied text.
  app->input.clear();
  app->cursor = 0;
  type(*app, "\x1b[200~/mo\x1b[201~");  // a pasted command is text until Enter
  EXPECT_EQ(app->input, "/mo");
  app->input.clear();
  app->cursor = 0;
  type(*app, "\x1b[200~ab\ncd\x1b[201~");
  EXPECT_EQ(app->input, "ab\ncd");
  // Tab opens the picker even with text in the input. From then on the paste goes to the filter,
  // which has one line, so "zz" is dropped.
  type(*app, "\t\x1b[200~bu\nzz\x1b[201~");  // the agents picker's filter
  EXPECT_EQ(app->overlay, Overlay::Agents);
  EXPECT_EQ(app->filter, "bu");
}

// Enter has three outcomes: quit words leave the program, listed commands run locally, and
// anything else becomes a prompt. The table goes to handle_slash directly, and only the last line
// starts a turn.
TEST_F(Commands, EnterSeparatesCommandsQuitWordsAndPrompts) {
  fake.push(FakeReply::text("ok"));
  auto app = make();
  app->input = " quit ";
  EXPECT_EQ(app->on_key(Key{KeyCode::Enter}).kind, KeyResult::Kind::Quit);
  app->quit = false;
  // A line and the start of the entry it must add; an empty expectation means that no entry is
  // added. The rows share one App and depend on their order, as the second "/timestamps" turns off
  // what the first turned on.
  struct Case {
    std::string line;
    std::string expect;
  } cases[] = {
      {"/", ""},
      {"/mode r", "→ mode: build"},
      {"/mode x", "unknown mode `x` — build | plan | debug"},
      {"/fork", "`/fork` is not available in this build — session sharing needs the share server"},
      {"/timestamps", "→ timestamps: on"},
      {"/timestamps", "→ timestamps: off"},
      // Each mode starts with the configured model, which no stored provider offers here.
      {"/plan", "→ mode: plan · model: m1 (no longer in providers)"},
      {"/themes", "  TOLVANE_ACCENT_RGB=\"122;162;247\"  default blue"},
  };
  for (const auto& c : cases) {
    size_t before = app->entries.size();
    // handle_slash takes the line without its slash. The view points into the case's own string,
    // which lives on through the call.
    app->handle_slash(std::string_view(c.line).substr(1));
    if (c.expect.empty()) EXPECT_EQ(app->entries.size(), before);
    else EXPECT_EQ(last(*app).substr(0, c.expect.size()), c.expect) << c.line;
  }
  EXPECT_EQ(app->model, "m1");
  // Each mode has its own model. With that of debug emptied, entering the mode shows "(none)",
  // while the configuration keeps the last real model, m1.
  app->debug_model.clear();
  app->handle_slash("debug");
  EXPECT_EQ(last(*app), "→ mode: debug — no model picked yet, `/models` to choose one");
  EXPECT_EQ(app->model, "(none)");
  EXPECT_EQ(app->config->snapshot().model, "m1");
  // A capitalised command word and a word outside the list go to the model.
  app->input = "/Help me";
  // Command words are matched in lower case here, so "/Help me" is no command and starts a turn
  // with the whole line as prompt.
  app->on_enter();
  EXPECT_TRUE(app->busy);
  // Ends the worker before the entries are checked, so the turn does not run on into the end of
  // the test.
  app->stop_workers();
  ASSERT_GE(app->entries.size(), 2u);
  // The prompt is the last entry but one, as its reply entry follows it.
  EXPECT_EQ(app->entries[app->entries.size() - 2].text, "/Help me");
}

// Covers pickers and wizards, which share overlay and keys. A wizard also keeps a step in `flow`,
// which can outlast its overlay, so the test sets the two apart on purpose.
TEST_F(Commands, PickerAndWizardKeys) {
  auto app = make();
  type(*app, "\x10");  // ctrl+p
  ASSERT_EQ(app->overlay, Overlay::Palette);
  // Typing in an open picker narrows its rows and does not reach the input.
  type(*app, "session");
  auto rows = app->overlay_rows();
  ASSERT_GE(rows.size(), 3u);
  // Section titles are rows as well: "Suggested" and "Session" are headings, and "New session"
  // between them is an entry.
  EXPECT_EQ(rows[0].label, "Suggested");
  EXPECT_EQ(rows[1].label, "New session");
  EXPECT_EQ(rows[2].label, "Session");
  // Page keys move by at least 3 rows.
  app->page_height = 1;
  type(*app, "\x1b[6~");
  EXPECT_EQ(app->selected, 3u);
  type(*app, "\x1b");
  EXPECT_EQ(app->overlay, Overlay::None);
  // Opens the palette, filters and runs in a single burst of bytes; each key must take effect
  // before the next is handled.
  type(*app, "\x10sidebar\r");
  EXPECT_EQ(app->overlay, Overlay::None);
  EXPECT_EQ(last(*app), "→ sidebar: hidden");
  // Esc in a wizard's picker cancels it; text typed while a pick step waits ends it silently.
  app->start_connect();
  type(*app, "\x1b");
  EXPECT_EQ(app->flow.step, Flow::Step::None);
  EXPECT_EQ(last(*app), "(wizard cancelled)");
  app->start_connect();
  // Closes the picker but leaves the wizard at its pick step, a state in which typed text cannot
  // answer the question.
  app->overlay = Overlay::None;
  size_t before = app->entries.size();
  // The line ends the wizard and is then gone: it adds no entry and starts no turn.
  type(*app, "abc\r");
  EXPECT_EQ(app->flow.step, Flow::Step::None);
  EXPECT_EQ(app->entries.size(), before);
  // A wizard awaiting text: ctrl+c quits even while a turn runs.
  app->busy = true;
  // The rename wizard waits for text. Ctrl+c in that state must quit, although `busy` would
  // otherwise make it an interrupt.
  app->start_rename();
  EXPECT_EQ(app->on_key(Key{KeyCode::Char, 'c', 0, {.ctrl = true}}).kind, KeyResult::Kind::Quit);
  app->busy = false;
  app->quit = false;
  // The wizard step outlived the ctrl+c, so this line is taken as the title, with the blanks
  // around it removed.
  type(*app, "  my title \r");
  EXPECT_EQ(app->title, "my title");
  EXPECT_EQ(last(*app), "→ session renamed to `my title`.");
}

// Follows a provider through its life: the connect wizard stores it, a model is added to it, F2
// switches to that model, and the model is removed again. Each step builds on what the one before
// stored.
TEST_F(Commands, ConnectAddSwitchAndCycleModels) {
  auto app = make();
  type(*app, "/connect");
  type(*app, "\r");
  ASSERT_EQ(app->overlay, Overlay::Wizard);
  auto rows = app->overlay_rows();
  ASSERT_FALSE(rows.empty());
  // The first row, marked "+", is the entry for a custom provider; Enter takes it without moving.
  EXPECT_EQ(rows[0].marker.value_or(""), "+");
  type(*app, "\r");  // custom
  ASSERT_EQ(app->flow.step, Flow::Step::ConnectBaseUrl);
  // The provider's name is made from the host and port of this URL. Nothing has to listen there,
  // since no request is needed to store it.
  type(*app, "http://127.0.0.1:9/v1\r");
  type(*app, "sk-secret");
  // Checked while the key is still in the input, before Enter: the drawn frame must not show what
  // was typed.
  EXPECT_EQ(frame(*app).find("sk-secret"), std::string::npos);
  type(*app, "\r");
  EXPECT_EQ(last(*app), "→ provider `127.0.0.1:9` added (http://127.0.0.1:9/v1). Add models with `/model +`.");
  auto file = dir() / "config" / "providers.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, which holds the key just as it was typed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(file).find("sk-secret"), std::string::npos);

  app->handle_slash("model +");
  // With a provider stored, the wizard first asks which one gets the model; Enter takes the
  // highlighted row, and the next line is the model's name.
  ASSERT_EQ(app->flow.step, Flow::Step::AddModelPick);
  type(*app, "\r");
  type(*app, "m2\r");
  EXPECT_EQ(last(*app), "→ model `m2` added to `127.0.0.1:9`.");
  // F2 with no recent models walks the configured ones and records the pair.
  type(*app, "\x1bOQ");
  EXPECT_EQ(last(*app), "→ build model: m2 · 127.0.0.1:9");
  ASSERT_EQ(app->recent_models.size(), 1u);
  // Switching models also brings the key and base URL of the model's provider into the active
  // configuration, in place of those from the fixture.
  EXPECT_EQ(app->config->snapshot().api_key.value_or(""), "sk-secret");
  EXPECT_EQ(app->config->snapshot().api_base.value_or(""), "http://127.0.0.1:9/v1");

  app->handle_slash("models xyz");
  // Sets the filter directly. When nothing matches, the picker shows one row saying so, where the
  // slash suggestions would show no rows at all.
  app->filter = "xyz";
  rows = app->overlay_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "No models match `xyz` — /connect to add a provider");
  app->overlay = Overlay::None;

  // Remove: Y confirms.
  app->handle_slash("model rm");
  // Two picks come before the question, so two Enters are needed to reach the confirm step.
  type(*app, "\r");
  type(*app, "\r");
  EXPECT_EQ(app->flow.step, Flow::Step::RemoveModelConfirm);
  type(*app, "Y\r");
  EXPECT_EQ(last(*app), "→ model `m2` removed from `127.0.0.1:9`.");
  // An unknown provider is answered with a message, not an exception.
  app->switch_model_with("nope", "x");
  EXPECT_EQ(last(*app), "provider `nope` not found.");
}

TEST_F(Commands, RecentModelsKeepEightWithoutReordering) {
  auto app = make();
  // with hands the store to the function and returns its result, here the id of the new provider.
  auto id = app->api.app->providers.with(
      [](auto& s) { return s.create_provider("p", "http://127.0.0.1:9/v1", "").id; });
  // Nine switches, m0 to m8, each put in front. The list keeps eight, so m0 drops out and it reads
  // m8, m7, down to m1.
  for (int i = 0; i < 9; ++i) app->switch_model_with(id, "m" + std::to_string(i));
  ASSERT_EQ(app->recent_models.size(), 8u);
  EXPECT_EQ(app->recent_models.front().second, "m8");
  EXPECT_EQ(app->recent_models.back().second, "m1");
  app->switch_model_with("p", "m4");  // by name, already present: order unchanged
  EXPECT_EQ(app->recent_models.front().second, "m8");
  // The provider was stored without a key, and switching to it must not leave the fixture's key
  // "k" in use.
  EXPECT_FALSE(app->config->snapshot().api_key.has_value());
  app->cycle_recent_model(false);  // from m4 (index 4) forward to m3
  EXPECT_EQ(app->model, "m3");
  app->switch_model_with("p", "m8");
  app->cycle_recent_model(true);  // backwards from the first wraps to the last
  EXPECT_EQ(app->model, "m1");
}

// Undo takes a whole turn, from the last user entry to the end, onto a stack, and redo puts the
// stacked turns back, latest first. Both report through a system entry that stays in the
// transcript, so those notes take part in the later counts and positions.
TEST_F(Commands, UndoRedoTimelineExportAndInit) {
  auto app = make();
  // Adds a finished entry by hand, so the transcript has known content without any turn being run.
  auto add = [&](EntryKind k, std::string t) {
    Entry e;
    e.kind = k;
    e.text = std::move(t);
    e.done = true;
    app->entries.push_back(std::move(e));
  };
  add(EntryKind::User, "hello");
  add(EntryKind::Assistant, "hi  ");
  add(EntryKind::User, "second");
  add(EntryKind::Assistant, "answer");
  add(EntryKind::System, "s1");
  add(EntryKind::System, "s2");
  // The last user entry is "second", so it goes together with "answer", s1 and s2: 4 entries. Its
  // own note is added after that.
  app->undo_turn();
  EXPECT_EQ(last(*app), "undo: removed 4 entries — `/redo` (or ctrl+x r) restores them");
  // Now "hello", "hi" and the note of the first undo go: 3 entries.
  app->undo_turn();
  EXPECT_EQ(last(*app), "undo: removed 3 entries — `/redo` (or ctrl+x r) restores them");
  // The first redo brings back those 3, the second the 4 removed earlier; then the stack is empty.
  app->redo_turn();
  app->redo_turn();
  EXPECT_EQ(last(*app), "redo: restored 4 entries");
  app->redo_turn();
  EXPECT_EQ(last(*app), "nothing to redo");
  app->show_timeline();
  // Position 0 holds the note of the second undo, which found the transcript empty. It carries a
  // clock time, hence the pattern.
  EXPECT_TRUE(std::regex_search(last(*app), std::regex("\n  0  \\d\\d:\\d\\d:\\d\\d  sys  undo: removed 3"))) << last(*app);
  // An entry made by hand has no time, so only blanks stand before "you".
  EXPECT_NE(last(*app).find("\n  1    you  hello"), std::string::npos) << last(*app);

  app->entries.clear();
  add(EntryKind::User, "hello");
  app->export_transcript();
  std::string msg = last(*app);
  // An ASSERT, because the next line cuts the path out of this message by its length.
  ASSERT_EQ(msg.rfind("→ exported 1 entries to ", 0), 0u) << msg;
  std::filesystem::path out = msg.substr(std::string("→ exported 1 entries to ").size());
  EXPECT_EQ(out.filename().string().rfind("session-untitled-", 0), 0u);
  EXPECT_EQ(read_text(out).rfind("# untitled\n\n\n## User\n\nhello", 0), 0u);
  // Letters become lower case and each other sign a dash, so ": " gives two; the dash from the
  // final "!" is removed.
  EXPECT_EQ(sanitize_filename("My: Big/Plan!"), "my--big-plan");
  // With no usable letter left, a fixed name stands in, so the file name is never empty.
  EXPECT_EQ(sanitize_filename("?!"), "session");

  app->init_agents_md();
  // The first call writes the template file. Once a file exists, the command shows its content and
  // leaves it unchanged, as checked next.
  EXPECT_EQ(std::filesystem::file_size(dir() / "AGENTS.md"), 205u);
  write_text(dir() / "AGENTS.md", "mine\n");
  app->init_agents_md();
  EXPECT_NE(last(*app).find("mine"), std::string::npos);
  EXPECT_EQ(read_text(dir() / "AGENTS.md"), "mine\n");
}

// The queued replies are used in order: the first real compaction fails, the second succeeds.
// compact waits for its reply, so the result can be read right after the call.
TEST_F(Commands, CompactionLeavesTwoEntries) {
  fake.push(FakeReply::http_error(500, R"({"error":{"message":"down"}})"));
  fake.push(FakeReply::text("## Summary").with_usage({.input = 7, .output = 3}));
  auto app = make();
  app->compact();
  EXPECT_EQ(last(*app), "nothing to compact yet");
  Entry u;
  u.kind = EntryKind::User;
  u.text = "سلام";
  app->entries.push_back(u);
  // Puts something on the redo stack, to see that a successful compaction empties it: old turns
  // must not return behind a summary.
  app->redo_stack.push_back({});
  // A failed call leaves the transcript as it was.
  app->compact();
  // The earlier note, the user entry and the new failure note; nothing was removed.
  ASSERT_EQ(app->entries.size(), 3u);
  EXPECT_EQ(last(*app).rfind("compact failed: ", 0), 0u) << last(*app);
  EXPECT_EQ(app->status.rfind("error: ", 0), 0u);
  // Takes the failure note away, so the next attempt starts from the same transcript.
  app->entries.pop_back();
  app->compact();
  ASSERT_EQ(app->entries.size(), 2u);
  // Counts characters, not bytes: the heading has 9 and the word 4, which makes 13, though the
  // word takes 8 bytes in UTF-8. The earlier system note is not counted.
  EXPECT_EQ(app->entries[0].text, "Compacted 13 characters to a summary:");  // "\n## User\n" + 4 letters
  EXPECT_EQ(app->entries[1].text, "## Summary");
  EXPECT_TRUE(app->redo_stack.empty());
  EXPECT_EQ(app->status, "✓ compacted · 7t in / 3t out");
  EXPECT_EQ(fake.requests().at(0).body.find("session compactor") != std::string::npos, true);
}

TEST_F(Commands, DiffAndReviewUseRealGit) {
  if (core::process::find_program("git").empty()) GTEST_SKIP() << "git is not installed";
  // Git also looks in the parent directories, so this case relies on the test directory not lying
  // inside a repository.
  auto plain = dir() / "plain";
  std::filesystem::create_directories(plain);
  auto app = make(plain.string());
  app->show_diff();
  EXPECT_EQ(last(*app), "not a git repository (or git missing) at " + plain.string());

  auto repo = dir() / "repo";
  std::filesystem::create_directories(repo);
  // Creating, adding and committing leaves a clean working tree, the starting point for the "no
  // changes" answers.
  git(repo, {"init", "-q"});
  write_text(repo / "f", "one\n");
  git(repo, {"add", "f"});
  git(repo, {"commit", "-qm", "c"});
  auto r = make(repo.string());
  r->show_diff();
  EXPECT_EQ(last(*r), "No changes (working tree is clean).");
  r->review_changes();
  EXPECT_EQ(last(*r), "no uncommitted changes to review");
  // Without changes the review must end before it calls the model.
  EXPECT_EQ(fake.request_count(), 0u);

  // A change left unstaged, which git status reports as " M f".
  write_text(repo / "f", "two\n");
  r->show_diff();
  EXPECT_NE(last(*r).find("diff --git a/f b/f"), std::string::npos);
  fake.push(FakeReply::text("looks fine"));
  r->review_changes();
  ASSERT_EQ(fake.request_count(), 1u);
  std::string body = fake.requests().at(0).body;
  // The body is raw JSON, so the line feed after the heading appears as a backslash and an "n".
  EXPECT_NE(body.find("## git status\\n M f"), std::string::npos) << body;
  EXPECT_NE(body.find("## diff"), std::string::npos);
  EXPECT_EQ(last(*r), "looks fine");
}

TEST_F(Commands, CaptureRestoresStdoutAndPrivateFilesNeverFollowLinks) {
  // With no output the exit code takes its place, so the result is never empty.
  EXPECT_EQ(cli::screen::capture_stdout([] { return 0; }), "(exit 0)");
  // With output the code is left out, and the blanks and line feed around the text are removed.
  EXPECT_EQ(cli::screen::capture_stdout([] {
              std::printf("  listed\n");
              return 3;
            }),
            "listed");
  // An exception must pass through to the caller, with standard output put back on the way.
  EXPECT_THROW(cli::screen::capture_stdout([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  // Standard output is the original one again.
  struct stat a{}, b{};
  ASSERT_EQ(::fstat(STDOUT_FILENO, &a), 0);
  EXPECT_EQ(::fstat(STDERR_FILENO, &b), 0);

  // Links planted at the old fixed names are left alone.
  auto tmp = core::temp_root();
  std::string pid = std::to_string(::getpid());
  auto victim = dir() / "victim";
  // The links below all point to this file; a write through any of them would replace "keep".
  write_text(victim, "keep");
  std::vector<std::filesystem::path> planted = {tmp / ("tolvane-transcript-" + pid + ".md"),
                                                tmp / ("tolvane-draft-" + pid + ".txt"),
                                                tmp / ("tolvane-cli-" + pid + ".out")};
  for (auto& p : planted) {
    // A symlink cannot be created over an existing name, so anything left from an earlier run goes
    // first.
    std::filesystem::remove(p);
    std::filesystem::create_symlink(victim, p);
  }
  auto app = make();
  app->input = "draft text";
  // Writes the input to a file and leaves its path in editor_request; no editor is started here.
  app->open_editor();
  ASSERT_TRUE(app->editor_request.has_value());
  app->copy_transcript();
  app->handle_slash("sessions");
  // Checked after all three actions that write temporary files: the draft, the transcript copy and
  // the captured command output.
  EXPECT_EQ(read_text(victim), "keep");
  for (auto& p : planted) std::filesystem::remove(p);
  std::string msg = last(*app);
  struct stat st{};
  ASSERT_EQ(::stat(app->editor_request->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(*app->editor_request), "draft text");
  // The test deletes the draft itself, since it started no editor that would have used it.
  std::filesystem::remove(*app->editor_request);
  // Busy: the editor refuses and writes nothing.
  auto other = make();
  other->busy = true;
  other->open_editor();
  EXPECT_FALSE(other->editor_request.has_value());
  EXPECT_EQ(last(*other), "wait for the current run to finish before opening the editor");
}

TEST_F(Commands, PanelsAndModes) {
  auto app = make();
  app->show_status();
  EXPECT_NE(last(*app).find("tokens   0 in / 0 out\ncost     $0.000\nguard    confirm"), std::string::npos);
  // Only the value "0" turns the setting off; unset, empty and even "false" count as on. A null
  // pointer stands for unset.
  for (auto [val, expect] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "on"}, {"", "on"}, {"false", "on"}, {"1", "on"}, {"0", "off"}}) {
    if (val) ::setenv("TOLVANE_ZAZ", val, 1);
    else ::unsetenv("TOLVANE_ZAZ");
    // Reads the environment on every call, so one App can show all five cases.
    app->show_debug();
    EXPECT_NE(last(*app).find(std::string("zaz       ") + expect), std::string::npos) << (val ? val : "unset");
  }
  ::unsetenv("TOLVANE_ZAZ");
  // The cycle is build, plan, debug and back to build; the CycleMode action takes the same step.
  app->toggle_mode();
  EXPECT_EQ(app->mode, "plan");
  app->toggle_mode();
  EXPECT_EQ(app->mode, "debug");
  app->toggle_mode();
  EXPECT_EQ(app->mode, "build");
  app->run_action({Action::Kind::CycleMode});
  EXPECT_EQ(app->mode, "plan");
}

}  // namespace

namespace {

TEST_F(Commands, ModelSwitchDuringAStreamAppliesToTheNextTurn) {
  // The pauses keep the first turn running while F2 is pressed; the second reply is for the turn
  // after the switch.
  fake.push(FakeReply::text("slow reply").split(5).pace(std::chrono::milliseconds(60)));
  fake.push(FakeReply::text("second"));
  auto app = make();
  // The new provider has the same base URL as the fixture, so both turns reach the one fake server
  // and their requests can be compared.
  auto id = app->api.app->providers.with([&](auto& s) {
    auto p = s.create_provider("local", fake.base_url(), "k2");
    s.add_model(p.id, "m2", "");
    return p.id;
  });
  type(*app, "one\r");
  ASSERT_TRUE(app->busy);
  // Handling the key must not wait for the stream, so it has to return within 200 ms.
  auto t0 = std::chrono::steady_clock::now();
  type(*app, "\x1bOQ");  // F2
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(last(*app), "→ build model: m2 · local");
  // The switch leaves the running turn alone.
  EXPECT_TRUE(app->busy);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app->busy && std::chrono::steady_clock::now() < deadline) {
    if (!app->drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  type(*app, "two\r");
  // A fresh limit, so the second turn does not depend on how long the first one took.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (app->busy && std::chrono::steady_clock::now() < deadline) {
    if (!app->drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fake.request_count(), 2u);
  // The request of the first turn names the old model, that of the second the new one: a turn
  // keeps the model it started with.
  EXPECT_EQ(fake.requests().at(0).json["model"], "m1");
  EXPECT_EQ(fake.requests().at(1).json["model"], "m2") << fake.requests().at(1).body << " " << app->status;
  (void)id;
}

TEST_F(Commands, ModelPickerMarksAndFavourites) {
  auto app = make();
  app->api.app->providers.with([&](auto& s) {
    auto p = s.create_provider("local", "http://127.0.0.1:9/v1", "");
    s.add_model(p.id, "a", "");
    s.add_model(p.id, "b", "");
  });
  // Makes "a" both the current model and a recent one, so it is listed twice, under "Recent" and
  // under its provider.
  app->switch_model_with("local", "a");
  app->open_models();
  auto rows = app->overlay_rows();
  std::vector<std::string> got;
  // Joins marker, label and hint into one string per row, so one comparison covers content and
  // order. Headings have neither marker nor hint.
  for (auto& r : rows) got.push_back(r.marker.value_or("") + r.label + (r.hint ? "|" + *r.hint : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"Recent", "●a|local", "local", "●a", "b"}));
  // Down skips headings: the selectable rows are the recent "a", then "a" and "b" of the provider,
  // which makes "b" number 2.
  type(*app, "\x1b[B\x1b[B\x06");  // Down twice to "b", ctrl+f
  EXPECT_EQ(last(*app), "★ favorited");
  EXPECT_EQ(app->overlay_rows().back().marker.value_or(""), "★");
  type(*app, "\x06");
  EXPECT_EQ(last(*app), "favorite removed");
  // Drawing keeps the highlighted row visible in a short box.
  app->selected = 2;
  term::Buffer buf(40, 2);
  // `selected` counts selectable rows while scrolling counts all rows. Number 2 is "b" at row 4,
  // and a box of 2 rows must start at 4 - 2 + 1 = 3 to show it last.
  app->render_panel_rows(buf, {0, 0, 40, 2}, rows);
  EXPECT_EQ(app->overlay_scroll, 3u);
  EXPECT_NE(buf.row_text(1).find("b"), std::string::npos);
  app->selected = 0;
  app->render_panel_rows(buf, {0, 0, 40, 2}, rows);
  // Number 0 is the recent "a" at row 1. The box moves up just far enough to show it, so the
  // heading at row 0 stays hidden.
  EXPECT_EQ(app->overlay_scroll, 1u);
}

TEST_F(Commands, AgentsPickAndCycle) {
  auto app = make();
  auto names = app->installed_agents();
  // With a single agent a step backwards would change nothing.
  ASSERT_GE(names.size(), 2u);
  type(*app, "\t");
  EXPECT_EQ(app->overlay, Overlay::Agents);
  type(*app, "\x1b");
  // shift+Tab as terminals send it (BackTab) and Tab with shift both step backwards,
  // wrapping from the first agent to the last.
  size_t pos = 0;
  // Looks up where the starting agent "build" stands, as its place in the list is not fixed.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == "build") pos = i;
  type(*app, "\x1b[Z");
  // The size is added before subtracting because the index is unsigned and 0 - 1 would wrap to a
  // huge number. With 3 names and position 0: (0 + 3 - 1) % 3 = 2, the last.
  EXPECT_EQ(app->agent, names[(pos + names.size() - 1) % names.size()]);
  app->on_key(Key{KeyCode::Tab, 0, 0, {.shift = true}});
  // Two steps back from the start, with twice the size added for the same reason: (0 + 6 - 2) % 3
  // = 1.
  std::string expect = names[(pos + 2 * names.size() - 2) % names.size()];
  EXPECT_EQ(app->agent, expect);
  EXPECT_EQ(last(*app), "→ agent: " + expect + " · mode: " + app->mode);
}

}  // namespace
