// The plain fallback screen in process: keys fed as real input bytes through the key decoder,
// slash commands and flows against a real provider store in a temporary data directory,
// replies from the fake provider on loopback, and the drawn bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cli/entry.hpp"
#include "cli/screen/plain.hpp"
#include "core/unicode.hpp"
#include "md/width.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace cli::screen;
using cli::app::term::Key;
using cli::app::term::KeyDecoder;
using stores::providers::ProviderStore;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// Feeds raw key bytes to the plain screen's handlers in process and checks the state, store and
// drawn bytes that result. type() decodes bytes into keys and passes them to on_key() with the
// shared ctx and s; line() does the same with Enter at the end. A prompt starts a worker whose
// messages wait in ctx->rx until finish_reply() passes them to apply(), so a reply changes nothing
// in s before a test asks for it. The base SetUp() must run first, because the context is built on
// its data directory.
class Plain : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    // Pins the size that term_size() reports, so results do not depend on the terminal the tests
    // run in. A test may overwrite both variables, since TearDown() unsets them.
    setenv("COLUMNS", "100", 1);
    setenv("LINES", "30", 1);
    cli::ModelConfig c;
    c.model = "m1";
    c.provider = "openai";
    c.api_key = "k";
    c.api_base = fake.base_url();
    ctx = std::make_unique<Context>(cli::api_state(), c, dir().string(), "confirm");
    // Each mode keeps its own model name, so all of them start as m1; later checks can then tell
    // which one a command changed.
    s.model = s.build_model = s.plan_model = s.debug_model = "m1";
  }
  void TearDown() override {
    // The context goes first, while the data directory it was built on is still set up.
    ctx.reset();
    unsetenv("COLUMNS");
    unsetenv("LINES");
    DataDirTest::TearDown();
  }
  // Types bytes as a terminal sends them; true when a key asked to quit.
  bool type(std::string_view bytes) {
    // A new decoder for each call means an escape sequence must be passed whole in one string.
    // flush() then releases what is still held, so a lone \x1b, which could also begin a sequence,
    // is not left waiting.
    KeyDecoder d;
    bool quit = false, input_only = false;
    auto keys = d.feed(bytes);
    for (Key k : d.flush()) keys.push_back(k);
    // on_key() stands left of the || so that keys after a quit key are still handled; the other
    // way round, they would be skipped.
    for (Key k : keys) quit = on_key(*ctx, s, k, input_only) || quit;
    return quit;
  }
  bool line(std::string_view text) { return type(std::string(text) + "\r"); }
  std::string last() const { return s.entries.empty() ? "" : s.entries.back().text; }
  // Returns the store's id, which the removal and deletion tests need. The key is made from the
  // name, so a test can tell whose key ended up in the configuration.
  std::string add_provider(const std::string& name, std::vector<std::string> models) {
    return ctx->api.app->providers.with([&](ProviderStore& st) {
      auto p = st.create_provider(name, "http://127.0.0.1:1/" + name, "key-" + name);
      for (auto& m : models) st.add_model(p.id, m, "");
      return p.id;
    });
  }
  // Handles worker messages until the reply ends.
  void finish_reply() {
    auto clock = core::system_clock();
    while (s.streaming) {
      // The wait for each message is bounded, so a silent worker fails the test instead of hanging
      // it. The ASSERT leaves only this helper; the calling test goes on with its next line.
      auto m = ctx->rx.recv_for(*clock, std::chrono::seconds(10));
      ASSERT_TRUE(m) << "no message from the worker";
      apply(*ctx, s, std::move(*m));
    }
  }
  FakeProvider fake;
  std::unique_ptr<Context> ctx;
  Screen s;
};

