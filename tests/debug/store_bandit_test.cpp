// The debug store's folder keys and file operations, and the probe bandit: its ChaCha
// source against the RFC 8439 vectors, the Gamma and Beta draws against theory, the update
// rules, the prior, the summary and what a damaged bandit.json reads as.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "core/tempfile.hpp"
#include "debug/bandit.hpp"
#include "debug/store.hpp"
#include "debug/toolchain.hpp"
#include "debug_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using debug::bandit::BetaArm;
using debug::bandit::ChaChaRng;
using debug::bandit::DebugBandit;
using debug::store::DebugStore;
using Json = core::json::Json;
using testing_support::read_file;
using testing_support::write_file;

// Fills all 32 seed bytes with b, so equal arguments give equal streams. The statistical tests
// below rely on this: their draws, and so their outcomes against a tolerance, repeat from run to
// run.
ChaChaRng seeded(uint8_t b) {
  std::array<uint8_t, 32> seed{};
  seed.fill(b);
  return ChaChaRng(seed);
}

// Gives each test its own temporary folder and a store placed several levels below it, in folders
// that do not exist yet. A test can therefore see both how reads behave before anything is written
// and what the first write creates.
class StoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store, whose initialiser reads tmp.path(); members are initialised
  // in declaration order.
  core::TempDir tmp = core::TempDir::create("debug-test-").value();
  DebugStore store = DebugStore{tmp.path() / "data" / "debug" / "k"};
};

TEST_F(StoreTest, FolderKeyIsTheHashOfThePathAsGiven) {
  auto a = DebugStore::for_workspace("/home/u/proj", "/d");
  EXPECT_EQ(a.dir, DebugStore::for_workspace("/home/u/proj", "/d").dir);
  // The path is hashed as text without being normalised, so a trailing slash leads to a different
  // folder.
  EXPECT_NE(a.dir, DebugStore::for_workspace("/home/u/proj/", "/d").dir);
  // sha256("/home/u/proj"), first 16 hex characters.
  EXPECT_EQ(a.dir.parent_path(), fs::path("/d/debug"));
  EXPECT_EQ(a.dir.filename().string().size(), 16u);
  EXPECT_EQ(a.dir.filename().string(), "9c09f8055a26c277");
  // Working out the location creates nothing on disk.
  EXPECT_FALSE(fs::exists("/d"));
}

