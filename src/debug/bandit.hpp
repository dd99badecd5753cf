// The probe bandit: which probe of the issue finder pays (turns up issue signatures not
// seen before, and quickly). One Beta arm per probe key, Thompson sampling to choose, state
// per workspace in bandit.json. Its random source is a ChaCha stream generator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "debug/store.hpp"
#include "debug/toolchain.hpp"

namespace debug::bandit {

// The ChaCha block function with `rounds` rounds (20 is the RFC 8439 cipher) over the
// standard layout: constants, 8 key words, counter word 12, nonce words 13 to 15.
std::array<uint32_t, 16> chacha_block(int rounds, const std::array<uint32_t, 16>& input);

// A ChaCha12 stream used as a random generator: 32-byte key, 64-bit block counter in words
// 12 and 13, zero stream words 14 and 15.
class ChaChaRng {
 public:
  explicit ChaChaRng(const std::array<uint8_t, 32>& seed, int rounds = 12);
  // Seeded from the operating system (getrandom).
  static ChaChaRng from_os();

  uint32_t next_u32();
  uint64_t next_u64();
  // A real in [0, 1) from 53 random bits.
  double uniform();
  // True with probability p (always when p >= 1, never when p <= 0).
  bool bernoulli(double p);

 private:
  void refill();
  std::array<uint32_t, 16> state_{};
  std::array<uint32_t, 16> block_{};
  size_t index_ = 16;
  int rounds_;
};

// One draw of Gamma(shape, 1), shape > 0 (Marsaglia and Tsang, Box–Muller normal).
double sample_gamma(ChaChaRng& rng, double shape);

struct Action {
  std::string scope;
  std::string strategy;
  std::string oracle;
  std::string key() const { return scope + "|" + strategy + "|" + oracle; }
};

struct BetaArm {
  double alpha = 1.0;
  double beta = 1.0;
  uint64_t plays = 0;
  uint64_t cost_ms = 0;
  double credit = 0.0;
};

struct DebugBandit {
  std::map<std::string, BetaArm> arms;
  std::vector<std::string> credited;
  uint64_t total_plays = 0;

  // Never fails: anything unreadable gives the empty bandit.
  static DebugBandit load(const store::DebugStore& store);
  void save(const store::DebugStore& store) const;

  static std::optional<DebugBandit> parse(std::string_view text);
  std::string to_text() const;

  void seed_from_prior(const DebugBandit& prior, double weight);
  BetaArm& arm_mut(const std::string& key);
  std::optional<std::string> select(ChaChaRng& rng) const;
  void update(const std::string& key, uint64_t new_signatures, uint64_t elapsed_ms, bool probe_ran, ChaChaRng& rng);
  std::string to_summary() const;
};

}  // namespace debug::bandit

namespace debug::oracles {
// The probes a toolchain offers, in order (tests: three; then diag; then coverage).
std::vector<bandit::Action> seed_actions(const toolchain::Toolchain& tc);
}  // namespace debug::oracles