TEST_F(Plain, ProviderPickerNumbersAndEndings) {
  add_provider("alpha", {});
  add_provider("beta", {});
  struct Case {
    const char* answer;
    const char* line;
  } cases[] = {
      {"3", "Enter the base URL (e.g. https://api.example.com/v1) — empty to cancel:"},
      {"+3", "Enter the base URL (e.g. https://api.example.com/v1) — empty to cancel:"},
      {"4", "No such provider number."},
      {"0", "No such provider number."},
      {"-1", "Cancelled."},
      {"abc", "Cancelled."},
      {"", "Cancelled."},
      {"99999999999999999999999", "Cancelled."},
  };
  // Two providers take numbers 1 and 2, so 3 is the entry for a new one. Numbers outside the list,
  // 0 and 4, are refused by number, while text, a negative number, an empty line and a number too
  // large for 64 bits all cancel.
  for (const Case& c : cases) {
    // An accepted answer leaves the flow waiting for a URL, so it is reset to let the next
    // /connect start afresh.
    s.flow = Flow{};
    line("/connect");
    ASSERT_EQ(s.flow.state, Flow::State::Connect);
    EXPECT_NE(last().find("\n  3.  + add a new provider"), std::string::npos);
    line(c.answer);
    EXPECT_EQ(last(), c.line) << c.answer;
    // Compares two truths: the flow stands at BaseUrl exactly when the expected line is the URL
    // prompt.
    EXPECT_EQ(s.flow.state == Flow::State::BaseUrl, std::string(c.line).starts_with("Enter")) << c.answer;
  }
}

TEST_F(Plain, NewProviderIsNamedAfterHostAndItsKeyIsMasked) {
  line("/connect");
  // With an empty store the entry for a new provider is number 1; after the first one is saved,
  // the same entry is number 2.
  line("1");
  line("http://127.0.0.1:9999/v1");
  EXPECT_EQ(last(), "Now enter the API key (empty to cancel):");
  // Sent without Enter, so the half-finished answer can be inspected: nine characters give nine
  // bullets.
  type("sk-secret");
  EXPECT_EQ(shown_input(s), "•••••••••");
  std::string frame;
  draw(s, frame);
  // The mask must hold in the bytes sent to the terminal too, not only in the text of the input
  // row.
  EXPECT_EQ(frame.find("sk-secret"), std::string::npos);
  type("\r");
  EXPECT_EQ(last(), "→ provider `127.0.0.1:9999` added (http://127.0.0.1:9999/v1). Add models with `/model +`.");
  auto list = provider_list(ctx->api);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].second, "127.0.0.1:9999");

  // An empty key cancels the whole flow and saves nothing.
  line("/connect");
  line("2");
  line("/v1");
  line("");
  EXPECT_EQ(last(), "Cancelled.");
  EXPECT_EQ(provider_list(ctx->api).size(), 1u);
}

TEST_F(Plain, RemovalConfirmationWords) {
  std::string id = add_provider("alpha", {});
  for (auto [answer, removes] : std::vector<std::pair<const char*, bool>>{
           {"Y", true}, {"YES", true}, {"yes", true}, {"n", false}, {"", false}, {"ok", false}}) {
    // The model is put back at the start of each round, because a confirmed removal takes it out
    // of the store.
    ctx->api.app->providers.with([&](ProviderStore& st) { st.add_model(id, "gone", ""); });
    line("/model -");
    // The first number picks the provider, the second the model; only then does the question come.
    line("1");
    EXPECT_NE(last().find("\n  1.  gone"), std::string::npos);
    line("1");
    EXPECT_EQ(last(), "Remove `gone` from `alpha`? (y/n)");
    line(answer);
    EXPECT_EQ(last(), removes ? "→ model `gone` removed from `alpha`." : "Cancelled.") << answer;
    size_t left = ctx->api.app->providers.with([&](ProviderStore& st) { return st.get_provider(id)->models.size(); });
    EXPECT_EQ(left, removes ? 0u : 1u) << answer;
    // After a refusal the model is still there, so it is taken out by hand and the next round
    // again lists `gone` alone.
    if (!removes) ctx->api.app->providers.with([&](ProviderStore& st) { st.remove_model(id, "gone"); });
  }
}

TEST_F(Plain, StoreRefusalShowsItsReasonAndNoSuccessLine) {
  std::string id = add_provider("alpha", {});
  line("/model +");
  line("1");
  // The provider is deleted between the two answers.
  ctx->api.app->providers.with([&](ProviderStore& st) { st.delete_provider(id); });
  // The flow still knows the name `alpha` from the first answer, so the refusal can name a
  // provider that no longer exists.
  line("m9");
  EXPECT_EQ(last(), "provider `alpha` not found.");
  // Looks through the whole transcript, since a success line would be wrong at any position, not
  // just the last.
  for (const Entry& e : s.entries) EXPECT_EQ(e.text.find("added to"), std::string::npos);

  // A provider gone before its models are listed has nothing to remove.
  add_provider("beta", {"x"});
  line("/model rm");
  ctx->api.app->providers.with([&](ProviderStore& st) {
    for (auto& p : st.list()) st.delete_provider(p.id);
  });
  line("1");
  EXPECT_EQ(last(), "`beta` has no models to remove.");
}

