/*
 * Decides whether a command's output is to be reduced and does so with the registered reducers.
 * filter_output first asks rewrite whether the command is taken, lets select_filter choose by the
 * command's words or the output, then keeps the result unless its token estimate grew. The
 * reducers sit in an immutable set behind a shared pointer that set_output_reducers swaps under a
 * mutex. A call in progress thus keeps the set it started with.
 */
#include "zaz/entry.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "zaz/config.hpp"
#include "zaz/lexer.hpp"
#include "zaz/rewriter.hpp"

namespace zaz::engine {

namespace {
// Guards the pointer in reducers_slot, not the set it points to, which is const; take it before
// touching the slot.
std::mutex g_mu;
std::shared_ptr<const OutputReducers>& reducers_slot() {
  static std::shared_ptr<const OutputReducers> r = std::make_shared<const OutputReducers>();
  return r;
}
std::shared_ptr<const OutputReducers> current() {
  std::lock_guard g(g_mu);
  return reducers_slot();
}
}  // namespace

void set_output_reducers(OutputReducers reducers) {
  auto next = std::make_shared<const OutputReducers>(std::move(reducers));
  std::lock_guard g(g_mu);
  reducers_slot() = std::move(next);
}

std::optional<std::string> rewrite(std::string_view command) {
  std::vector<std::string> exclude, prefixes;
  // A settings file that fails to load is not fatal: both lists stay empty and the command is
  // still considered.
  if (auto config = conf::Config::load(); config.ok()) {
    exclude = std::move(config->hooks.exclude_commands);
    prefixes = std::move(config->hooks.transparent_prefixes);
  }
  if (discover::contains_unattestable_construct(command)) return std::nullopt;
  return discover::rewrite_command(command, exclude, prefixes);
}

std::string full_diff_command(const std::vector<std::string>& words) {
  auto operator_word = [](std::string_view w) {
    return w == "|" || w == "||" || w == "&&" || w == ";" || w == "&" || w.starts_with('>') || w.starts_with('<') ||
           w.starts_with("2>") || w.starts_with("1>") || w.starts_with("&>");
  };
  auto quoted = [](std::string_view w) {
    // An empty word is not plain, so it comes out as '' and does not vanish from the command line.
    bool plain = !w.empty();
    for (char c : w)
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_@%+=:,./-^~").find(c) != std::string_view::npos);
    if (plain) return std::string(w);
    std::string q = "'";
    // A quote inside the word closes the string, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string out = "git --no-pager diff";
  // Starts after "git" and "diff". The words git, diff, "a b.txt", 2>&1 give git --no-pager diff
  // 'a b.txt', since the last one begins with "2>".
  for (size_t k = 2; k < words.size() && !operator_word(words[k]); ++k) out += " " + quoted(words[k]);
  return out;
}

uint64_t estimate_tokens(std::string_view text) {
  double v = std::ceil(static_cast<double>(text.size()) * 0.25);
  // Converting a double beyond the integer's range is undefined, so the estimate is capped before
  // the cast.
  if (v >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::optional<ReducerFn> select_filter(std::string_view command, std::string_view output) {
  auto r = current();
  auto words = discover::shell_split(command);
  if (!words.empty() && words[0] == "git") {
    // Git commands are decided by their words alone and do not fall through to detection by
    // output.
    if (words.size() < 2) return std::nullopt;
    if (words[1] == "log") {
      bool formatted = false;
      for (size_t k = 2; k < words.size(); ++k)
        formatted = formatted || words[k] == "--oneline" || words[k].rfind("--pretty=", 0) == 0 || words[k].rfind("--format=", 0) == 0;
      if (!formatted || !r->filter_log_output) return std::nullopt;
      // Capturing r by value keeps the set alive for as long as the returned function exists, even
      // if another set is registered meanwhile.
      return ReducerFn([r](std::string_view text) { return r->filter_log_output(text, 50, false, true); });
    }
    if (words[1] == "diff") {
      for (size_t k = 2; k < words.size(); ++k)
        if (words[k] == "--stat" || words[k] == "--numstat" || words[k] == "--dirstat" || words[k] == "--shortstat")
          return std::nullopt;
      if (!r->compact_diff) return std::nullopt;
      return ReducerFn([r, full = full_diff_command(words)](std::string_view text) {
        return r->compact_diff(text, 200, full);
      });
    }
    return std::nullopt;
  }
  if (!r->auto_detect_filter) return std::nullopt;
  return r->auto_detect_filter(output);
}

std::string filter_output(std::string_view command, std::string_view output) {
  if (!rewrite(command)) return std::string(output);
  auto reducer = select_filter(command, output);
  if (!reducer) return std::string(output);
  std::string reduced = (*reducer)(output);
  // Equal estimates keep the reduced text: 397 and 400 bytes both count as 100 tokens.
  if (estimate_tokens(reduced) > estimate_tokens(output)) return std::string(output);
  return reduced;
}

}  // namespace zaz::engine
