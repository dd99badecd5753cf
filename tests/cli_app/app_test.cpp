// The application state of the full-screen interface against the fake provider on loopback:
// turns, worker messages, keys and the drawn frames (in the memory backend's cell grid).
#include <gtest/gtest.h>

#include <thread>

#include "cli/app/app.hpp"
#include "cli/entry.hpp"
#include "fake_provider.hpp"
#include "test_support.hpp"

namespace {

using namespace cli::app;
using term::Key;
using term::KeyCode;
using testing_support::FakeProvider;
using testing_support::FakeReply;

// Runs an App without a terminal: make points it at the fake provider, type turns bytes into keys,
// finish applies what the worker thread sends, and screen draws into memory. App state changes on
// the test thread when a key is handled or messages are drained, so a test has to drain before it
// looks at a reply.
class AppTest : public testing_support::DataDirTest {
 protected:
  // Without a key the App starts with no usable provider, which the status line reports. The
  // directory "/tmp" and the guard "confirm" come back in the system prompt that a test compares.
  std::unique_ptr<App> make(bool with_key = true) {
    cli::ModelConfig c;
    c.model = "m1";
    c.provider = "openai";
    if (with_key) c.api_key = "k";
    c.api_base = fake.base_url();
    return std::make_unique<App>(cli::api_state(), c, "/tmp", "confirm");
  }
  // Applies worker messages until the turn has ended.
  static void finish(App& app) {
    // The limit keeps a stuck turn from hanging the run. The loop then just stops, so a caller
    // sees the failure through `busy` or its other checks.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.busy && std::chrono::steady_clock::now() < deadline) {
      if (!app.drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Picks up messages that were queued behind the one that ended the turn.
    app.drain();
  }
  // Drawing also updates layout fields of the App such as wrap_width and page_height, so tests
  // read those after calling this. The cursor position that draw reports is dropped.
  static std::string screen(App& app, uint16_t w, uint16_t h) {
    term::Buffer buf(w, h);
    std::optional<std::pair<uint16_t, uint16_t>> cur;
    app.draw(buf, cur);
    std::string out;
    for (uint16_t y = 0; y < h; ++y) out += buf.row_text(y) + "\n";
    return out;
  }
  // Each call has its own decoder and never flushes it, so an escape sequence must arrive whole
  // within one call.
  static void type(App& app, std::string_view text) {
    term::KeyDecoder d;
    for (Key k : d.feed(text)) app.on_key(k);
  }
  // As a fixture member it outlives the App objects local to the tests, whose workers talk to it.
  FakeProvider fake;
};

// Follows one turn from the typed prompt through the request body to the counts and the rendered
// reply.
TEST_F(AppTest, ATurnSendsOnePlainRequestAndEndsWithItsCounts) {
  fake.push(FakeReply::text("| a | b |\n|---|---|\n| 1 | 2 |\n").with_usage({.input = 1200, .output = 340}).split(5));
  auto app = make();
  EXPECT_EQ(app->status, "ready");
  type(*app, "hello\r");
  EXPECT_TRUE(app->busy);
  EXPECT_EQ(app->status, "thinking…");
  // The prompt and the still empty reply, which the stream then fills.
  ASSERT_EQ(app->entries.size(), 2u);
  finish(*app);
  ASSERT_EQ(fake.request_count(), 1u);
  auto req = fake.requests()[0].json;
  // Only the start of the system message is compared (rfind at position 0 is a prefix test); more
  // text may follow the blank line.
  std::string system = req["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(system.rfind("You are the coding assistant (agent `build`), working in `/tmp`. Use the available tools "
                         "when needed. Answer in concise Markdown. Guard policy: confirm.\n\n",
                         0),
            0u)
      << system;
  EXPECT_EQ(req["messages"][1]["content"], "hello");
  EXPECT_FALSE(req.contains("tools"));
  EXPECT_EQ(app->status.rfind("✓ 1200·340t · $", 0), 0u) << app->status;
  EXPECT_EQ(app->tokens_in, 1200u);
  EXPECT_EQ(app->tokens_out, 340u);
  EXPECT_GT(app->cost_total, 0);  // an unknown model is priced by the default row
  const Entry& reply = app->entries.back();
  EXPECT_TRUE(reply.done);
  EXPECT_TRUE(reply.elapsed_ms.has_value());
  std::string joined;
  // The lines are joined so that one search covers the table wherever it was laid out.
  for (const auto& l : reply.lines) joined += l + "\n";
  EXPECT_NE(joined.find("│ 1 │ 2 │"), std::string::npos) << joined;  // the table is rendered, not raw
  EXPECT_EQ(joined.find("|---"), std::string::npos);
  EXPECT_EQ(app->history, std::vector<std::string>{"hello"});
}

TEST_F(AppTest, FailuresEndTheTurnAsErrors) {
  // A call that cannot start: one error, the entry gets the error line.
  auto app = make();
  // The provider refuses before any text, so the error line is the whole text of the reply entry.
  fake.push(FakeReply::http_error(401, R"({"error":{"message":"bad key"}})"));
  app->submit("hi");
  finish(*app);
  EXPECT_FALSE(app->busy);
  EXPECT_EQ(app->status.rfind("error: ", 0), 0u);
  EXPECT_EQ(app->entries.back().text.rfind("error: ", 0), 0u) << app->entries.back().text;

  // An error inside the stream after some text: the text, an empty line, the provider's
  // message; the status ends with "provider error".
  fake.push(FakeReply::text("partial answer").stream_error({{"message", "overloaded"}}, 2));
  // The same App takes a new prompt after the failure, which shows that the failed turn left it
  // idle.
  app->submit("again");
  finish(*app);
  EXPECT_EQ(app->status, "error: provider error");
  // Text received before the error stays in front of it, parted by an empty line.
  const std::string& t = app->entries.back().text;
  EXPECT_EQ(t.rfind("partial answer\n\nerror: ", 0), 0u) << t;
  EXPECT_NE(t.find("overloaded"), std::string::npos) << t;
}

// Drives the message handling by hand, with no worker or request, so each state between two
// messages can be checked.
TEST_F(AppTest, MessagesApplyToTheOpenReplyOnly) {
  auto app = make(false);
  EXPECT_EQ(app->status, "No provider configured — /connect to add one, then /models");
  using M = cli::screen::StreamMsg;
  app->apply(M{M::Text{"dropped"}});  // no open reply
  EXPECT_TRUE(app->entries.empty());
  // An assistant entry not yet done, together with `busy`, makes an open reply that messages may
  // change.
  app->entries.push_back(Entry{.kind = EntryKind::Assistant});
  app->busy = true;
  // A scrolled-back view, to see that new messages bring it to the bottom again (scroll 0).
  app->scroll = 5;
  // Sent messages wait in the channel until drain applies them in order; the two text pieces then
  // join to "# Title".
  app->tx.send(M{M::Text{"# Ti"}});
  app->tx.send(M{M::Text{"tle"}});
  app->tx.send(M{M::Tool{"read"}});
  // A repeated tool name is listed once: read, read, grep gives {read, grep}, while the status
  // shows the latest.
  app->tx.send(M{M::Tool{"read"}});
  app->tx.send(M{M::Tool{"grep"}});
  app->drain();
  EXPECT_EQ(app->entries.back().text, "# Title");
  EXPECT_EQ(app->activity, (std::vector<std::string>{"read", "grep"}));
  EXPECT_EQ(app->status, "⚙ grep");
  EXPECT_EQ(app->scroll, 0u);
  std::string s = screen(*app, 80, 20);
  EXPECT_NE(s.find("+ Thinking…"), std::string::npos) << s;
  EXPECT_NE(s.find("⚙ read"), std::string::npos);
  EXPECT_NE(s.find("▌"), std::string::npos);
  // The three values are input tokens, output tokens and cost. Done also empties the tool list and
  // replaces the thinking line with the reply's footer.
  app->apply(M{M::Done{1, 2, 0}});
  EXPECT_EQ(app->status, "✓ 1·2t · $0.000");
  EXPECT_TRUE(app->activity.empty());
  s = screen(*app, 80, 20);
  EXPECT_EQ(s.find("Thinking"), std::string::npos);
  EXPECT_NE(s.find("▣ Build · m1 · "), std::string::npos) << s;
}

TEST_F(AppTest, KeysWhileARunIsGoingAndWhenIdle) {
  // The pauses between pieces keep the turn open long enough for the keys below to meet a running
  // stream.
  fake.push(FakeReply::text("slow reply that keeps coming").split(2).pace(std::chrono::milliseconds(30)));
  auto app = make();
  type(*app, "one\r");
  ASSERT_TRUE(app->busy);
  // A second prompt is refused and stays in the input.
  type(*app, "two\r");
  EXPECT_EQ(app->status, "wait for the current run to finish first");
  EXPECT_EQ(app->input, "two");
  // Still the first prompt and its reply: the refused prompt added no entry.
  EXPECT_EQ(app->entries.size(), 2u);
  // ctrl+c in a stream that is under way interrupts; the reply ends through Done and keeps
  // its text.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the first text, so that ctrl+c hits a stream under way and not a call still
  // connecting.
  while (app->entries.back().text.empty() && std::chrono::steady_clock::now() < deadline) {
    if (!app->drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(app->entries.back().text.empty());
  // While a turn runs ctrl+c asks it to stop and the program goes on; the same key quits once
  // idle, as checked below.
  KeyResult r = app->on_key(Key{KeyCode::Char, 'c', 0, {.ctrl = true}});
  EXPECT_EQ(r.kind, KeyResult::Kind::Continue);
  EXPECT_EQ(app->status, "interrupting…");
  finish(*app);
  EXPECT_EQ(app->status.rfind("✓ ", 0), 0u) << app->status;
  EXPECT_TRUE(app->entries.back().done);
  EXPECT_FALSE(app->entries.back().text.empty());
  // Shorter than the full reply, so the interrupt really cut the stream and did not just meet its
  // end.
  EXPECT_LT(app->entries.back().text.size(), std::string("slow reply that keeps coming").size());
  EXPECT_EQ(fake.request_count(), 1u);
  // Idle: ctrl+c and Esc quit with 0; quit words too.
  EXPECT_EQ(app->on_key(Key{KeyCode::Char, 'c', 0, {.ctrl = true}}).kind, KeyResult::Kind::Quit);
  EXPECT_EQ(app->on_key(Key{KeyCode::Esc}).kind, KeyResult::Kind::Quit);
  app->input = " /quit ";
  EXPECT_EQ(app->on_key(Key{KeyCode::Enter}).kind, KeyResult::Kind::Quit);
  // History with alt+Up / alt+Down.
  app->quit = false;
  app->input.clear();
  app->on_key(Key{KeyCode::Up, 0, 0, {.alt = true}});
  // One step back reaches "one": neither the refused "two" nor the quit word entered the history.
  EXPECT_EQ(app->input, "one");
  app->on_key(Key{KeyCode::Down, 0, 0, {.alt = true}});
  EXPECT_EQ(app->input, "");
  // A known command word is not sent to the model.
  app->input = "/status";
  app->on_key(Key{KeyCode::Enter});
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(app->entries.back().kind, EntryKind::System);
}

// Width and content pick the layout: an empty transcript shows the home screen, a very small
// terminal a bare prompt, and from 120 columns a sidebar stands beside the transcript.
TEST_F(AppTest, ScreensByWidth) {
  auto app = make();
  std::string home = screen(*app, 80, 24);
  EXPECT_NE(home.find("Ask anything...  \"Fix a TODO in the codebase\""), std::string::npos) << home;
  EXPECT_NE(home.find("tab agents   ctrl+p commands"), std::string::npos);
  EXPECT_NE(home.find("Build · m1 openai"), std::string::npos);
  std::string small = screen(*app, 39, 10);
  EXPECT_EQ(small.rfind("❯ Ask anything... \"Fix a TODO in", 0), 0u) << small;

  // Any entry ends the home screen, so the frames below show the transcript.
  app->system("first\nsecond\nthird");
  std::string wide = screen(*app, 120, 40);
  EXPECT_NE(wide.find("LSPs are disabled"), std::string::npos) << wide;
  EXPECT_NE(wide.find("· first"), std::string::npos);
  EXPECT_NE(wide.find("▣ Build · m1 · openai"), std::string::npos);
  EXPECT_NE(wide.find("⬝⬝⬝⬝⬝⬝⬝⬝  0.0K (0%) · $0.000"), std::string::npos) << wide;
  // Drawing at 120 columns leaves 120 - 30 - 2 - 1 = 87 cells for wrapping text beside the
  // sidebar.
  EXPECT_EQ(app->wrap_width, 120u - 30 - 2 - 1);
  // One column less than the limit, and the sidebar is gone.
  std::string narrow = screen(*app, 119, 40);
  EXPECT_EQ(narrow.find("LSPs are disabled"), std::string::npos);
  EXPECT_EQ(narrow.find("│ Context"), std::string::npos);
}

TEST_F(AppTest, TranscriptScrollsWithAThumb) {
  auto app = make();
  std::string many;
  // The last row is added without a line feed, so the text is exactly 100 rows with no empty one
  // at the end.
  for (int i = 0; i < 99; ++i) many += "row" + std::to_string(i) + "\n";
  many += "row99";
  app->system(many);
  // 24 rows: a band of 4 leaves a body of 20.
  std::string s = screen(*app, 60, 24);
  // The view starts at the bottom: 20 of 100 rows fit, so row80 to row99 show and row79 does not.
  EXPECT_NE(s.find("row99"), std::string::npos);
  EXPECT_EQ(s.find("row79"), std::string::npos);
  EXPECT_EQ(app->page_height, 20u);
  // Finds the thumb by the last three bytes of a row, the UTF-8 length of "┃". Each row from
  // screen ends in a line feed, so the search for one always succeeds.
  auto thumb_rows = [&](const std::string& scr) {
    std::vector<int> rows;
    int y = 0;
    size_t start = 0;
    while (start < scr.size()) {
      size_t nl = scr.find('\n', start);
      std::string row = scr.substr(start, nl - start);
      if (row.size() >= 3 && row.substr(row.size() - 3) == "┃") rows.push_back(y);
      start = nl + 1;
      ++y;
    }
    return rows;
  };
  // The thumb's share of the track equals the visible share of the text: 20 * 20 / 100 = 4 rows,
  // at the very bottom here and at rows 0 to 3 after the jump to the top.
  EXPECT_EQ(thumb_rows(s), (std::vector<int>{16, 17, 18, 19}));
  app->on_key(Key{KeyCode::Char, 'g', 0, {.ctrl = true}});  // to the top
  s = screen(*app, 60, 24);
  EXPECT_NE(s.find("· row0"), std::string::npos) << s;
  EXPECT_EQ(thumb_rows(s), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace

namespace {

// A reply streamed in small pieces shows, piece by piece, what rendering the text received
// so far shows at once (apart from a blank line after the last complete block).
TEST(StreamedEntry, MatchesTheWholeRenderingAtEveryPiece) {
  // Holds headings, lists, a quote, a table and fenced code, so that pieces end inside many kinds
  // of unfinished block. It is plain ASCII, so cutting by bytes never splits a character.
  const std::string reply =
      "# Title\n\nA paragraph that is long enough to wrap at forty cells, with **bold** and `code`.\n\n"
      "- one\n- two\n  continued\n\n1. first\n2. second\n\n> quoted\n> text\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n```cpp\nint x = 1;\n```\n\nLast line.";
  // One byte at a time tries every possible cut; the larger steps deliver several markers or lines
  // at once.
  for (size_t step : {1u, 3u, 20u}) {
    cli::app::Entry live{.kind = cli::app::EntryKind::Assistant};
    for (size_t pos = 0; pos < reply.size(); pos += step) {
      live.append_streamed(reply.substr(pos, step), 40);
      // Built afresh from the text received so far, as the reference for the incremental lines.
      cli::app::Entry whole{.text = live.text};
      whole.build_lines(40);
      // Works on a copy: trimming the live lines themselves would disturb the state that the next
      // piece builds on.
      std::vector<std::string> got = live.lines;
      while (got.size() > 1 && got.back().empty() && got.size() > whole.lines.size()) got.pop_back();
      ASSERT_EQ(got, whole.lines) << "step " << step << " at " << pos;
    }
  }
}

}  // namespace