TEST_F(StoreTest, ReadsBeforeTheFirstWriteAndTheFolderAndFilesArePrivate) {
  // A store whose folder does not exist reads as no value or as an empty list, not as a failure
  // the caller has to handle.
  EXPECT_FALSE(store.read_json(store.file("issues.json")));
  EXPECT_TRUE(store.read_jsonl_tail(store.file("results.jsonl"), 5).empty());
  ASSERT_TRUE(store.write_json(store.file("issues.json"), Json{{"a", 1}, {"b", {1, 2}}}).ok());
  // The JSON is written compactly, with no spaces and no final newline.
  EXPECT_EQ(read_file(store.file("issues.json")), R"({"a":1,"b":[1,2]})");
  ASSERT_TRUE(store.append_jsonl(store.file("episodes.jsonl"), Json{{"x", 1}}).ok());
  EXPECT_EQ(mode_of(store.dir), 0700u);
  // The parent folder is checked too, since the first write creates it along with the store's own
  // folder and both must be closed to other users.
  EXPECT_EQ(mode_of(store.dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(store.file("issues.json")), 0600u);
  EXPECT_EQ(mode_of(store.file("episodes.jsonl")), 0600u);
  // Trailing text after the value reads as nothing; extra keys are the reader's business.
  write_file(store.file("issues.json"), R"({"a":1} x)");
  EXPECT_FALSE(store.read_json(store.file("issues.json")));
}

TEST_F(StoreTest, TailTakesTheNewestLinesAndCountsBrokenOnes) {
  struct Case {
    std::string log;
    size_t n;
    std::vector<int> want;
  };
  // Results come newest first, and n limits the lines examined, not the values returned. With n =
  // 3, "1\n2\n{broken\n" spends one place on the broken line and gives 2 and 1. Carriage returns
  // are tolerated, and a last line without a newline still counts.
  for (const Case& c : std::vector<Case>{
           {"1\n2\n3\n", 2, {3, 2}},
           {"1\n2\n{broken\n", 3, {2, 1}},
           {"1\n2\n3\n\n", 3, {3, 2}},  // a blank last line counts toward n
           {"1\r\n2\r\n3", 5, {3, 2, 1}},
           {"", 4, {}},
       }) {
    write_file(store.file("results.jsonl"), c.log);
    auto got = store.read_jsonl_tail(store.file("results.jsonl"), c.n);
    std::vector<int> ints;
    for (const auto& v : got) ints.push_back(v.get<int>());
    EXPECT_EQ(ints, c.want) << c.log;
  }
}

TEST_F(StoreTest, TailOfALongLogReadsAcrossBlocks) {
  std::string log;
  // With a five-digit index a line is 41 bytes, so the 3,000 lines asked for span about 120 KB. A
  // backward read in smaller blocks has to join lines that are split at block borders.
  for (int i = 0; i < 50000; ++i) log += "{\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(20, 'x') + "\"}\n";
  write_file(store.file("results.jsonl"), log);
  auto got = store.read_jsonl_tail(store.file("results.jsonl"), 3000);
  ASSERT_EQ(got.size(), 3000u);
  for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k]["i"].get<int>(), 49999 - static_cast<int>(k));
  // More than the file holds: every line, the first included.
  write_file(store.file("small.jsonl"), "{\"i\":0}\n{\"i\":1}\n");
  EXPECT_EQ(store.read_jsonl_tail(store.file("small.jsonl"), 10).size(), 2u);
}

TEST_F(StoreTest, AFailedRenameKeepsTheOldFileAndLeavesItsTemporary) {
  ASSERT_TRUE(store.write_json(store.file("issues.json"), Json{{"v", 1}}).ok());
  // A folder in the target's place makes the rename fail.
  auto target = store.file("issues.json");
  fs::path other = store.dir / "other.json";
  fs::create_directories(other / "sub");
  auto r = store.write_json(other, Json{{"v", 2}});
  EXPECT_FALSE(r.ok());
  // The temporary's name carries the target's name followed by a suffix, so the search goes by
  // prefix.
  bool left = false;
  for (const auto& e : fs::directory_iterator(store.dir))
    if (e.path().filename().string().starts_with(".tmp-other.json-")) left = true;
  EXPECT_TRUE(left);
  EXPECT_EQ(read_file(target), R"({"v":1})");
}

// ---- ChaCha ----

