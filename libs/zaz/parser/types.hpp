// The normalized record of one test run, the outcome a structured output parser returns,
// and helpers for cutting unparsed output and finding a JSON report inside console text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zaz::parser {

namespace types {

struct TestFailure {
  std::string test_name;
  std::string file_path;
  std::string error_message;
  std::optional<std::string> stack_trace;
};

struct TestResult {
  uint64_t total = 0;
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  std::optional<uint64_t> duration_ms;
  std::vector<TestFailure> failures;

  // Counts line, up to five failures with their messages, and the time.
  std::string format_compact() const;
};

}  // namespace types

// What a structured parser read: the tool's structured form, a fallback reading with the
// reasons the structured form failed, or the raw (already cut) text.
template <class R>
struct Full {
  R result;
};
template <class R>
struct Partial {
  R result;
  std::vector<std::string> warnings;
};
struct Passthrough {
  std::string text;
};
template <class R>
using ParseOutcome = std::variant<Full<R>, Partial<R>, Passthrough>;

// A parser type P satisfies OutputParser when P::parse(text) gives a ParseOutcome of P::Result.
template <class P>
concept OutputParser = requires(std::string_view text) {
  typename P::Result;
  { P::parse(text) } -> std::same_as<ParseOutcome<typename P::Result>>;
};

namespace formatter {
// A result that renders itself for a model.
template <class T>
concept TokenFormatter = requires(const T& t) {
  { t.format_compact() } -> std::same_as<std::string>;
};
}  // namespace formatter

// The text when it has at most max_chars characters; else its first max_chars characters
// and a note with the full and the kept count.
std::string truncate_output(std::string_view text, size_t max_chars);

// One JSON object printed amid console lines, as a slice of `text`: from the brace before
// "numTotalTests" when that key occurs, else from the first line beginning with "{",
// through the brace that closes it.
std::optional<std::string_view> extract_json_object(std::string_view text);

}  // namespace zaz::parser
