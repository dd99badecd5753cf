// The conversation pacer on a manual clock with recording hooks: bursts, typing, folding in
// an aborted turn's input, and deletions.
#include <gtest/gtest.h>

#include <thread>

#include "connectors/pacer.hpp"
#include "core/background.hpp"
#include "test_support.hpp"

namespace {

using connectors::InboundMessage;
using connectors::pacer::ConvoPacer;
using namespace std::chrono_literals;

// Collects what the pacer reports through its hooks. The mutex guards all fields, since firing
// tasks and the test thread both reach them; abort_flag is the answer the abort hook gives.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> trail;  // decision, note
  std::vector<InboundMessage> fired;
  std::vector<std::string> drops;
  int aborts = 0;
  bool abort_flag = false;
};

class PacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::ManualClock>();
    // A hold of ten seconds on a clock that moves only when the test advances it, so the timing
    // checks need no real waiting of that length.
    pacer_ = ConvoPacer::with_wait(10, clock_);
    connectors::pacer::Hooks h;
    h.abort_previous = [this](const std::string&, const std::string&) -> std::pair<bool, size_t> {
      std::lock_guard g(seen_.mu);
      ++seen_.aborts;
      // The first value says whether a live turn was aborted, the second counts workflow runs and
      // appears in the trail note as "0 workflow run(s) aborted".
      return {seen_.abort_flag, 0};
    };
    h.record = [this](const InboundMessage&, const std::string& d, const std::string& n) {
      std::lock_guard g(seen_.mu);
      seen_.trail.emplace_back(d, n);
    };
    h.enqueue = [this](InboundMessage m) -> std::optional<std::string> {
      std::lock_guard g(seen_.mu);
      seen_.fired.push_back(std::move(m));
      return std::nullopt;
    };
    h.drop = [this](const InboundMessage&, const std::string& r) {
      std::lock_guard g(seen_.mu);
      seen_.drops.push_back(r);
    };
    pacer_->set_hooks(std::move(h));
  }
  void TearDown() override {
    // Superseded firing tasks still sleep on the manual clock: run it out so they end.
    for (int i = 0; i < 200 && core::background::running() > 0; ++i) {
      clock_->advance(10s);
      std::this_thread::sleep_for(1ms);
    }
  }
  static InboundMessage msg(const std::string& text, const std::string& id, const std::string& rid = "") {
    InboundMessage m;
    m.channel_id = "c1";
    m.peer = "42";
    m.text = text;
    m.platform_msg_id = id;
    m.random_id = rid;
    // The sender is derived from the message id, so a test can tell which fragment's sender a
    // combined message kept.
    m.sender_uid = "s-" + id;
    return m;
  }
  // Waits until `n` firing tasks sleep on the clock.
  void await_sleepers(size_t n) {
    // Call this before advancing the clock. A task that is not yet asleep would miss the step and
    // the expected firing second would shift. The polling itself uses real time.
    for (int i = 0; i < 2000 * testing_support::kTimeScale && clock_->waiters() < n; ++i)
      std::this_thread::sleep_for(1ms);
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_GE(clock_->waiters(), n);
  }
  // Advances `d` in one-second steps, letting the firing tasks see each step.
  void run_for(std::chrono::seconds d) {
    for (auto s = 0s; s < d; s += 1s) {
      clock_->advance(1s);
      settle();
    }
  }
  void settle() {
    // At least ten milliseconds of real time, given to woken tasks so they can act before the next
    // step.
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(200us);
  }
  size_t fired() {
    std::lock_guard g(seen_.mu);
    return seen_.fired.size();
  }
  bool wait_fired(size_t n) {
    for (int i = 0; i < 2000 * testing_support::kTimeScale; ++i) {
      if (fired() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<ConvoPacer> pacer_;
  Seen seen_;
};

// The holds come at seconds 0, 3 and 6, so the burst is due at 16. The tasks of the first two wake
// at 10 and 13 and must not fire.
TEST_F(PacerTest, ThreeFragmentsThreeSecondsApartFireOnceTenSecondsAfterTheLast) {
  pacer_->hold(msg("a", "c1:1"));
  await_sleepers(1);
  run_for(3s);
  pacer_->hold(msg("b", "c1:2"));
  // The superseded task keeps sleeping beside the new one, so the expected number of sleepers
  // grows with each fragment.
  await_sleepers(2);
  run_for(3s);
  pacer_->hold(msg("c", "c1:3"));
  await_sleepers(3);
  run_for(9s);
  EXPECT_EQ(fired(), 0u);
  run_for(1s);
  ASSERT_TRUE(wait_fired(1));
  // The lock is held to the end of the test, so fired() must not be called below: it takes the
  // same non-recursive mutex.
  std::lock_guard g(seen_.mu);
  ASSERT_EQ(seen_.fired.size(), 1u);
  EXPECT_EQ(seen_.fired[0].text, "a\nb\nc");
  // The combined message keeps the first fragment's sender but gets a new id, with twelve
  // characters after the prefix.
  EXPECT_EQ(seen_.fired[0].sender_uid, "s-c1:1");
  EXPECT_TRUE(seen_.fired[0].platform_msg_id.starts_with("c1:coalesced-"));
  EXPECT_EQ(seen_.fired[0].platform_msg_id.size(), std::string("c1:coalesced-").size() + 12);
  ASSERT_EQ(seen_.trail.size(), 4u);
  EXPECT_EQ(seen_.trail[0].second, "held for coalescing (fragment 1 in window)");
  EXPECT_EQ(seen_.trail[2].second, "held for coalescing (fragment 3 in window)");
  EXPECT_EQ(seen_.trail[3], std::make_pair(std::string("coalesced"), std::string("fired after debounce (3 fragments combined)")));
  // The abort hook is asked once for every held fragment, not once for the burst.
  EXPECT_EQ(seen_.aborts, 3);
}

TEST_F(PacerTest, TypingHoldsUntilNinetySecondsThenFiresWithTheSuffix) {
  pacer_->hold(msg("a", "c1:1"));
  await_sleepers(1);
  // Typing is renewed every two seconds, so it never goes stale. The loop ends at the first
  // firing, or after 200 simulated seconds if nothing fires.
  for (int s = 0; s < 200 && fired() == 0; s += 2) {
    pacer_->note_typing("c1", "42", true);
    run_for(2s);
  }
  ASSERT_TRUE(wait_fired(1));
  std::lock_guard g(seen_.mu);
  EXPECT_EQ(seen_.trail.back().second,
            "fired after debounce (1 fragment combined (hit max hold — firing despite typing))");
}

TEST_F(PacerTest, StaleOrFalseTypingDoesNotDelay) {
  for (bool stale : {false, true}) {
    const size_t before = fired();
    if (stale) pacer_->note_typing("c1", "42", true);
    else pacer_->note_typing("c1", "42", false);
    // The mark is 8 seconds old at the hold and 18 when the hold runs out, so it no longer delays
    // the firing.
    if (stale) clock_->advance(8s);
    pacer_->hold(msg("x", stale ? "c1:s" : "c1:f"));
    await_sleepers(1);
    run_for(10s);
    ASSERT_TRUE(wait_fired(before + 1)) << stale;
  }
  // The marks past their use are dropped as the maps are written.
  clock_->advance(700s);
  pacer_->note_typing("c1", "other", true);
  // The marks for "42" are over 700 seconds old, so writing the one for "other" removes them and a
  // single mark is left.
  EXPECT_EQ(pacer_->map_sizes().first, 1u);
}

TEST_F(PacerTest, EarlierInputFoldsInAtFiveMinutesNotAtEleven) {
  {
    std::lock_guard g(seen_.mu);
    // From here each hold reports an aborted turn, which is the condition for folding in the
    // earlier input.
    seen_.abort_flag = true;
  }
  pacer_->hold(msg("first", "c1:1"));
  await_sleepers(1);
  run_for(10s);
  ASSERT_TRUE(wait_fired(1));
  // After five minutes the input "first" is still joined, so the next message fires as
  // "first\nsecond" and its note counts fragment 2. After the 660 seconds further down, "third"
  // stands alone as fragment 1.
  clock_->advance(300s);
  pacer_->hold(msg("second", "c1:2"));
  await_sleepers(1);
  run_for(10s);
  ASSERT_TRUE(wait_fired(2));
  clock_->advance(660s);
  pacer_->hold(msg("third", "c1:3"));
  await_sleepers(1);
  run_for(10s);
  ASSERT_TRUE(wait_fired(3));
  std::lock_guard g(seen_.mu);
  EXPECT_EQ(seen_.fired[1].text, "first\nsecond");
  EXPECT_EQ(seen_.fired[2].text, "third");
  // Each message leaves a held record and a coalesced one, so the held notes sit at the even
  // indexes 0, 2 and 4.
  EXPECT_EQ(seen_.trail[2].second,
            "held for coalescing (fragment 2 in window — joined aborted turn's input — superseded live turn (1 staff, "
            "0 workflow run(s) aborted))");
  EXPECT_EQ(seen_.trail[4].second,
            "held for coalescing (fragment 1 in window — superseded live turn (1 staff, 0 workflow run(s) aborted))");
}

TEST_F(PacerTest, DeletionsRetractHeldFragments) {
  // The only fragment: the burst goes and nothing fires.
  pacer_->hold(msg("oops", "c1:1", "r1"));
  await_sleepers(1);
  // This deletion names the random id and the later one the platform message id; either finds the
  // fragment.
  EXPECT_EQ(pacer_->retract("c1", "42", {"r1"}), 1u);
  EXPECT_FALSE(pacer_->has_pending("c1", "42"));
  run_for(12s);
  EXPECT_EQ(fired(), 0u);
  // One of two: the other fires the base hold after the deletion, without a next message.
  pacer_->hold(msg("keep", "c1:2"));
  await_sleepers(1);
  pacer_->hold(msg("drop", "c1:3"));
  await_sleepers(2);
  run_for(5s);
  EXPECT_EQ(pacer_->retract("c1", "42", {"c1:3"}), 1u);
  EXPECT_TRUE(pacer_->has_pending("c1", "42"));
  // The deletion starts a new ten-second hold with its own task. It came at second 5, so "keep" is
  // due at 15 and not at 10, which the steps of nine and one seconds check.
  await_sleepers(3);
  run_for(9s);
  EXPECT_EQ(fired(), 0u);
  run_for(1s);
  ASSERT_TRUE(wait_fired(1));
  {
    std::lock_guard g(seen_.mu);
    EXPECT_EQ(seen_.fired[0].text, "keep");
  }
  // Already fired: nothing to retract.
  EXPECT_EQ(pacer_->retract("c1", "42", {"c1:2"}), 0u);
}

}  // namespace
