// The full-screen interface's pure pieces: key decoding, the input editor and its layout,
// the drawing helpers, the theme and the cell grid.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "cli/app/term.hpp"

namespace {

using namespace cli::app;
using term::Key;
using term::KeyCode;
using term::Mods;

std::vector<Key> decode(std::string_view bytes) {
  term::KeyDecoder d;
  auto keys = d.feed(bytes);
  for (Key k : d.flush()) keys.push_back(k);
  return keys;
}

TEST(KeyDecoding, WhatTmuxSends) {
  struct Case {
    const char* name;
    std::string bytes;
    Key want;
  } cases[] = {
      {"M-Up", "\x1b[1;3A", {KeyCode::Up, 0, 0, {.alt = true}}},
      {"C-Left", "\x1b[1;5D", {KeyCode::Left, 0, 0, {.ctrl = true}}},
      {"S-Tab", "\x1b[Z", {KeyCode::BackTab, 0, 0, {.shift = true}}},
      {"F2", "\x1bOQ", {KeyCode::F, 0, 2, {}}},
      {"S-F2", "\x1b[1;2Q", {KeyCode::F, 0, 2, {.shift = true}}},
      {"F5", "\x1b[15~", {KeyCode::F, 0, 5, {}}},
      {"PageUp", "\x1b[5~", {KeyCode::PageUp, 0, 0, {}}},
      {"Delete", "\x1b[3~", {KeyCode::Delete, 0, 0, {}}},
      {"C-j", "\n", {KeyCode::Char, 'j', 0, {.ctrl = true}}},
      {"Enter", "\r", {KeyCode::Enter, 0, 0, {}}},
      {"Escape", "\x1b", {KeyCode::Esc, 0, 0, {}}},
      {"Backspace", "\x7f", {KeyCode::Backspace, 0, 0, {}}},
      {"C-c", "\x03", {KeyCode::Char, 'c', 0, {.ctrl = true}}},
      {"M-b", "\x1b" "b", {KeyCode::Char, 'b', 0, {.alt = true}}},
      {"C-M-d", "\x1b\x04", {KeyCode::Char, 'd', 0, {.ctrl = true, .alt = true}}},
      {"é", "\xc3\xa9", {KeyCode::Char, U'é', 0, {}}},
  };
  for (const auto& c : cases) {
    auto keys = decode(c.bytes);
    ASSERT_EQ(keys.size(), 1u) << c.name;
    EXPECT_EQ(keys[0], c.want) << c.name;
  }
}

TEST(KeyDecoding, SequencesSplitAcrossReadsWaitForTheirEnd) {
  term::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  auto keys = d.feed("3Bx\xe6");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (Key{KeyCode::Down, 0, 0, {.alt = true}}));
  EXPECT_EQ(keys[1].ch, U'x');
  keys = d.feed("\x97\xa5");  // the rest of 日
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].ch, U'日');
  // Two ESCs in a row: Esc, then (after the time-out) Esc again.
  keys = d.feed("\x1b\x1b");
  for (Key k : d.flush()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].code, KeyCode::Esc);
  EXPECT_EQ(keys[1].code, KeyCode::Esc);
}

// A bracketed paste is one Paste key holding the text, whatever bytes it carries; its
// markers may arrive split across reads, and a paste still coming when the ESC time-out
// passes is handed out in parts without ending the paste.
TEST(KeyDecoding, BracketedPasteIsOneTextKey) {
  auto keys = decode("a\x1b[200~line 1\r\nline 2\rline\t3\x1b[Aq\x07\x1b[201~\r");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].ch, U'a');
  EXPECT_EQ(keys[1].code, KeyCode::Paste);
  EXPECT_EQ(keys[1].text, "line 1\nline 2\nline\t3[Aq");  // Enter and escapes inside stay text
  EXPECT_EQ(keys[2].code, KeyCode::Enter);

  term::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[20").empty());
  EXPECT_TRUE(d.feed("0~first\r").empty());
  EXPECT_TRUE(d.pending());
  auto part = d.flush();  // the time-out passed mid-paste
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].text, "first");  // the carriage return waits: a line feed may follow
  auto rest = d.feed("\nsecond \xe6\x97");  // a character cut by the read waits for its end
  EXPECT_TRUE(rest.empty());
  rest = d.feed("\xa5\x1b[20");
  EXPECT_TRUE(rest.empty());
  rest = d.feed("1~x");
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].text, "\nsecond 日");
  EXPECT_EQ(rest[1].ch, U'x');
  EXPECT_FALSE(d.pending());
}