TEST(ChaCha, TwentyRoundsMatchTheRfc8439BlockVector) {
  // RFC 8439, 2.3.2: key 00..1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                              0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                              0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  // The expected words are the block after the input state has been added back to the mixed state,
  // which is the form the key stream uses.
  std::array<uint32_t, 16> want{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(debug::bandit::chacha_block(20, in), want);
  // RFC 8439, A.1 test vector 1: all-zero key, nonce and counter.
  std::array<uint32_t, 16> zero{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // The initialiser above gives four words; the other twelve, which hold key, counter and nonce,
  // are zero by aggregate initialisation.
  auto out = debug::bandit::chacha_block(20, zero);
  EXPECT_EQ(out[0], 0xade0b876u);
  EXPECT_EQ(out[1], 0x903df1a0u);
  EXPECT_EQ(out[2], 0xe56a5d40u);
  EXPECT_EQ(out[15], 0x8665eeb2u);
}

TEST(ChaCha, TheGeneratorIsTheKeyStreamAndUniformsStayInRange) {
  std::array<uint8_t, 32> seed{};
  // The round count is passed explicitly so that the generator can be compared with a 20-round
  // block; seeded() leaves it at the default.
  ChaChaRng rng(seed, 20);
  auto block = debug::bandit::chacha_block(20, {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574});
  // Sixteen words make up one block, so this pins both the word order and a counter that starts at
  // zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), block[i]);
  auto rng2 = seeded(7);
  for (int i = 0; i < 10000; ++i) {
    double u = rng2.uniform();
    ASSERT_GE(u, 0.0);
    // The upper end is excluded, so a uniform draw never equals 1.
    ASSERT_LT(u, 1.0);
  }
  EXPECT_TRUE(rng2.bernoulli(1.0));
  EXPECT_FALSE(rng2.bernoulli(0.0));
  // Two generators seeded from the system differ.
  EXPECT_NE(ChaChaRng::from_os().next_u64(), ChaChaRng::from_os().next_u64());
}

TEST(Gamma, MeansAndVariancesMatchTheory) {
  auto rng = seeded(42);
  // A million draws: the variance of 100,000 draws of Gamma(0.5) still wanders by about 1.2%.
  constexpr int kN = 1000000;
  // With scale 1 a Gamma distribution has mean and variance both equal to its shape, so one number
  // serves for both checks. The value 0.5 covers shapes below 1, where the density has no upper
  // bound near zero.
  for (double shape : {0.5, 1.0, 2.5, 9.0}) {
    double sum = 0, sq = 0;
    for (int i = 0; i < kN; ++i) {
      double g = debug::bandit::sample_gamma(rng, shape);
      // Strictly positive draws also keep x / (x + y) defined in the Beta part below.
      ASSERT_GT(g, 0.0);
      sum += g;
      sq += g * g;
    }
    // The variance is the mean of the squares minus the square of the mean, so the draws need not
    // be stored.
    double mean = sum / kN, var = sq / kN - mean * mean;
    EXPECT_NEAR(mean, shape, 0.01 * shape) << "shape " << shape;
    EXPECT_NEAR(var, shape, 0.01 * shape) << "shape " << shape;
  }
  // Beta(a, b) as x / (x + y).
  for (auto [a, b] : {std::pair{2.0, 3.0}, std::pair{1.0, 1.0}, std::pair{5.0, 1.5}}) {
    double sum = 0, sq = 0;
    for (int i = 0; i < kN; ++i) {
      double x = debug::bandit::sample_gamma(rng, a), y = debug::bandit::sample_gamma(rng, b);
      double z = x / (x + y);
      sum += z;
      sq += z * z;
    }
    double mean = sum / kN, var = sq / kN - mean * mean;
    // For Beta(2, 3) this gives mean 2/5 = 0.4 and variance 6 / (25 × 6) = 0.04, each accepted
    // within 1% of itself.
    double want_mean = a / (a + b), want_var = a * b / ((a + b) * (a + b) * (a + b + 1));
    EXPECT_NEAR(mean, want_mean, 0.01 * want_mean);
    EXPECT_NEAR(var, want_var, 0.01 * want_var);
  }
}

// ---- the bandit ----

TEST(Bandit, UpdatesRewardByTimeAndNovelty) {
  struct Case {
    uint64_t fresh;
    uint64_t ms;
    bool ran;
    double credit;
    double p_alpha;  // chance that alpha (not beta) grows
  };
  // With a fresh finding, credit is 1 at 499 ms, 0.5 at 500 ms and 0.25 at 1000 ms, so 500 ms
  // already belongs to the slower step. Without one, an action that ran still earns 0.25 at 200
  // ms, and one that did not run earns nothing. The last row shows that three fresh findings earn
  // no more than full credit.
  for (const Case& c : std::vector<Case>{
           {1, 1000, true, 0.25, 0.25},
           {1, 499, true, 1.0, 1.0},
           {1, 500, true, 0.5, 0.5},
           {0, 200, true, 0.25, 0.25},
           {0, 10, false, 0.0, 0.0},
           {3, 0, false, 1.0, 1.0},
       }) {
    // Seeded once per row and outside the loop, so that the 4,000 runs draw different numbers
    // while the row as a whole stays repeatable.
    auto rng = seeded(3);
    int alpha_gains = 0;
    constexpr int kRuns = 4000;
    for (int i = 0; i < kRuns; ++i) {
      // A new bandit for each run, so each update starts from the initial arm with alpha and beta
      // at 1.
      DebugBandit b;
      b.update("a|b|c", c.fresh, c.ms, c.ran, rng);
      const BetaArm& arm = b.arms.at("a|b|c");
      ASSERT_EQ(arm.plays, 1u);
      ASSERT_EQ(arm.cost_ms, c.ms);
      ASSERT_DOUBLE_EQ(arm.credit, c.credit);
      // One update adds exactly 1 to either alpha or beta, taking their sum from 2 to 3. A
      // fractional reward is not split between them: it is the chance that alpha gets the whole
      // step.
      ASSERT_DOUBLE_EQ(arm.alpha + arm.beta, 3.0);
      alpha_gains += arm.alpha == 2.0;
      ASSERT_EQ(b.total_plays, 1u);
    }
    // For a chance of 0.25 about 1,000 of the 4,000 runs should raise alpha. The tolerance of 0.03
    // is nearly four standard deviations even at 0.5, where the spread is widest.
    EXPECT_NEAR(alpha_gains / double(kRuns), c.p_alpha, 0.03) << c.fresh << " " << c.ms;
  }
}

TEST(Bandit, PriorHalvesTheEvidenceAndCarriesCredits) {
  DebugBandit prior;
  prior.arms["k"] = BetaArm{5, 3, 7, 900, 2.5};
  prior.credited = {"s1", "s2"};
  prior.total_plays = 9;
  DebugBandit b;
  // The factor scales the evidence above the starting value of 1: alpha becomes 1 + 0.5 × (5 − 1)
  // = 3 and beta 1 + 0.5 × (3 − 1) = 2. Plays, cost and credit start again from zero, while the
  // credited list is taken over whole.
  b.seed_from_prior(prior, 0.5);
  const BetaArm& arm = b.arms.at("k");
  EXPECT_DOUBLE_EQ(arm.alpha, 3.0);
  EXPECT_DOUBLE_EQ(arm.beta, 2.0);
  EXPECT_EQ(arm.plays, 0u);
  EXPECT_EQ(arm.cost_ms, 0u);
  EXPECT_EQ(arm.credit, 0.0);
  EXPECT_EQ(b.credited, prior.credited);
  EXPECT_EQ(b.total_plays, 0u);
}

TEST(Bandit, SelectionFavoursTheStrongArmAndTakesDegenerateOnes) {
  auto rng = seeded(9);
  DebugBandit empty;
  // With no arms there is nothing to choose, and select returns an empty result that callers must
  // check.
  EXPECT_FALSE(empty.select(rng));
  EXPECT_EQ(empty.to_summary(), "no oracle plays yet");
  DebugBandit b;
  b.arms["strong"] = BetaArm{50, 1, 0, 0, 0};
  b.arms["weak"] = BetaArm{1, 50, 0, 0, 0};
  // Alpha 0 is outside the range where a Beta distribution is defined, so this arm checks that
  // selection copes with it instead of failing or ignoring the arm.
  b.arms["zero"] = BetaArm{0, 1, 0, 0, 0};
  int strong = 0, zero = 0;
  for (int i = 0; i < 2000; ++i) {
    auto k = b.select(rng);
    ASSERT_TRUE(k);
    strong += *k == "strong";
    zero += *k == "zero";
  }
  // The strong arm's mean is 50/51, about 0.98, so a uniform score beats it in roughly 2% of
  // rounds, some 39 of 2,000. That leaves ample room for both bounds.
  EXPECT_GT(strong, 1500);
  EXPECT_GT(zero, 0);  // a uniform score still wins now and then
}

TEST(Bandit, SummaryShowsTheEightBestWithTwoDecimals) {
  DebugBandit b;
  for (int i = 0; i < 10; ++i) b.arms["arm" + std::to_string(i)] = BetaArm{1, 1, uint64_t(i), 0, i * 0.25};
  // Lifts arm0 from last place to a tie with arm4 at 1.00. The eight best are then arms 9 to 3 and
  // arm0, while arm1 at 0.25 and arm2 at 0.50 drop out. It also separates ranking by credit from
  // ranking by plays, since arm0 has none.
  b.arms["arm0"].credit = 1;
  std::string s = b.to_summary();
  std::vector<std::string> lines;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "arm9  credit=2.25 plays=9");
  EXPECT_NE(s.find("arm0  credit=1.00 plays=0"), std::string::npos);
  EXPECT_NE(s.find("arm5  credit=1.25 plays=5"), std::string::npos);
  EXPECT_EQ(s.find("arm1 "), std::string::npos);
  EXPECT_EQ(s.find("arm2 "), std::string::npos);
  EXPECT_NE(s.back(), '\n');
}

TEST(Bandit, SaveAndLoadRoundTripAndDamagedFilesReadAsEmpty) {
  core::TempDir tmp = core::TempDir::create("debug-test-").value();
  // Neither folder exists yet, so save has to create the whole path.
  DebugStore store{tmp.path() / "not" / "yet"};
  DebugBandit b;
  // One third has no short decimal form, so the exact comparison after loading fails if the file
  // stores too few digits.
  b.arms["whole|whole|tests"] = BetaArm{2.5, 1.0 / 3.0, 4, 1234, 0.75};
  b.credited = {"abc"};
  b.total_plays = 4;
  b.save(store);
  std::string text = read_file(store.file("bandit.json"));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind("{\"arms\":{\"whole|whole|tests\":{\"alpha\":2.5,\"beta\":", 0), 0u) << text;
  EXPECT_EQ(mode_of(store.file("bandit.json")), 0600u);
  auto back = DebugBandit::load(store);
  ASSERT_EQ(back.arms.size(), 1u);
  EXPECT_EQ(back.arms.at("whole|whole|tests").beta, 1.0 / 3.0);
  EXPECT_EQ(back.arms.at("whole|whole|tests").cost_ms, 1234u);
  EXPECT_EQ(back.credited, b.credited);
  EXPECT_EQ(back.total_plays, 4u);
  // One fault discards the whole file, not just the damaged part. The JSON rows lack total_plays,
  // have an arm without credit, repeat a key, put a number among the credited strings, and give a
  // negative count.
  for (const char* bad : {
           "",
           "not json",
           R"({"arms":{},"credited":[]})",
           R"({"arms":{"k":{"alpha":1,"beta":1,"plays":0,"cost_ms":0}},"credited":[],"total_plays":0})",
           R"({"arms":{},"credited":[],"total_plays":0,"total_plays":1})",
           R"({"arms":{},"credited":[1],"total_plays":0})",
           R"({"arms":{},"credited":[],"total_plays":-1})",
       }) {
    write_file(store.file("bandit.json"), bad);
    auto loaded = DebugBandit::load(store);
    EXPECT_TRUE(loaded.arms.empty()) << bad;
    EXPECT_TRUE(loaded.credited.empty()) << bad;
  }
  // An unknown key is no damage: the remaining fields are still loaded.
  write_file(store.file("bandit.json"), R"({"arms":{},"credited":["x"],"total_plays":0,"extra":true})");
  EXPECT_EQ(DebugBandit::load(store).credited, std::vector<std::string>{"x"});
}

TEST(Bandit, SeedActionsFollowTheToolchain) {
  debug::toolchain::Toolchain tc;
  // Without any detected command there is nothing to run, so no action is offered.
  EXPECT_TRUE(debug::oracles::seed_actions(tc).empty());
  tc.test = debug::toolchain::CommandSpec{{"pytest"}, debug::toolchain::TestRunner::Pytest};
  std::vector<std::string> keys;
  for (const auto& a : debug::oracles::seed_actions(tc)) keys.push_back(a.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"whole|whole|tests", "failing|targeted|tests", "whole|env|faults"}));
  // A diagnostic and a coverage command add one action each to the three that the test command
  // gives, with coverage last.
  tc.diag = tc.coverage = tc.test;
  EXPECT_EQ(debug::oracles::seed_actions(tc).size(), 5u);
  EXPECT_EQ(debug::oracles::seed_actions(tc)[4].key(), "whole|whole|coverage");
}

}  // namespace