TEST_F(Plain, ModelPickerSwitchesToTheFirstProviderWithTheModel) {
  line("/model");
  EXPECT_EQ(last(), "No models configured — `/connect` to add a provider, then `/model +` to add a model.");
  // With nothing to choose from, no flow may stay open, or the next line would be taken as its
  // answer.
  EXPECT_FALSE(s.flow.active());
  add_provider("a", {"shared"});
  add_provider("b", {"shared", "own"});
  // The store lists providers in its own order; the later provider's "shared" is picked.
  auto order = provider_list(ctx->api);
  bool a_first = order[0].second == "a";
  std::string earlier = order[0].second;
  line("/mode plan");
  line("/models");
  EXPECT_TRUE(last().starts_with("Pick a model for plan mode (current: m1):\n  1.  " + earlier + " · shared")) << last();
  // With a first the rows are a·shared, b·shared, b·own, so 2 is the later `shared`. With b first
  // its two models fill rows 1 and 2, so 3 is. Either way the choice resolves by model name to the
  // earlier provider, as the next checks show.
  line(a_first ? "2" : "3");
  EXPECT_EQ(last(), "→ plan model: shared · " + earlier);
  EXPECT_EQ(ctx->config->snapshot().provider, earlier);
  EXPECT_EQ(ctx->config->snapshot().api_key, "key-" + earlier);
  EXPECT_EQ(s.plan_model, "shared");
  // Only the model of the current mode changes; build keeps its own.
  EXPECT_EQ(s.build_model, "m1");
  line("/models");
  line("0");
  EXPECT_EQ(last(), "No such model number.");
}

TEST_F(Plain, ModesUndoRedoAndSimpleCommands) {
  line("/mode x");
  EXPECT_EQ(last(), "unknown mode `x` — use `build`, `plan`, or `debug`");
  EXPECT_EQ(s.mode, "build");
  line("/mode p");
  EXPECT_EQ(s.mode, "plan");
  line("/mode r");
  EXPECT_EQ(s.mode, "build");
  // m1 comes from the configuration while the store is empty, hence the remark after its name.
  EXPECT_EQ(last(), "→ mode: build · model: m1 (no longer in providers)");

  size_t before = s.entries.size();
  line("/");
  EXPECT_EQ(s.entries.size(), before);
  line("/ help");
  // /help adds more than one entry and the command list is the one before the last.
  EXPECT_TRUE(s.entries[s.entries.size() - 2].text.starts_with("Commands: /help ·"));

  line("/undo");
  EXPECT_EQ(last(), "nothing to undo");
  // The turns are written straight into the transcript, so undo can be tested without a worker.
  for (const char* t : {"one", "two"}) {
    s.entries.emplace_back("you", t);
    s.entries.emplace_back("ai", std::string("reply ") + t);
  }
  // Undo cuts from the last "you" entry to the end: here `two` and its reply. Its own notice is
  // then added.
  line("/undo");
  EXPECT_EQ(last(), "undo: removed 2 entries — /redo restores them");
  // This time the cut starts at `one` and takes its reply and the notice of the first undo, which
  // makes three.
  line("/undo");
  EXPECT_EQ(last(), "undo: removed 3 entries — /redo restores them");
  line("/redo");
  EXPECT_EQ(last(), "redo: restored 3 entries");
  // From the end: the redo notice, the first undo's notice, the reply, then `one`, so the prompt
  // is fourth from last.
  EXPECT_EQ(s.entries[s.entries.size() - 4].text, "one");

  line("/timestamps");
  EXPECT_EQ(last(), "→ timestamps: on");
  line("/timestamps");
  EXPECT_EQ(last(), "→ timestamps: off");
  line("/nope");
  EXPECT_EQ(last(), "unknown command `/nope` — try `/help`");
  // Set by hand with no worker behind it; the commands look only at this state.
  s.streaming = true;
  for (const char* c : {"/undo", "/redo", "/compact"}) {
    line(c);
    EXPECT_EQ(last(), "wait for the current run to finish first") << c;
  }
  line("/new");
  EXPECT_EQ(last(), "New session started.");
  EXPECT_EQ(s.entries.size(), 1u);
  // A piece of the old reply may still arrive after /new and must not appear in the new session.
  apply(*ctx, s, StreamMsg{StreamMsg::Text{"late piece"}});
  EXPECT_EQ(last(), "New session started.");
}