TEST(Editor, EditorComesBeforeVisual) {
  struct Case {
    const char* editor;  // nullptr: unset
    const char* visual;
    const char* want;
  } cases[] = {{"nano", "code -w", "nano"}, {nullptr, "code -w", "code -w"}, {"  ", "code -w", "vi"},
               {nullptr, nullptr, "vi"}};
  for (const Case& c : cases) {
    if (c.editor) ::setenv("EDITOR", c.editor, 1);
    else ::unsetenv("EDITOR");
    if (c.visual) ::setenv("VISUAL", c.visual, 1);
    else ::unsetenv("VISUAL");
    EXPECT_EQ(editor_command(), c.want) << (c.editor ? c.editor : "unset");
  }
  ::unsetenv("EDITOR");
  ::unsetenv("VISUAL");
}

TEST(InputEditor, EditsByCharactersAndWords) {
  std::string t = "abc";
  size_t c = 0;
  edit::insert(t, c, U'é');
  EXPECT_EQ(c, 2u);
  edit::backspace(t, c);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(c, 0u);
  edit::left(t, c);
  EXPECT_EQ(c, 0u);
  c = 3;
  edit::right(t, c);
  EXPECT_EQ(c, 3u);

  t = "  foo_bar baz";
  c = 0;
  edit::word_right(t, c);
  EXPECT_EQ(c, 5u);  // after foo: the underscore separates words
  t = "foo bar  ";
  c = t.size();
  edit::word_left(t, c);
  EXPECT_EQ(c, 4u);
  t = "αβγ δέλτα 42";
  c = t.size();
  edit::word_left(t, c);
  EXPECT_EQ(t.substr(c), "42");
  edit::word_left(t, c);
  EXPECT_EQ(t.substr(c), "δέλτα 42");
  edit::delete_word_left(t, c);
  EXPECT_EQ(t, "δέλτα 42");
  c = 0;
  edit::delete_word_forward(t, c);
  EXPECT_EQ(t, " 42");

  EXPECT_EQ(word_start("hello world", 11), 6u);
  EXPECT_EQ(word_start("hello world", 6), 0u);
  EXPECT_EQ(word_start("a, b", 3), 0u);

  t = "ab\ncd";
  c = 1;
  edit::delete_to_line_end(t, c);
  EXPECT_EQ(t, "a\ncd");
  t = "ab\ncd";
  c = 4;
  edit::delete_to_line_start(t, c);
  EXPECT_EQ(t, "ab\nd");
  EXPECT_EQ(c, 3u);
}

TEST(InputLayout, WrapsByCellsAndPlacesTheCursor) {
  using V = std::vector<std::string>;
  EXPECT_EQ(input::wrap_phys("abcdefgh", 3), (V{"abc", "def", "gh"}));
  EXPECT_EQ(input::wrap_phys("日本語", 3), (V{"日", "本", "語"}));
  EXPECT_EQ(input::wrap_phys("abc", 0), (V{"a", "b", "c"}));
  EXPECT_EQ(input::wrap_phys("", 5), (V{""}));
  EXPECT_EQ(input::wrap_input("a\n\nb", 5), (V{"a", "", "b"}));
  EXPECT_EQ(input::wrap_input("a\n", 5), (V{"a", ""}));

  struct Case {
    std::string text;
    size_t pos, width, row, col;
  } cases[] = {
      {"abcdefgh", 5, 5, 0, 5},  // a row boundary reports the end of the earlier row
      {"abcdefgh", 6, 5, 1, 1},
      {"abcdefgh", 0, 5, 0, 0},
      {"日本ab", 7, 4, 1, 1},     // the widths of the cursor's own row
      {"ab\ncdefg", 8, 3, 2, 2},  // rows of earlier lines count
      {"ab\n", 3, 3, 1, 0},
      {"abc", 99, 10, 0, 3},      // clamped to the end
  };
  for (const auto& c : cases) {
    auto [r, col] = input::cursor_pos(c.text, c.pos, c.width);
    EXPECT_EQ(r, c.row) << c.text << " @" << c.pos;
    EXPECT_EQ(col, c.col) << c.text << " @" << c.pos;
  }
}

