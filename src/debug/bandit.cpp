/*
 * Chooses among named arms by Thompson sampling: each arm holds a Beta distribution, select()
 * draws one sample per arm and takes the highest, and update() shifts the played arm's
 * distribution according to the reward. The randomness comes from a ChaCha block generator that
 * the caller passes in, so equal seeds and equal state repeat the same choices. load() and save()
 * carry the state through a JSON file that parse() checks strictly. Separately, seed_actions()
 * lists starting actions for what a toolchain offers.
 */
#include "debug/bandit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "core/random.hpp"

namespace debug::bandit {

namespace {

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = rotl(x[b], 7);
}

constexpr std::array<uint32_t, 4> kSigma{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

}  // namespace

std::array<uint32_t, 16> chacha_block(int rounds, const std::array<uint32_t, 16>& input) {
  std::array<uint32_t, 16> x = input;
  // Each pass makes two rounds, first the four columns and then the four diagonals, so 20 rounds
  // take 10 passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the block from being undone by running the rounds in reverse.
  for (size_t i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

ChaChaRng::ChaChaRng(const std::array<uint8_t, 32>& seed, int rounds) : rounds_(rounds) {
  for (size_t i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (size_t i = 0; i < 8; ++i) {
    // Reads the seed as little-endian words on any host: bytes 01 02 00 00 give 0x0201.
    state_[4 + i] = static_cast<uint32_t>(seed[4 * i]) | static_cast<uint32_t>(seed[4 * i + 1]) << 8 |
                    static_cast<uint32_t>(seed[4 * i + 2]) << 16 | static_cast<uint32_t>(seed[4 * i + 3]) << 24;
  }
}

ChaChaRng ChaChaRng::from_os() {
  std::string bytes = core::random_bytes(32);
  std::array<uint8_t, 32> seed{};
  std::memcpy(seed.data(), bytes.data(), std::min(bytes.size(), seed.size()));
  return ChaChaRng(seed);
}

void ChaChaRng::refill() {
  // Uses the current counter and advances it afterwards, so no block is skipped.
  block_ = chacha_block(rounds_, state_);
  // The 64-bit block counter spans words 12 and 13.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

uint64_t ChaChaRng::next_u64() {
  // Two statements fix the order: the first word drawn is the low half.
  uint64_t lo = next_u32();
  uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into the range from 0
// up to but not including 1.
double ChaChaRng::uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

bool ChaChaRng::bernoulli(double p) {
  // Certain outcomes return without drawing, so they leave the generator's sequence where it was.
  if (p >= 1.0) return true;
  if (p <= 0.0) return false;
  return uniform() < p;
}

double sample_gamma(ChaChaRng& rng, double shape) {
  if (shape < 1.0) {
    // The method below needs a shape of at least 1, so a smaller one is raised by 1 and corrected
    // by a power of a uniform draw. Shape 0.5 samples at 1.5 and multiplies by u squared. The
    // shape must be positive.
    double g = sample_gamma(rng, shape + 1.0);
    double u = rng.uniform();
    return g * std::pow(u, 1.0 / shape);
  }
  // Marsaglia and Tsang's method: a normal draw z is turned into the candidate d * (1 + c * z)^3,
  // then accepted or rejected.
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double u1 = rng.uniform();
    double u2 = rng.uniform();
    // Drops values near zero, where the logarithm below would run off towards infinity.
    if (u1 <= 1e-12) continue;
    // Box-Muller: two uniform draws make one standard normal value.
    double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    double t = 1.0 + c * z;
    // The cube must be positive, since its logarithm is taken below.
    if (t <= 0.0) continue;
    double v = t * t * t;
    double u = rng.uniform();
    // A cheap test that accepts most candidates without a logarithm; the exact test follows for
    // the rest.
    if (u < 1.0 - 0.0331 * z * z * z * z) return d * v;
    if (std::log(u) < 0.5 * z * z + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// ---- the bandit ----

namespace {

using core::json::Json;

// The members of `obj` by name; nothing when a name repeats.
std::optional<std::map<std::string, const Json*>> members(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  std::map<std::string, const Json*> out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!out.emplace(it.key(), &it.value()).second) return std::nullopt;
  return out;
}

std::optional<double> real(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<uint64_t> count(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // A negative number must be refused here, as the conversion below would wrap it to a huge count.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0) return std::nullopt;
  return v->get<uint64_t>();
}

const Json* member(const std::map<std::string, const Json*>& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

std::optional<DebugBandit> DebugBandit::parse(std::string_view text) {
  auto parsed = core::json::parse_strict(text);
  if (!parsed.ok()) return std::nullopt;
  auto top = members(parsed.value());
  if (!top) return std::nullopt;
  const Json* arms = member(*top, "arms");
  const Json* credited = member(*top, "credited");
  auto total = count(member(*top, "total_plays"));
  // A missing or mistyped field rejects the whole text, so callers do not get a partly filled
  // bandit.
  if (!arms || !credited || !total) return std::nullopt;
  auto arm_members = members(*arms);
  if (!arm_members || !credited->is_array()) return std::nullopt;
  DebugBandit b;
  b.total_plays = *total;
  for (const auto& [key, value] : *arm_members) {
    auto f = members(*value);
    if (!f) return std::nullopt;
    auto alpha = real(member(*f, "alpha"));
    auto beta = real(member(*f, "beta"));
    auto plays = count(member(*f, "plays"));
    auto cost = count(member(*f, "cost_ms"));
    auto credit = real(member(*f, "credit"));
    if (!alpha || !beta || !plays || !cost || !credit) return std::nullopt;
    b.arms[key] = BetaArm{*alpha, *beta, *plays, *cost, *credit};
  }
  for (const auto& s : *credited) {
    if (!s.is_string()) return std::nullopt;
    b.credited.push_back(s.get<std::string>());
  }
  return b;
}

std::string DebugBandit::to_text() const {
  Json arms_json = Json::object();
  for (const auto& [key, arm] : arms) {
    Json a = Json::object();
    a["alpha"] = arm.alpha;
    a["beta"] = arm.beta;
    a["plays"] = arm.plays;
    a["cost_ms"] = arm.cost_ms;
    a["credit"] = arm.credit;
    arms_json[key] = std::move(a);
  }
  Json top = Json::object();
  top["arms"] = std::move(arms_json);
  top["credited"] = credited;
  top["total_plays"] = total_plays;
  return core::json::dump_compact(top);
}

DebugBandit DebugBandit::load(const store::DebugStore& store) {
  auto v = store.read_json(store.file("bandit.json"));
  if (!v) return {};
  // Sends the stored value through parse() so that its field checks apply here too. A file that
  // cannot be read or does not fit gives an empty bandit.
  auto b = parse(core::json::dump_compact(*v));
  return b ? std::move(*b) : DebugBandit{};
}

void DebugBandit::save(const store::DebugStore& store) const {
  (void)store.write_text(store.file("bandit.json"), to_text());
}

void DebugBandit::seed_from_prior(const DebugBandit& prior, double weight) {
  for (const auto& [key, p] : prior.arms) {
    BetaArm& arm = arm_mut(key);
    // Beta(1, 1) is the flat starting point, so only the evidence above 1 is scaled: alpha 5 at
    // weight 0.5 becomes 3. This overwrites the arm's alpha and beta but leaves its plays, cost
    // and credit alone.
    arm.alpha = (p.alpha - 1.0) * weight + 1.0;
    arm.beta = (p.beta - 1.0) * weight + 1.0;
  }
  credited = prior.credited;
}

// Adds a default arm when the key is new; an existing one is returned unchanged.
BetaArm& DebugBandit::arm_mut(const std::string& key) { return arms.try_emplace(key).first->second; }

std::optional<std::string> DebugBandit::select(ChaChaRng& rng) const {
  if (arms.empty()) return std::nullopt;
  const std::string* best = nullptr;
  double best_score = 0.0;
  for (const auto& [key, arm] : arms) {
    double score;
    // Gamma sampling needs positive shapes, and parse() accepts any number, so such an arm gets a
    // plain uniform score.
    if (arm.alpha <= 0.0 || arm.beta <= 0.0) {
      score = rng.uniform();
    } else {
      double x = sample_gamma(rng, arm.alpha);
      double y = sample_gamma(rng, arm.beta);
      // For gamma draws x and y, x / (x + y) follows Beta(alpha, beta). The test avoids dividing
      // zero by zero.
      score = x + y <= 0.0 ? rng.uniform() : x / (x + y);
    }
    // The first arm is taken whatever its score; after that a tie keeps the earlier one. As arms
    // is not empty, `best` is set when the loop ends.
    if (!best || score > best_score) {
      best = &key;
      best_score = score;
    }
  }
  return *best;
}

void DebugBandit::update(const std::string& key, uint64_t new_signatures, uint64_t elapsed_ms, bool probe_ran,
                         ChaChaRng& rng) {
  BetaArm& arm = arm_mut(key);
  arm.plays += 1;
  arm.cost_ms += elapsed_ms;
  // Whole division, so runs under 500 ms count as 1. A run of 1000 ms gives 4, and a new signature
  // then earns 0.25 instead of 1.
  uint64_t scale = std::max<uint64_t>(1, elapsed_ms / 250);
  double base = new_signatures != 0 ? 1.0 : probe_ran ? 0.25 : 0.0;
  double reward = base / static_cast<double>(scale);
  arm.credit += reward;
  // A fractional reward becomes a yes-or-no draw with that probability, so each play adds exactly
  // 1 to either alpha or beta. The exact fraction is kept in credit.
  if (rng.bernoulli(std::min(reward, 1.0))) arm.alpha += 1.0;
  else arm.beta += 1.0;
  total_plays += 1;
}

std::string DebugBandit::to_summary() const {
  if (arms.empty()) return "no oracle plays yet";
  struct Row {
    const std::string* key;
    double credit;
    uint64_t plays;
  };
  std::vector<Row> rows;
  // Rows point at the keys inside `arms`, which does not change while they are in use.
  for (const auto& [key, arm] : arms) rows.push_back({&key, arm.credit, arm.plays});
  // A stable sort keeps arms with equal credit in their original order, so the summary does not
  // vary between calls.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.credit > b.credit; });
  std::string out;
  for (size_t i = 0; i < rows.size() && i < 8; ++i) {
    char credit[64];
    std::snprintf(credit, sizeof credit, "%.2f", rows[i].credit);
    if (i) out += "\n";
    out += *rows[i].key + "  credit=" + credit + " plays=" + std::to_string(rows[i].plays);
  }
  return out;
}

}  // namespace debug::bandit

namespace debug::oracles {

std::vector<bandit::Action> seed_actions(const toolchain::Toolchain& tc) {
  std::vector<bandit::Action> out;
  // Each capability adds its own actions, and a toolchain with none of the three gives an empty
  // list.
  if (tc.test) {
    out.push_back({"whole", "whole", "tests"});
    out.push_back({"failing", "targeted", "tests"});
    out.push_back({"whole", "env", "faults"});
  }
  if (tc.diag) out.push_back({"whole", "whole", "diag"});
  if (tc.coverage) out.push_back({"whole", "whole", "coverage"});
  return out;
}

}  // namespace debug::oracles