TEST_F(Plain, ExportReviewAndTimeline) {
  // A fresh data directory has no sessions folder yet: the export creates it.
  ASSERT_FALSE(std::filesystem::exists(dir() / "sessions"));
  line("/rename");
  line("  My Session!  ");
  EXPECT_EQ(last(), "→ session renamed to `My Session!`.");
  s.entries.emplace_back("you", "hello  \n");
  s.entries.emplace_back("ai", "hi there");
  line("/export");
  // The title is lowercased and the space and the exclamation mark each become a hyphen, which
  // leaves one at the end.
  auto path = dir() / "sessions" / "export-my-session-.md";
  // The four are the rename prompt, its confirmation and the two messages. The count includes the
  // notices although the file below holds only the messages, with trailing blanks cut.
  EXPECT_EQ(last(), "→ exported 4 entries to " + path.string());
  EXPECT_EQ(testing_support::read_file(path), "\n## User\n\nhello\n\n## Assistant\n\nhi there\n");
  // A failure names the file it could not write.
  std::filesystem::remove_all(dir() / "sessions");
  // A plain file where the folder should be makes the write fail.
  testing_support::write_file(dir() / "sessions", "not a folder");
  line("/export");
  EXPECT_TRUE(last().starts_with("export failed: " + path.string() + ": ")) << last();
  std::filesystem::remove(dir() / "sessions");

  line("/review");  // the data directory is no git work tree
  EXPECT_EQ(last(), "no uncommitted changes to review");

  s.entries.emplace_back("tool", std::string(80, 'x') + "\nmore");
  line("/timeline");
  std::string t = last();
  // The four entries from before, the two export lines, the review line and the tool entry make
  // eight, numbered from 0.
  EXPECT_TRUE(t.starts_with("Session `My Session!` — 8 entries:\n  0  ")) << t;
  EXPECT_NE(t.find("  5  ") , std::string::npos);
  // Only the first line of an entry is shown: 59 characters and the ellipsis fill 60 columns.
  EXPECT_NE(t.find("sys  " + std::string(59, 'x') + "…"), std::string::npos) << t;
}

// A pasted block stays in the input until Enter and is shown on the input row: line feeds
// as "↵", a long text as the part before the cursor.
TEST_F(Plain, PasteStaysInTheInputRow) {
  // Between the paste markers a line end does not send the prompt, and \r\n counts as one line
  // feed.
  type("\x1b[200~line 1\r\nline 2\nline 3\x1b[201~");
  EXPECT_EQ(s.input, "line 1\nline 2\nline 3");
  EXPECT_TRUE(s.entries.empty());
  s.width = 100;
  auto [text, col] = input_view(s);
  EXPECT_EQ(text, "line 1↵line 2↵line 3");
  // Two columns for the "> " prompt, then three times six characters and two arrows.
  EXPECT_EQ(col, 2u + 20u);
  std::string log;
  for (int i = 1; i <= 50; ++i) log += "2026-12-18 12:00:" + std::to_string(10 + i) + " INFO step " + std::to_string(i) + "\n";
  s.input.clear();
  s.cursor = 0;
  type("\x1b[200~" + log + "\x1b[201~");
  EXPECT_EQ(s.input, log);
  std::tie(text, col) = input_view(s);
  EXPECT_TRUE(text.starts_with("…")) << text;
  EXPECT_TRUE(text.ends_with("INFO step 50↵")) << text;
  // Of 100 columns the prompt takes two and one stays free on the right for the cursor after the
  // text.
  EXPECT_LE(unicode::str_width(text), 97u);
  EXPECT_EQ(col, 2u + unicode::str_width(text));
  line("");
  ASSERT_GE(s.entries.size(), 1u);
  // The input keeps the final line feed, but the prompt is trimmed when sent. The reply's entry
  // follows it, so it is second from last.
  EXPECT_EQ(s.entries[s.entries.size() - 2].text, std::string(core::text::trim(log)));
}

