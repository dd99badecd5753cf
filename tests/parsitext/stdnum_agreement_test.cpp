// The card, Sheba and ISBN checks against an independent implementation: python-stdnum,
// run once as a child process over a batch of generated valid and invalid numbers.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/process.hpp"
#include "parsitext/entity/recognizer.hpp"
#include "parsitext/validators/bank_card.hpp"
#include "parsitext/validators/sheba.hpp"

namespace v = parsitext::validators;

namespace {

// Reads "kind<TAB>value" lines and answers one line each: 1/0, or the check digits.
constexpr const char* kScript = R"py(
import sys
from stdnum import luhn, isbn, iban
from stdnum.iso7064 import mod_97_10
out = []
for line in sys.stdin:
    kind, value = line.rstrip('\n').split('\t')
    if kind == 'luhn':
        out.append('1' if luhn.is_valid(value) else '0')
    elif kind == 'sheba':
        out.append('1' if mod_97_10.is_valid(value[4:] + value[:4]) else '0')
    elif kind == 'sheba_check':
        out.append(iban.calc_check_digits(value))
    elif kind == 'isbn':
        out.append('1' if isbn.is_valid(value) else '0')
    else:
        out.append('?')
sys.stdout.write('\n'.join(out) + '\n')
)py";

// One line of the batch: kind and value go to the child, ours is our own answer as text. The
// child's answer is matched to it by position alone.
struct Probe {
  std::string kind, value, ours;
};

// Leading zeros can occur. Each call moves rng on, so reordering calls changes the batch that
// follows.
std::string digits(std::mt19937& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('0' + rng() % 10);
  return s;
}

// Changes one digit or swaps two neighbours: the usual typing mistakes.
std::string mistype(std::mt19937& rng, std::string s, size_t from) {
  // Picks i from `from` up to size - 2, so s[i + 1] exists. s needs at least from + 2 characters,
  // or the modulus is zero or wraps.
  size_t i = from + rng() % (s.size() - from - 1);
  // Adding 1 to 9 guarantees a different digit: '7' plus 5 becomes '2'. Swapping equal neighbours
  // changes nothing, so callers compare verdicts and don't assume the result is invalid.
  if (rng() % 2) s[i] = char('0' + (s[i] - '0' + 1 + rng() % 9) % 10);
  else std::swap(s[i], s[i + 1]);
  return s;
}

// Finds the digit by trying all ten through the check under test; one wrongly accepted would show
// up as a disagreement with stdnum.
char luhn_check_digit(const std::string& fifteen) {
  for (char c = '0'; c <= '9'; ++c)
    if (v::bank_card::luhn_ok(fifteen + c)) return c;
  return '?';
}

// Weights run from 10 down to 2. For 030640615 the sum is 130 and 130 mod 11 = 9, so the digit is
// 2. The outer modulus turns 11 into 0, and 10 is written X.
char isbn10_check(const std::string& nine) {
  int sum = 0;
  for (int i = 0; i < 9; ++i) sum += (nine[i] - '0') * (10 - i);
  int c = (11 - sum % 11) % 11;
  return c == 10 ? 'X' : char('0' + c);
}

// Weights alternate 1 and 3: 978030640615 sums to 93, so the digit is 7. The outer modulus maps 10
// to 0.
char isbn13_check(const std::string& twelve) {
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 ? 3 : 1);
  return char('0' + (10 - sum % 10) % 10);
}

const char* yes(bool b) { return b ? "1" : "0"; }

}  // namespace

