/*
 * Tests the input layer, mostly by sending pointer and key events to a virtual X server and
 * comparing them with what a Watcher saw. The first cases need no server: they check key names,
 * token splitting, rounding and the error for a missing display. In the others the Watcher is
 * created before the input is sent, and since events arrive with a delay, a test collects until
 * the expected ones are there and may pump a little longer to catch extras. Shared atomic flags
 * play the part of the run's interrupt, and the last case has the stop chord set one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "computer_use/input.hpp"
#include "core/unicode.hpp"
#include "computer_use/stop_key.hpp"
#include "x_display.hpp"

namespace in = computer_use::input;
using xtest_support::Seen;
using xtest_support::Watcher;

namespace {

#define NEED_DISPLAY() \
  if (xtest_support::display().empty()) GTEST_SKIP() << "Xvfb did not start"

// Keeps the order of arrival, which the tests rely on when they check positions in the sequence.
std::vector<Seen> of_type(const std::vector<Seen>& all, uint8_t type) {
  std::vector<Seen> out;
  for (const auto& s : all)
    if (s.type == type) out.push_back(s);
  return out;
}

// Rebuilds the typed text as UTF-8 from key presses alone, so releases do not double the
// characters. Shift presses are skipped because the keysym of the following key already carries
// their effect.
std::string typed_text(const std::vector<Seen>& all) {
  std::string out;
  for (const auto& s : all) {
    if (s.type != XCB_KEY_PRESS || s.keysym == 0xffe1) continue;
    // Return stands for a newline. A Unicode keysym has the code point in its low 24 bits, so
    // 0x01002713 gives U+2713; Latin-1 keysyms equal their code points.
    uint32_t cp = s.keysym == 0xff0d ? '\n' : (s.keysym & 0x01000000u ? s.keysym & 0xffffffu : s.keysym);
    core::text::append_utf8(out, cp);
  }
  return out;
}

// Makes a new flag on each call; true means the run is stopped before the operation begins.
auto interrupt(bool set) { return std::make_shared<std::atomic<bool>>(set); }

}  // namespace

TEST(KeyNames, MapInAnyCaseAndRejectTheRest) {
  // Surrounding spaces and the case of names are ignored, but a single capital letter becomes the
  // small letter with the second field true, as do signs such as "~". Function keys are
  // consecutive and end at F12: 0xffbe + 11 = 0xffc9. An é is no key name, though type_text can
  // type it.
  struct Case {
    const char* name;
    std::optional<in::Key> key;
  } cases[] = {
      {"RETURN", in::Key{0xff0d, false}}, {" enter ", in::Key{0xff0d, false}}, {"A", in::Key{'a', true}},
      {"ctrl_l", in::Key{0xffe3, false}}, {"Win", in::Key{0xffeb, false}},      {"f1", in::Key{0xffbe, false}},
      {"F12", in::Key{0xffc9, false}},    {"page_down", in::Key{0xff56, false}}, {"~", in::Key{'~', true}},
      {"é", std::nullopt},                {"", std::nullopt},                    {"menu", std::nullopt},
      {"f13", std::nullopt},              {"f0", std::nullopt},                  {"+", in::Key{'+', true}},
  };
  for (const auto& c : cases) EXPECT_EQ(in::map_key(c.name), c.key) << c.name;
}

TEST(KeySequence, TokensSplitAtWhiteSpaceAndCommas) {
  using V = std::vector<std::string>;
  EXPECT_EQ(in::split_tokens("ctrl+a Delete"), (V{"ctrl+a", "Delete"}));
  EXPECT_EQ(in::split_tokens("shift+a, b"), (V{"shift+a", "b"}));
  // The no-break space and the ideographic space separate too, and neighbouring separators yield
  // no empty tokens.
  EXPECT_EQ(in::split_tokens("\u00a0Return\u3000tab,,"), (V{"Return", "tab"}));
  EXPECT_TRUE(in::split_tokens(" , ,\t").empty());
}

TEST(DragPath, RoundsHalvesAwayFromZero) {
  // From 0 to 1 in 14 steps: 7/14 is exactly one half and goes to 1.
  for (int i = 1; i <= 14; ++i) EXPECT_EQ(in::lerp_round(0, 1, i / 14.0), i >= 7 ? 1 : 0) << i;
  // Minus one half goes to -1, so a drag to the left mirrors one to the right.
  EXPECT_EQ(in::lerp_round(0, -1, 7 / 14.0), -1);
  // Converting a double that does not fit, or a NaN, to int is undefined in C++, so both get a
  // fixed result: the nearest limit and zero.
  EXPECT_EQ(in::round_saturate(1e12), INT32_MAX);
  EXPECT_EQ(in::round_saturate(std::nan("")), 0);
}

TEST(InputWithoutDisplay, EveryOperationFailsToOpen) {
  xtest_support::EnvGuard no_display("DISPLAY", std::nullopt);
  auto flag = interrupt(false);
  // Compares the prefix only, leaving the reason behind it open.
  auto starts = [](const std::string& s) { return s.rfind("input init failed: ", 0) == 0; };
  EXPECT_TRUE(starts(in::mouse_move(1, 1).error().message));
  EXPECT_TRUE(starts(in::click(1, 1, "left", 1).error().message));
  EXPECT_TRUE(starts(in::drag(0, 0, 1, 1, flag).error().message));
  EXPECT_TRUE(starts(in::scroll(std::nullopt, 0, 1).error().message));
  EXPECT_TRUE(starts(in::type_text("x", flag).error().message));
  EXPECT_TRUE(starts(in::key_sequence("a", flag).error().message));
  // An empty sequence is refused before the display is opened.
  EXPECT_EQ(in::key_sequence(" ,, ", flag).error().message, "no keys given");
}

TEST(Pointer, MovesAreClampedToTheScreen) {
  NEED_DISPLAY();
  Watcher w;
  // The largest valid row is the height minus one, not the height itself.
  ASSERT_TRUE(in::mouse_move(-5, 99999));
  EXPECT_EQ(w.pointer(), (std::pair{0, xtest_support::kScreenH - 1}));
  ASSERT_TRUE(in::mouse_move(201, 20));
  EXPECT_EQ(w.pointer(), (std::pair{201, 20}));
}

TEST(Pointer, ClickCountsAndButtons) {
  NEED_DISPLAY();
  // A count of 0 still clicks once and 7 is capped at 3. "Secondary" is button 3, and an unknown
  // name such as "thumb" falls back to the left button.
  struct Case {
    const char* button;
    uint32_t count;
    uint8_t detail;
    size_t presses;
  } cases[] = {{"left", 0, 1, 1}, {"left", 7, 1, 3}, {"Secondary", 2, 3, 2}, {"middle", 1, 2, 1}, {"thumb", 1, 1, 1}};
  Watcher w;
  for (const auto& c : cases) {
    w.seen.clear();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(in::click(300, 400, c.button, c.count));
    // Taken before the events are collected, so that waiting for the server does not count as
    // clicking time.
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(w.collect([&](auto& s) { return of_type(s, XCB_BUTTON_RELEASE).size() >= c.presses; }))
        << c.button << " " << c.count << " seen " << w.seen.size();
    // Gives surplus clicks time to arrive; without it the exact count below could pass too early.
    w.pump(30);
    auto presses = of_type(w.seen, XCB_BUTTON_PRESS);
    ASSERT_EQ(presses.size(), c.presses) << c.button << " " << c.count;
    for (const auto& p : presses) {
      EXPECT_EQ(p.detail, c.detail);
      EXPECT_EQ(p.x, 300);
      EXPECT_EQ(p.y, 400);
    }
    // Clicks are at least 60 ms apart, so three take 120 ms or more and a single one has no lower
    // limit.
    EXPECT_GE(took, std::chrono::milliseconds(60 * (c.presses - 1)));
  }
}

TEST(Pointer, DragVisitsFourteenPointsWithTheButtonDown) {
  NEED_DISPLAY();
  Watcher w;
  // 140 pixels in 14 steps make 10 per step, so rounding plays no part in the expected points.
  ASSERT_TRUE(in::drag(0, 5, 140, 5, interrupt(false)));
  ASSERT_TRUE(w.collect([](auto& s) { return !of_type(s, XCB_BUTTON_RELEASE).empty(); }));
  std::vector<int> xs;
  // The button mask leaves out the move to the start, which happens before the press.
  for (const auto& m : of_type(w.seen, XCB_MOTION_NOTIFY))
    if (m.state & XCB_BUTTON_MASK_1) xs.push_back(m.x);
  EXPECT_EQ(xs, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140}));
  EXPECT_EQ(of_type(w.seen, XCB_BUTTON_RELEASE).front().x, 140);
}

TEST(Pointer, InterruptedDragReleasesTheButton) {
  NEED_DISPLAY();
  Watcher w;
  // The flag is already set, yet the button is pressed once before the drag stops. The release has
  // to follow on this path too, or the button would stay down on the server.
  auto r = in::drag(10, 10, 200, 200, interrupt(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Agent interrupted.");
  ASSERT_TRUE(w.collect([](auto& s) { return !of_type(s, XCB_BUTTON_RELEASE).empty(); }));
  EXPECT_EQ(of_type(w.seen, XCB_BUTTON_PRESS).size(), 1u);
}

TEST(Pointer, ScrollTurnsVerticalFirstWithinThirtySteps) {
  NEED_DISPLAY();
  Watcher w;
  // Each direction is capped at 30 steps, which makes 60 presses. A negative vertical amount turns
  // up, button 4, and a positive horizontal one right, button 7.
  ASSERT_TRUE(in::scroll(std::pair{10, 10}, 100, -100));
  ASSERT_TRUE(w.collect([](auto& s) { return of_type(s, XCB_BUTTON_RELEASE).size() >= 60; }));
  auto presses = of_type(w.seen, XCB_BUTTON_PRESS);
  ASSERT_EQ(presses.size(), 60u);
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(presses[i].detail, i < 30 ? 4 : 7) << i;  // up, then right
  EXPECT_EQ(presses[0].x, 10);

  w.seen.clear();
  // Zero in both directions is a success that sends no button event.
  ASSERT_TRUE(in::scroll(std::nullopt, 0, 0));
  w.pump(50);
  EXPECT_TRUE(of_type(w.seen, XCB_BUTTON_PRESS).empty());
}

TEST(Keyboard, ChordsPressInOrderAndReleaseTheirModifiers) {
  NEED_DISPLAY();
  Watcher w;
  auto pressed = in::key_sequence("ctrl+a Delete", interrupt(false));
  ASSERT_TRUE(pressed) << pressed.error().message;
  EXPECT_EQ(*pressed, (std::vector<std::string>{"ctrl+a", "Delete"}));
  // Two keys down and two up for the chord, then Delete down and up. The order of the chord's two
  // releases is left open below.
  ASSERT_TRUE(w.collect([](auto& s) { return s.size() >= 6; }));
  std::vector<std::pair<uint8_t, uint32_t>> seq;
  for (const auto& s : w.seen) seq.push_back({s.type, s.keysym});
  // Control is released before Delete goes down.
  ASSERT_EQ(w.seen.size(), 6u);
  EXPECT_EQ(seq[0], (std::pair<uint8_t, uint32_t>{XCB_KEY_PRESS, 0xffe3}));
  EXPECT_EQ(seq[1], (std::pair<uint8_t, uint32_t>{XCB_KEY_PRESS, 'a'}));
  // An X event carries the modifiers held just before it, so Control must already be down when the
  // a arrives.
  EXPECT_TRUE(w.seen[1].state & XCB_MOD_MASK_CONTROL);
  EXPECT_EQ(seq[2].first, XCB_KEY_RELEASE);
  EXPECT_EQ(seq[3].first, XCB_KEY_RELEASE);
  EXPECT_EQ(seq[4], (std::pair<uint8_t, uint32_t>{XCB_KEY_PRESS, 0xffff}));
  EXPECT_FALSE(w.seen[4].state & XCB_MOD_MASK_CONTROL);
}

TEST(Keyboard, BadTokensEndTheSequence) {
  NEED_DISPLAY();
  Watcher w;
  {
    // Tokens are checked as they are reached, so b is typed first. The chord's names are resolved
    // before any of its keys goes down: Control is not pressed, and c is never reached.
    auto r = in::key_sequence("b ctrl+foo c", interrupt(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown key \"foo\"");
    w.pump(100);
    auto presses = of_type(w.seen, XCB_KEY_PRESS);
    ASSERT_EQ(presses.size(), 1u);  // only the b before it
    EXPECT_EQ(presses[0].keysym, 'b');
  }
  // Splitting at the plus signs leaves only empty parts, which is an error of its own.
  EXPECT_EQ(in::key_sequence("+++", interrupt(false)).error().message, "empty key token");
  {
    w.seen.clear();
    ASSERT_TRUE(in::key_sequence("ctrl++", interrupt(false)));  // Control alone
    ASSERT_TRUE(w.collect([](auto& s) { return s.size() >= 2; }));
    EXPECT_EQ(w.seen[0].keysym, 0xffe3u);
  }
  // Both tokens are valid, so the error can only come from the flag.
  EXPECT_EQ(in::key_sequence("a b", interrupt(true)).error().message, "Agent interrupted.");
}

TEST(Keyboard, TypesTextIncludingCharactersMissingFromTheLayout) {
  NEED_DISPLAY();
  Watcher w;
  const std::string text = "héllo ✓ Ab!\n";
  core::Result<void> r;
  // Typing runs on its own thread so that events can be collected while it goes on. The result is
  // read only after the join, which orders the write before the read.
  std::thread typer([&] { r = in::type_text(text, interrupt(false)); });
  // Both sizes are in bytes: the 12 characters take 15, two for é and three for the check mark.
  w.collect([&](auto& s) { return typed_text(s).size() >= text.size(); });
  typer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(typed_text(w.seen), text);
  // The borrowed keycodes are given back: no key carries the check mark any more.
  auto* map = xcb_get_keyboard_mapping_reply(
      w.c, xcb_get_keyboard_mapping(w.c, xcb_get_setup(w.c)->min_keycode,
                                    xcb_get_setup(w.c)->max_keycode - xcb_get_setup(w.c)->min_keycode + 1),
      nullptr);
  // The request spans max - min + 1 keycodes, both ends included, so the loop below looks at the
  // whole layout.
  ASSERT_NE(map, nullptr);
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i) EXPECT_NE(syms[i], 0x01002713u);
  // XCB allocates replies with malloc and leaves them to the caller to free.
  free(map);
}

TEST(Keyboard, TypingReadsTheInterruptBeforeEachPiece) {
  NEED_DISPLAY();
  Watcher w;
  auto r = in::type_text(std::string(100, 'x'), interrupt(true));  // flag read before the first piece
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Agent interrupted.");
  ASSERT_TRUE(in::type_text("", interrupt(true)));  // no piece: nothing to interrupt
  w.pump(50);
  // Covers both calls: neither the interrupted text nor the empty one sent a key.
  EXPECT_TRUE(w.seen.empty());
}

TEST(StopChord, CtrlShiftSpaceSetsTheRunsInterrupt) {
  NEED_DISPLAY();
  auto flag = interrupt(false);
  {
    // The inner block limits the life of the grab. X refuses a key grab that another client holds,
    // so the second grab after the block depends on this one being gone.
    auto grab = computer_use::StopKey::grab(flag);
    ASSERT_TRUE(grab) << grab.error().message;
    // Uses a flag of its own, so that the chord cannot interrupt the very sequence that sends it.
    ASSERT_TRUE(in::key_sequence("ctrl+shift+space", interrupt(false)));
    // The flag is set with a delay, so the test polls for it, and the deadline turns a missing
    // signal into a failure instead of a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(flag->load());
  }
  // Released with the object: a new grab succeeds.
  auto again = computer_use::StopKey::grab(interrupt(false));
  EXPECT_TRUE(again) << again.error().message;
}