TEST_F(Plain, InputKeysWorkOnTheCurrentLine) {
  type("first\x0asecond");  // ctrl+j between the lines
  EXPECT_EQ(s.input, "first\nsecond");
  // The cursor moves from the end to between `seco` and `nd`, and ctrl+k cuts the rest.
  type("\x02\x02\x0b");  // two left, ctrl+k
  EXPECT_EQ(s.input, "first\nseco");
  type("\x15");  // ctrl+u
  EXPECT_EQ(s.input, "first\n");
  // Home goes to the start of the whole input, not of the empty last line. The literal is split
  // because b and d are hex digits and would otherwise join the \x1b escape.
  type("\x01one two \x1b" "b\x1b" "d");  // home, text, alt+b, alt+d
  EXPECT_EQ(s.input, "one  first\n");
  // End likewise goes past the final line feed; ctrl+w then removes it together with `first`.
  type("\x05\x17");  // end, ctrl+w
  EXPECT_EQ(s.input, "one  ");
  s.input.clear();
  s.cursor = 0;
  s.history = {"a", "b"};
  // A position equal to the history's size means past the newest entry, where the input is empty.
  s.history_pos = 2;
  type("\x1b[1;3A");  // alt+up
  EXPECT_EQ(s.input, "b");
  type("\x1b[1;3B\x1b[1;3B");  // alt+down past the newest entry
  EXPECT_EQ(s.input, "");
  // Offsets are bytes: é takes two, so `héllo` and the blank fill 0 to 6 and the second word
  // starts at 7.
  EXPECT_EQ(word_start("héllo wörld  ", 13), 7u);
  EXPECT_TRUE(line("  :q  "));
  EXPECT_FALSE(line(":quit"));  // a prompt
  EXPECT_EQ(s.entries[s.entries.size() - 2].text, ":quit");
  // `:quit` went out as a prompt, so its worker is followed to the end before the context goes.
  finish_reply();
}

TEST_F(Plain, TermSizeFromTheEnvironment) {
  struct Case {
    const char* cols;
    const char* lines;
    bool from_env;
  } cases[] = {{"120", "40", true}, {" +120 ", "40", true}, {"10", "40", false}, {"120", "5", false},
               {"abc", "x", false}, {"120", "70000", false}};
  for (const Case& c : cases) {
    setenv("COLUMNS", c.cols, 1);
    setenv("LINES", c.lines, 1);
    auto [w, h] = term_size();
    if (c.from_env) {
      EXPECT_EQ(w, 120u);
      EXPECT_EQ(h, 40);
    } else {
      // The fallback depends on where the tests run, so only the lower limits and the absence of
      // the refused pair can be checked.
      EXPECT_GE(w, 20u) << c.cols << " " << c.lines;
      EXPECT_GE(h, 8) << c.cols << " " << c.lines;
      EXPECT_FALSE(w == 120 && h == 40);
    }
  }
  setenv("COLUMNS", "120", 1);
  unsetenv("LINES");
  EXPECT_EQ(term_size().first, 120u);  // rows from the terminal, or 24
}

TEST_F(Plain, DrawHeaderClipAndNarrowWrap) {
  std::string out;
  draw(s, out);
  EXPECT_NE(out.find("\x1b[38;5;7mTolVane  ○ [build] m1  in:0  out:0  $0.000   ready · /help for commands\x1b[39m"),
            std::string::npos);
  setenv("COLUMNS", "20", 1);
  s.width = 20;
  s.entries.emplace_back("you", "alpha beta gamma delta epsilon zeta");
  // An entry keeps its wrapped lines, so they are built after the width is set.
  s.entries.back().build_lines(s.wrap_width());
  out.clear();
  draw(s, out);
  EXPECT_EQ(s.wrap_width(), 20u);
  // The header is cut to exactly 20 columns, the ellipsis included.
  EXPECT_NE(out.find("\x1b[38;5;7mTolVane  ○ [build] …\x1b[39m"), std::string::npos);
  for (const auto& l : s.entries.back().lines) EXPECT_LE(l.size(), 20u) << l;
  EXPECT_NE(out.find("\x1b[38;5;14m─ you ─\x1b[39m"), std::string::npos);
}