TEST(ViewHelpers, ClipTitlecaseGaugeScrollbarWrapWidth) {
  EXPECT_EQ(clip_display("abcdef", 4), "abc…");
  EXPECT_EQ(clip_display("abc", 3), "abc");
  EXPECT_EQ(clip_display("日本語", 4), "日…");
  EXPECT_EQ(clip_display("abc", 0), "…");
  EXPECT_EQ(titlecase(""), "");
  EXPECT_EQ(titlecase("plan"), "Plan");
  EXPECT_EQ(titlecase("éa"), "Éa");

  EXPECT_EQ(gauge(0), "⬝⬝⬝⬝⬝⬝⬝⬝");
  EXPECT_EQ(gauge(context_percent(50'000, 200'000)), "■■⬝⬝⬝⬝⬝⬝");
  EXPECT_EQ(gauge(context_percent(500'000, 200'000)), "■■■■■■■■");  // 99% still fills all
  EXPECT_DOUBLE_EQ(context_percent(1, 0), 0);

  struct Bar {
    size_t rows, total, scroll, top, len;
  } bars[] = {
      {20, 100, 0, 16, 4}, {20, 100, 80, 0, 4}, {20, 100, 500, 0, 4}, {10, 1000, 0, 9, 1}, {20, 10, 0, 0, 0},
  };
  for (const auto& b : bars)
    EXPECT_EQ(scrollbar(b.rows, b.total, b.scroll), std::make_pair(b.top, b.len)) << b.total << "/" << b.scroll;

  struct Width {
    uint16_t cols;
    size_t want;
  } widths[] = {{119, 113}, {120, 84}, {20, 20}, {3, 20}, {0, 20}};
  for (auto w : widths) EXPECT_EQ(resize_wrap_width(w.cols), w.want) << w.cols;

  EXPECT_EQ(elapsed_text(std::nullopt), "");
  EXPECT_EQ(elapsed_text(4260), "4.3s");
  EXPECT_EQ(elapsed_text(90'000), "1m 30s");
  EXPECT_EQ(done_status(1200, 340, 0.0042), "✓ 1200·340t · $0.004");
  EXPECT_EQ(done_status(0, 0, 0), "✓ 0·0t · $0.000");
}

TEST(ViewHelpers, FitLogoShrinksByWholeSteps) {
  const auto& pic = view::logo();
  ASSERT_EQ(pic.size(), 28u);
  size_t widest = 0;
  for (const auto& r : pic) widest = std::max(widest, r.size());
  EXPECT_EQ(widest, 43u);
  EXPECT_EQ(view::fit_logo(pic, 80, 28), pic);
  auto halved = view::fit_logo(pic, 36, 28);
  EXPECT_EQ(halved.size(), 28u);
  EXPECT_EQ(halved[6].size(), 22u);
  auto rows3 = view::fit_logo(pic, 76, 13);  // an 80 × 24 home screen
  EXPECT_EQ(rows3.size(), 10u);
  EXPECT_EQ(rows3[2].size(), 43u);
  // Any "#" of a block marks the block.
  EXPECT_EQ(view::fit_logo({"#.", "..", ".#"}, 1, 1), (std::vector<std::string>{"#"}));
  EXPECT_EQ(view::fit_logo({"#   ", "    ", "   #"}, 2, 2), (std::vector<std::string>{"# ", " #"}));
}

TEST(ThemeColours, ReadFromTheEnvironment) {
  struct Case {
    const char* value;
    Rgb want;
  } cases[] = {
      {"255;0;0", {255, 0, 0}}, {"1 ; 2 ; 3", {1, 2, 3}}, {"+255;0;0", {255, 0, 0}}, {"1;x;2;3", {1, 2, 3}},
      {"255;0", {122, 162, 247}}, {"red", {122, 162, 247}}, {"1;2;3;4", {122, 162, 247}}, {"256;0;0", {122, 162, 247}},
  };
  for (const auto& c : cases) {
    ::setenv("TOLVANE_TEST_RGB", c.value, 1);
    EXPECT_EQ(Theme::load("TOLVANE_TEST_RGB", Rgb{122, 162, 247}), c.want) << c.value;
  }
  ::unsetenv("TOLVANE_TEST_RGB");
  EXPECT_EQ(Theme::load("TOLVANE_TEST_RGB", Rgb{1, 1, 1}), (Rgb{1, 1, 1}));
  ::setenv("TOLVANE_WARN_RGB", "9;8;7", 1);
  Theme t = Theme::from_env();
  ::unsetenv("TOLVANE_WARN_RGB");
  EXPECT_EQ(t.tool, (Rgb{9, 8, 7}));  // the tool slot follows the warn colour
}

TEST(CellGrid, KeepsOutsideTextPrintableAndFlushesOnlyChanges) {
  term::Buffer a(10, 2), b(10, 2);
  b.put(0, 0, "a\x1b[31mb\tc\x07", {});
  EXPECT_EQ(b.row_text(0), "a[31mbc   ");
  b.put(0, 1, "日本語", {}, 5);  // the third wide character does not fit in 5 cells
  EXPECT_EQ(b.row_text(1), "日本      ");
  std::string first = term::diff(a, b, false);
  EXPECT_EQ(first.find('\x07'), std::string::npos);
  EXPECT_EQ(first.find("\x1b[31m"), std::string::npos);

  term::Buffer c = b;
  c.put(3, 1, "x", term::Style{Rgb{1, 2, 3}, std::nullopt, true, false});  // over the right half of 本
  EXPECT_EQ(c.row_text(1), "日 x      ");
  c.put(5, 0, "z", {});
  std::string d = term::diff(b, c, false);
  // A row of plain text is patched: only the changed cell is written.
  EXPECT_NE(d.find("\x1b[1;6H\x1b[0mz"), std::string::npos) << d;
  EXPECT_EQ(d.find("bc"), std::string::npos) << d;
  // A row with wide characters is rewritten whole from its first column after an erase.
  EXPECT_NE(d.find("\x1b[2;1H"), std::string::npos) << d;
  EXPECT_NE(d.find("\x1b[2K"), std::string::npos) << d;
  EXPECT_NE(d.find("38;2;1;2;3"), std::string::npos);
  EXPECT_NE(d.find("日"), std::string::npos);
  EXPECT_EQ(term::diff(c, c, false), "");  // unchanged rows are not written
}

// Rows whose clusters a terminal may count otherwise than the grid (toned and joined emoji,
// flags, keycaps, variation selectors, Persian with a zero-width non-joiner) are rewritten
// whole, and so is a row that held one in the last frame; the text goes out in one run so
// the clusters reach the terminal intact.
TEST(CellGrid, RowsWithUncertainWidthsAreRewrittenWhole) {
  const char* const texts[] = {"👍🏽👨‍👩‍👧 and Persian", "🇮🇷🇩🇪 flags", "1️⃣#️⃣ keys", "❤️ heart",
                               "می‌خواهم ok", "e\u0301 accent"};
  for (const char* text : texts) {
    term::Buffer prev(40, 2), next(40, 2);
    prev.put(0, 0, "old text that was longer", {});
    next.put(0, 0, text, {});
    std::string d = term::diff(prev, next, false);
    EXPECT_EQ(d.rfind("\x1b[1;1H", 0), 0u) << text << ": " << d;
    EXPECT_NE(d.find("\x1b[2K"), std::string::npos) << text;
    EXPECT_NE(d.find(text), std::string::npos) << text << ": " << d;
    // Back to plain text: the row is rewritten again, since the terminal's cells there need
    // not be where the grid had them.
    term::Buffer after(40, 2);
    after.put(0, 0, "plain", {});
    std::string back = term::diff(next, after, false);
    EXPECT_NE(back.find("\x1b[2K"), std::string::npos) << text;
    EXPECT_EQ(term::diff(next, next, false), "") << text;
  }
  term::Buffer prev(40, 1), next(40, 1);
  prev.put(0, 0, "box ─│ text", {});
  next.put(0, 0, "box ─│ test", {});
  EXPECT_EQ(term::diff(prev, next, false).find("\x1b[2K"), std::string::npos);  // box drawing is patched
}

}  // namespace