TEST(StdnumAgreement, CardShebaAndIsbnChecksAgreeWithPythonStdnum) {
  std::mt19937 rng(20240403);
  std::vector<Probe> probes;
  for (int i = 0; i < 1500; ++i) {
    std::string card = digits(rng, 15);
    card += luhn_check_digit(card);
    probes.push_back({"luhn", card, yes(v::bank_card::luhn_ok(card))});
    std::string wrong = mistype(rng, card, 0);
    probes.push_back({"luhn", wrong, yes(v::bank_card::luhn_ok(wrong))});
  }
  for (int i = 0; i < 1500; ++i) {
    std::string bank = digits(rng, 3), account = digits(rng, 1 + rng() % 18);
    auto sheba = v::sheba::generate(bank, char32_t('0' + rng() % 10), account);
    ASSERT_TRUE(sheba.has_value());
    probes.push_back({"sheba", *sheba, yes(v::sheba::iban_checksum_ok(*sheba))});
    // With the check digits blanked to 00, stdnum has to arrive at the two digits that generate
    // wrote at positions 2 and 3.
    probes.push_back({"sheba_check", "IR00" + sheba->substr(4), sheba->substr(2, 2)});
    // Offset 2 keeps mistype away from the letters IR, which its digit arithmetic can't handle.
    std::string wrong = mistype(rng, *sheba, 2);
    probes.push_back({"sheba", wrong, yes(v::sheba::iban_checksum_ok(wrong))});
    std::string any = "IR" + digits(rng, 24);
    probes.push_back({"sheba", any, yes(v::sheba::iban_checksum_ok(any))});
  }
  for (int i = 0; i < 1000; ++i) {
    std::string nine = digits(rng, 9);
    std::string isbn10 = nine + isbn10_check(nine);
    probes.push_back({"isbn", isbn10, yes(parsitext::entity::validate_isbn(isbn10))});
    // mistype may swap the last character inward, where an X has no meaning, so a 0 takes its
    // place first.
    std::string wrong10 = mistype(rng, isbn10.back() == 'X' ? nine + "0" : isbn10, 0);
    probes.push_back({"isbn", wrong10, yes(parsitext::entity::validate_isbn(wrong10))});
    std::string twelve = (rng() % 2 ? "978" : "979") + digits(rng, 9);
    std::string isbn13 = twelve + isbn13_check(twelve);
    probes.push_back({"isbn", isbn13, yes(parsitext::entity::validate_isbn(isbn13))});
    std::string wrong13 = mistype(rng, isbn13, 3);
    probes.push_back({"isbn", wrong13, yes(parsitext::entity::validate_isbn(wrong13))});
    std::string dashed = isbn13.substr(0, 3) + "-" + isbn13.substr(3, 4) + "-" + isbn13.substr(7);
    probes.push_back({"isbn", dashed, yes(parsitext::entity::validate_isbn(dashed))});
  }

  std::string input;
  for (const auto& p : probes) input += p.kind + "\t" + p.value + "\n";
  core::process::Options opts;
  opts.argv = {"/usr/bin/python3", "-c", kScript};
  opts.in = core::process::Stdio::Pipe;
  core::process::RunLimits limits;
  limits.input = input;
  limits.timeout = std::chrono::seconds(120);
  auto run = core::process::run(opts, limits);
  ASSERT_TRUE(run.ok()) << run.error().message;
  // A missing python-stdnum fails here, with the import error from stderr in the message.
  ASSERT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->err;

  std::istringstream answers(run->out);
  std::string line;
  size_t n = 0, disagreements = 0, valid = 0, invalid = 0;
  while (std::getline(answers, line)) {
    // Stops before an index past probes if the child answers too many lines; too few are caught by
    // the count after the loop.
    ASSERT_LT(n, probes.size());
    const Probe& p = probes[n++];
    // The counter moves only on a difference; past ten, differences are still counted but no
    // longer printed.
    if (line != p.ours && ++disagreements <= 10)
      ADD_FAILURE() << p.kind << " " << p.value << ": stdnum says " << line << ", we say " << p.ours;
    if (p.kind != "sheba_check") (p.ours == "1" ? valid : invalid)++;
  }
  EXPECT_EQ(n, probes.size());
  EXPECT_EQ(disagreements, 0u);
  // Both sides of every check were exercised.
  EXPECT_GT(valid, 3000u);
  // 1500 cards, 1500 Shebas and 3000 ISBNs are built valid, against 6500 altered or random values,
  // so both bounds leave room for altered values that happen to stay valid.
  EXPECT_GT(invalid, 3000u);
}