TEST_F(Plain, ScrollingPastTheTopUntilTheNextPiece) {
  s.entries.emplace_back("you", "question");
  s.entries.back().build_lines(s.wrap_width());
  Entry reply("ai", "");
  // An unfinished reply is what the later text piece is added to.
  reply.done = false;
  s.entries.push_back(reply);
  s.height = 30;
  type("\x1b[5~\x1b[5~\x1b[A");  // page up twice, up
  // A page is the height less three rows, 27 here, so two pages and one line give 55. The offset
  // is not held to the length of the short transcript, which is why the next frame shows none of
  // it.
  EXPECT_EQ(s.scroll, 2 * 27 + 1u);
  std::string out;
  draw(s, out);
  EXPECT_EQ(out.find("─ you ─"), std::string::npos);
  apply(*ctx, s, StreamMsg{StreamMsg::Text{"piece"}});
  EXPECT_EQ(s.scroll, 0u);
  out.clear();
  draw(s, out);
  EXPECT_NE(out.find("─ you ─"), std::string::npos);
  EXPECT_NE(out.find("piece"), std::string::npos);
  apply(*ctx, s, StreamMsg{StreamMsg::Tool{"read_file"}});
  EXPECT_EQ(s.status, "⚙ read_file");
}

TEST_F(Plain, StreamedReplyFailureAndRefusedSecondPrompt) {
  fake.push(FakeReply::text("**Hello** there").with_usage({.input = 7, .output = 3}).split(4));
  line("hi");
  EXPECT_EQ(s.status, "thinking…");
  // Refused on every run, however fast the worker is: streaming ends only when finish_reply()
  // applies its messages.
  line("again");
  EXPECT_EQ(last(), "wait for the current run to finish first");
  finish_reply();
  ASSERT_GE(s.entries.size(), 3u);
  // Entry 0 is the prompt and 1 its reply; the refusal came after them and must not disturb where
  // the text goes.
  const Entry& reply = s.entries[1];
  EXPECT_EQ(reply.text, "**Hello** there");
  EXPECT_TRUE(reply.done);
  EXPECT_TRUE(s.status.starts_with("✓ 7·3t · $")) << s.status;
  EXPECT_EQ(s.input_total, 7u);

  fake.push(FakeReply::http_error(500, R"({"error":{"message":"boom"}})"));
  line("fail please");
  finish_reply();
  EXPECT_TRUE(s.status.starts_with("error: ")) << s.status;
  // A failed reply is never marked done, so the frame still draws its cursor block.
  EXPECT_FALSE(s.entries.back().done);
  std::string out;
  draw(s, out);
  EXPECT_NE(out.find("  ▌"), std::string::npos);
}

TEST_F(Plain, WorkerThatCannotStartEndsTheReplyWithAnError) {
  // Throws what std::thread throws when the system has no thread to give.
  ctx->spawn = [](auto, auto, auto, auto, auto) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  line("hi");
  // Were this left true, every later prompt would be refused.
  EXPECT_FALSE(s.streaming);
  EXPECT_TRUE(s.status.starts_with("error: the reply worker could not start")) << s.status;
  line("/help");  // the screen goes on
  EXPECT_EQ(s.entries.back().text.substr(0, 12), "Type a reque");
}

TEST_F(Plain, EscCancelsOnlyTheFlow) {
  s.streaming = true;
  line("/rename");
  type("\x1b");
  EXPECT_EQ(last(), "(wizard cancelled)");
  // The first Esc is used up by the flow and the running reply is untouched; with no flow left,
  // the second one sets the abort flag.
  EXPECT_FALSE(ctx->abort->load());
  type("\x1b");
  EXPECT_TRUE(ctx->abort->load());
  EXPECT_EQ(s.status, "cancelling…");
  EXPECT_FALSE(type("\x03"));  // ctrl+c while streaming interrupts only
  EXPECT_EQ(s.status, "interrupting…");
  s.streaming = false;
  // Idle again, the same key now asks to quit.
  EXPECT_TRUE(type("\x03"));
}

}  // namespace
