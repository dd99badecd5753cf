// Built-in functions, methods of texts, lists and dicts, and f-string evaluation.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/unicode.hpp"
#include "executor/casing.hpp"
#include "executor/exec.hpp"
#include "executor/lexer.hpp"
#include "executor/parser.hpp"
#include "executor/stack_guard.hpp"
#include "executor/text_num.hpp"

namespace executor::exec {

namespace {

core::Error err(std::string s) { return core::Error(std::move(s)); }

// Cuts a text into one-character texts. next_code_point moves j past the character at i, so a
// multi-byte character stays whole.
std::vector<Value> chars_of(const std::string& s) {
  std::vector<Value> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    core::text::next_code_point(s, j);
    out.push_back(Value::str(s.substr(i, j - i)));
    i = j;
  }
  return out;
}

// Ordering for sorting: numbers by value, texts by code point (bytewise UTF-8), lists
// element by element; anything else cannot be ordered.
core::Result<bool> sort_less(const Value& a, const Value& b, int depth = 0) {
  // Nested lists recurse, so both the depth and the remaining stack are checked; too deep a pair
  // fails like an unorderable one.
  if (depth > 200 || stack_guard::nearly_exhausted()) return err("Cannot compare values");
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers, because a double cannot tell apart neighbours beyond
    // 2^53.
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
    double x = a.as_number(), y = b.as_number();
    // NaN is neither less than nor greater than anything, which would leave the sort without a
    // consistent order, so it is an error.
    if (std::isnan(x) || std::isnan(y)) return err("Cannot compare values");
    return x < y;
  }
  if (a.is_str() && b.is_str()) return a.as_str().compare(b.as_str()) < 0;
  if (a.is_list() && b.is_list()) {
    const auto &x = a.as_list(), &y = b.as_list();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Asking in both directions tells "equal" from "greater" with only a less-than test. For [1,
      // 2] and [1, 3] the first pair is equal both ways and the second decides.
      bool lt = TV_TRY(sort_less(x[i], y[i], depth + 1));
      if (lt) return true;
      bool gt = TV_TRY(sort_less(y[i], x[i], depth + 1));
      if (gt) return false;
    }
    // With equal elements up to the shorter end, the shorter list comes first: [1] before [1, 0].
    return x.size() < y.size();
  }
  return err("Cannot compare values");
}

// Stable merge sort with a comparison that can fail.
core::Status stable_sort(std::vector<Value>& v) {
  // Bottom-up merging: runs of width 1, 2, 4 and so on are merged from v into tmp. When a
  // comparison fails midway, values have already been moved between the two vectors, so v is no
  // longer complete and the caller must discard it. The callers here sort a vector of their own
  // and return the error.
  std::vector<Value> tmp(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      // Both bounds are clamped to the size. With 5 elements and width 2, the run starting at 4
      // gets mid = hi = 5 and is simply copied over.
      size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right element is taken only when strictly less, so equal elements keep their order.
        bool take_right = TV_TRY(sort_less(v[j], v[i]));
        tmp[k++] = std::move(take_right ? v[j++] : v[i++]);
      }
      while (i < mid) tmp[k++] = std::move(v[i++]);
      while (j < hi) tmp[k++] = std::move(v[j++]);
    }
    // The merged pass becomes the input of the next one; tmp then holds moved-from values that the
    // next pass overwrites.
    std::swap(v, tmp);
  }
  return {};
}

// Accepts a null pointer, which callers without keyword arguments pass, and judges the value by
// truthiness, so reverse=1 counts as well.
bool has_reverse(const KwArgs* kw) {
  if (!kw) return false;
  for (const auto& [k, v] : *kw)
    if (k == "reverse") return v.truthy();
  return false;
}

// Floats go through the checked conversion. A value that is neither int nor float counts as 0, so
// range("5") is an empty list and not an error.
core::Result<int64_t> to_range_int(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    if (auto i = text_num::checked_trunc(v.as_float())) return *i;
    return err(kIntegerOverflow);
  }
  return int64_t{0};
}

// Shared by int() of a float and int() of a text holding a float; a value checked_trunc rejects
// becomes the overflow error.
core::Result<Value> float_to_int(double f) {
  if (auto i = text_num::checked_trunc(f)) return Value::integer(*i);
  return err(kIntegerOverflow);
}

// A missing or non-text argument reads as the empty text, so callers must give the empty text a
// sensible meaning.
std::string str_arg(const std::vector<Value>& a, size_t i) {
  return i < a.size() && a[i].is_str() ? a[i].as_str() : std::string();
}

// start marks the beginning of the current word and is npos between words. Runs of white space,
// also at either end, therefore yield no empty pieces: " a  b " gives "a" and "b".
std::vector<Value> split_ws(const std::string& s) {
  std::vector<Value> out;
  size_t i = 0, start = std::string::npos;
  while (i < s.size()) {
    size_t j = i;
    char32_t c = core::text::next_code_point(s, j);
    if (core::text::is_white_space(c)) {
      if (start != std::string::npos) out.push_back(Value::str(s.substr(start, i - start)));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = i;
    }
    i = j;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string::npos) out.push_back(Value::str(s.substr(start)));
  return out;
}

// Unlike the white-space split, neighbouring separators give empty pieces: "a,,b" on "," gives
// "a", "" and "b". A text without the separator comes back as the only piece.
std::vector<Value> split_on(const std::string& s, const std::string& sep) {
  std::vector<Value> out;
  // The empty separator needs its own branch, since find would match it at the same place without
  // end. "ab" gives "", "a", "b" and "".
  if (sep.empty()) {
    out.push_back(Value::str(""));
    for (auto& c : chars_of(s)) out.push_back(std::move(c));
    out.push_back(Value::str(""));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(Value::str(s.substr(start)));
      return out;
    }
    out.push_back(Value::str(s.substr(start, at - start)));
    start = at + sep.size();
  }
}

// The limit is tested before each piece is added, so the output never grows past max_bytes even
// when a short text expands enormously.
core::Result<std::string> replace_all(const std::string& s, const std::string& from, const std::string& to,
                                      size_t max_bytes) {
  std::string out;
  auto grow = [&](std::string_view piece) -> core::Status {
    if (out.size() + piece.size() > max_bytes)
      return err("Value too large (over " + std::to_string(max_bytes) + " bytes)");
    out += piece;
    return {};
  };
  // An empty search text matches before each character and at the end: "ab" with "-" gives
  // "-a-b-". The loop below would never advance on it.
  if (from.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      core::text::next_code_point(s, j);
      TV_CHECK(grow(to));
      TV_CHECK(grow(std::string_view(s).substr(i, j - i)));
      i = j;
    }
    TV_CHECK(grow(to));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string::npos) {
      TV_CHECK(grow(std::string_view(s).substr(start)));
      return out;
    }
    TV_CHECK(grow(std::string_view(s).substr(start, at - start)));
    TV_CHECK(grow(to));
    // The search goes on behind the match in the source, so inserted text is not searched again.
    start = at + from.size();
  }
}

// The first code point is raised and the rest lowered. The cut falls after a whole character, so a
// multi-byte first letter is not torn.
std::string capitalize(const std::string& s) {
  if (s.empty()) return s;
  size_t j = 0;
  core::text::next_code_point(s, j);
  return casing::to_upper(s.substr(0, j)) + casing::to_lower(s.substr(j));
}

}  // namespace

// Tries the names one after another; a name that matches none ends in the "not defined" error. The
// arguments are owned by this call, so branches may move elements out through x, which points at
// the first argument or is null when there is none. Once args is moved from, x must not be read
// again.
core::Result<Value> PythonExecutor::call_builtin(const std::string& name, std::vector<Value> args,
                                                 const KwArgs& kwargs) {
  const bool has = !args.empty();
  Value* x = has ? &args[0] : nullptr;
  if (name == "len") {
    if (!has) return err("len needs argument");
    // Counts characters and not bytes, so "é" has length 1.
    if (x->is_str()) return Value::integer(static_cast<int64_t>(core::text::char_count(x->as_str())));
    if (x->is_list()) return Value::integer(static_cast<int64_t>(x->as_list().size()));
    if (x->is_dict()) return Value::integer(static_cast<int64_t>(x->as_dict().size()));
    return err("len() argument has no len()");
  }
  if (name == "str" || name == "repr") return Value::str(has ? x->to_display() : std::string());
  if (name == "int") {
    if (!has) return err("int needs argument");
    // Tested ahead of the integer branch so that a boolean comes back as a plain 1 or 0.
    if (x->is_bool()) return Value::integer(x->as_bool() ? 1 : 0);
    if (x->is_int()) return *x;
    if (x->is_float()) return float_to_int(x->as_float());
    if (x->is_str()) {
      std::string_view t = core::text::trim(x->as_str());
      if (auto i = text_num::parse_int(t)) return Value::integer(*i);
      // A text that is no integer gets a second chance as a float, so "3.7" takes the same path as
      // the number 3.7.
      if (auto f = text_num::parse_float(t)) return float_to_int(*f);
      return err("invalid literal for int(): '" + x->as_str() + "'");
    }
    return err("Cannot convert to int");
  }
  if (name == "float") {
    if (!has) return err("float needs argument");
    if (x->is_int()) return Value::floating(static_cast<double>(x->as_int()));
    if (x->is_float()) return *x;
    if (x->is_str()) {
      if (auto f = text_num::parse_float(core::text::trim(x->as_str()))) return Value::floating(*f);
      return err("invalid literal for float(): '" + x->as_str() + "'");
    }
    return err("Cannot convert to float");
  }
  if (name == "bool") return Value::boolean(has && x->truthy());
  if (name == "list") {
    if (!has) return Value::list({});
    if (x->is_str()) return Value::list(chars_of(x->as_str()));
    if (x->is_list()) return std::move(*x);
    // A value that is neither text nor list is wrapped whole: list(5) gives [5], and a dict
    // becomes the single element of a list.
    return Value::list({std::move(*x)});
  }
  if (name == "tuple") {
    // Tuples are represented as lists here. Other arguments give an empty list, where list() would
    // wrap them.
    if (has && x->is_str()) return Value::list(chars_of(x->as_str()));
    if (has && x->is_list()) return std::move(*x);
    return Value::list({});
  }
  if (name == "set") {
    std::vector<Value> items;
    if (has && x->is_str()) items = chars_of(x->as_str());
    else if (has && x->is_list()) items = std::move(x->as_list());
    // A set is a list without duplicates, in order of first appearance: [3, 1, 3] becomes [3, 1].
    // Each value is compared with those kept so far, so the cost grows with the square of the
    // length.
    std::vector<Value> out;
    for (auto& v : items)
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    return Value::list(std::move(out));
  }
  if (name == "reversed") {
    std::vector<Value> items;
    if (has && x->is_str()) items = chars_of(x->as_str());
    else if (has && x->is_list()) items = std::move(x->as_list());
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  if (name == "sorted") {
    std::vector<Value> items;
    if (has && x->is_str()) items = chars_of(x->as_str());
    else if (has && x->is_list()) items = std::move(x->as_list());
    else if (has && x->is_dict())
      for (auto& [k, v] : x->as_dict()) items.push_back(std::move(k));
    TV_CHECK(stable_sort(items));
    // Reversing after the sort also reverses the order among equal elements.
    if (has_reverse(&kwargs)) std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  if (name == "sum") {
    // The total is kept as a double, so the result is a float even for integers: sum([1, 2]) is
    // 3.0. Elements that are not numbers are skipped.
    double total = 0.0;
    if (has && x->is_list())
      for (const auto& v : x->as_list())
        if (v.is_number()) total += v.as_number();
    return Value::floating(total);
  }
  if (name == "max" || name == "min") {
    // Several positional values are all candidates, as Python's max(3, 7) expects; a single
    // List gives its elements.
    std::vector<Value> cands;
    if (args.size() > 1) cands = std::move(args);
    else if (has && x->is_list()) cands = std::move(x->as_list());
    else if (has) cands.push_back(std::move(*x));
    // With no candidates the result is None, not an error.
    if (cands.empty()) return Value();
    const char* op = name == "max" ? ">" : "<";
    size_t best = 0;
    for (size_t i = 1; i < cands.size(); ++i) {
      // A comparison that fails counts as "not better", so a candidate that cannot be compared
      // with the current best is passed over. The strict operator keeps the first of equal
      // candidates.
      auto r = compare(cands[i], op, cands[best]);
      if (r.ok() && r->as_bool()) best = i;
    }
    return std::move(cands[best]);
  }
  if (name == "abs") {
    if (!has) return err("abs needs argument");
    if (x->is_int()) {
      int64_t v = x->as_int();
      // The smallest 64-bit integer has no positive counterpart, and negating it would be
      // undefined behaviour.
      if (v == std::numeric_limits<int64_t>::min()) return err(kIntegerOverflow);
      return Value::integer(v < 0 ? -v : v);
    }
    if (x->is_float()) return Value::floating(std::fabs(x->as_float()));
    return err("abs() argument must be a number");
  }
  if (name == "all") {
    if (has && x->is_list())
      for (const auto& v : x->as_list())
        if (!v.truthy()) return Value::boolean(false);
    return Value::boolean(true);
  }
  if (name == "any") {
    if (has && x->is_list())
      for (const auto& v : x->as_list())
        if (v.truthy()) return Value::boolean(true);
    return Value::boolean(false);
  }
  if (name == "zip") {
    if (!has) return Value::list({});
    // Starts at the maximum so the first argument sets the length. An argument that is not a list
    // counts as length 0, which empties the result and keeps the row loop from reading it as a
    // list.
    size_t n = SIZE_MAX;
    for (const auto& a : args) n = std::min(n, a.is_list() ? a.as_list().size() : size_t{0});
    std::vector<Value> out;
    for (size_t i = 0; i < n; ++i) {
      std::vector<Value> row;
      for (const auto& a : args) row.push_back(a.as_list()[i]);
      out.push_back(Value::list(std::move(row)));
    }
    return Value::list(std::move(out));
  }
  if (name == "enumerate") {
    std::vector<Value> out;
    if (has && x->is_list()) {
      int64_t i = 0;
      for (auto& v : x->as_list()) out.push_back(Value::list({Value::integer(i++), std::move(v)}));
    }
    return Value::list(std::move(out));
  }
  if (name == "range") {
    if (!has) return err("range needs argument");
    int64_t start = 0, end = 0, step = 1;
    // One argument is the end; with two or more the first is the start and the second the end.
    if (args.size() == 1) {
      end = TV_TRY(to_range_int(args[0]));
    } else {
      start = TV_TRY(to_range_int(args[0]));
      end = TV_TRY(to_range_int(args[1]));
      if (args.size() >= 3) step = TV_TRY(to_range_int(args[2]));
    }
    std::vector<Value> out;
    // A zero step would never reach the end, so it gives an empty list.
    if (step == 0) return Value::list({});
    // 128-bit arithmetic keeps the walk exact near the ends of the 64-bit range.
    __int128 v = start;
    // The direction of the test follows the sign of the step. The result stops at 100,001 elements
    // whatever the end is, which bounds the memory one call can take: range(200000) yields 0 to
    // 100000.
    while ((step > 0 ? v < end : v > end) && out.size() < 100001) {
      out.push_back(Value::integer(static_cast<int64_t>(v)));
      v += step;
    }
    return Value::list(std::move(out));
  }
  if (name == "round") {
    if (!has) return err("round needs argument");
    // Scales, rounds and scales back. For round(1234.5, -2) the factor is 0.01, so 12.345 rounds
    // to 12 and gives 1200. Halves go away from zero, so 2.5 becomes 3. Integers are returned
    // unchanged, even with negative digits.
    double factor = args.size() > 1 && args[1].is_int() ? std::pow(10.0, static_cast<double>(args[1].as_int())) : 1.0;
    if (x->is_int()) return *x;
    if (x->is_float()) return Value::floating(std::round(x->as_float() * factor) / factor);
    return err("round() argument must be a number");
  }
  if (name == "getattr") {
    if (!has) return err("getattr needs argument");
    if (args.size() < 2 || !args[1].is_str()) return err("getattr needs attr");
    // The attribute is called at once as a method without arguments, so the result is that
    // method's value and not something to call later.
    return call_method(*x, args[1].as_str(), {});
  }
  if (name == "type") return Value::str("type");
  // The arguments are already evaluated; their text is dropped and the result is None.
  if (name == "print") return Value();
  if (name == "map" || name == "ord" || name == "chr" || name == "filter")
    return err("Builtin '" + name + "' not supported");
  return err("Tool '" + name + "' not defined");
}

// For calls that have nowhere to store a modified receiver: the null pointer means a changed list
// or dict is only visible through the return value.
core::Result<Value> PythonExecutor::call_method(const Value& receiver, const std::string& method,
                                                std::vector<Value> args) {
  return call_method_ex(receiver, method, std::move(args), nullptr);
}

// The receiver is never modified. A method that would alter a list or dict builds a new value and
// hands it over through changed, and the caller must store it for the change to last. When changed
// is null the new value is dropped. A negative mc means the name was not decoded beforehand and is
// looked up here.
core::Result<Value> PythonExecutor::call_method_ex(const Value& recv, const std::string& m, std::vector<Value> a,
                                                   std::optional<Value>* changed, const KwArgs* kwargs, int mc) {
  if (mc < 0) mc = ast::method_code(m);
  auto unsupported = [&]() { return err("Unsupported method: " + std::string(recv.type_name()) + "." + m + "()"); };
  auto set_changed = [&](Value v) {
    if (changed) *changed = std::move(v);
  };
  if (recv.is_str()) {
    const std::string& s = recv.as_str();
    if (mc == ast::kM_join) {
      if (a.empty()) return err("join needs a list");
      if (!a[0].is_list()) return err("join argument must be a list");
      std::string out;
      bool first = true;
      for (const auto& v : a[0].as_list()) {
        if (!first) out += s;
        first = false;
        out += v.to_display();
        // Checked after each element, so a huge join stops early and overshoots the limit by at
        // most one separator and one element.
        if (out.size() > limits_.max_value_bytes)
          return err("Value too large (over " + std::to_string(limits_.max_value_bytes) + " bytes)");
      }
      return Value::str(std::move(out));
    }
    if (mc == ast::kM_find) {
      size_t at = s.find(str_arg(a, 0));
      return Value::integer(at == std::string::npos ? -1 : static_cast<int64_t>(at));
    }
    if (mc == ast::kM_count) {
      std::string sub = str_arg(a, 0);
      // An empty text is found around each character, so "abc" gives 4; the loop below would never
      // advance on it.
      if (sub.empty()) return Value::integer(static_cast<int64_t>(core::text::char_count(s)) + 1);
      int64_t n = 0;
      // Continues behind each hit, so overlapping matches are not counted: "aaaa" holds "aa"
      // twice.
      for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
      return Value::integer(n);
    }
    if (mc == ast::kM_split) {
      if (a.empty()) return Value::list(split_ws(s));
      // A separator that is not a text is treated as a single space.
      return Value::list(split_on(s, a[0].is_str() ? a[0].as_str() : std::string(" ")));
    }
    if (mc == ast::kM_strip) return Value::str(std::string(core::text::trim(s)));
    if (mc == ast::kM_lstrip) return Value::str(std::string(core::text::trim_start(s)));
    if (mc == ast::kM_rstrip) return Value::str(std::string(core::text::trim_end(s)));
    if (mc == ast::kM_lower) return Value::str(casing::to_lower(s));
    if (mc == ast::kM_upper) return Value::str(casing::to_upper(s));
    if (mc == ast::kM_capitalize) return Value::str(capitalize(s));
    if (mc == ast::kM_replace) {
      if (a.empty() || !a[0].is_str()) return err("replace needs old");
      if (a.size() < 2 || !a[1].is_str()) return err("replace needs new");
      return Value::str(TV_TRY(replace_all(s, a[0].as_str(), a[1].as_str(), limits_.max_value_bytes)));
    }
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned. A missing argument is the empty text and gives true.
    if (mc == ast::kM_startswith) return Value::boolean(s.rfind(str_arg(a, 0), 0) == 0);
    if (mc == ast::kM_endswith) {
      std::string suf = str_arg(a, 0);
      return Value::boolean(s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0);
    }
    // Only the ASCII digits count, and an empty text gives false.
    if (mc == ast::kM_isdigit)
      return Value::boolean(!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
    return unsupported();
  }
  if (recv.is_list()) {
    const auto& l = recv.as_list();
    // append returns the new list as well as reporting it as changed; extend, sort, insert, remove
    // and reverse do the same. Without an argument it adds None.
    if (mc == ast::kM_append) {
      value::List out = l;
      out.push_back(a.empty() ? Value() : std::move(a[0]));
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_extend) {
      if (a.empty() || !a[0].is_list()) return err("extend argument must be a list");
      value::List out = l;
      for (auto& x : a[0].as_list()) out.push_back(std::move(x));
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_pop) {
      int64_t n = static_cast<int64_t>(l.size());
      int64_t i = n - 1;
      if (a.empty()) {
        if (l.empty()) return err("pop from empty list");
      } else {
        if (!a[0].is_int()) return err("pop index must be an integer");
        i = a[0].as_int();
        // A negative index counts from the end: with 3 elements, -1 becomes 2, while -4 becomes -1
        // and is refused.
        if (i < 0) i += n;
        if (i < 0 || i >= n) return err("pop index out of range");
      }
      // The shortened copy is made only when the caller can take it. The popped element is read
      // from the untouched receiver below.
      if (changed) {
        value::List rest = l;
        rest.erase(rest.begin() + i);
        *changed = Value::list(std::move(rest));
      }
      return l[static_cast<size_t>(i)];
    }
    if (mc == ast::kM_sort) {
      value::List out = l;
      TV_CHECK(stable_sort(out));
      if (has_reverse(kwargs)) std::reverse(out.begin(), out.end());
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_insert) {
      if (a.size() < 2) return err("insert needs index and value");
      if (!a[0].is_int()) return err("insert index must be an integer");
      int64_t n = static_cast<int64_t>(l.size());
      int64_t i = a[0].as_int();
      // The position is clamped instead of refused: with 3 elements, -10 inserts at 0 and 99 at
      // the end.
      if (i < 0) i = std::max<int64_t>(0, i + n);
      i = std::min(i, n);
      value::List out = l;
      out.insert(out.begin() + i, std::move(a[1]));
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_remove) {
      // Removes the first equal element only. Without an argument it looks for None.
      Value target = a.empty() ? Value() : a[0];
      auto it = std::find(l.begin(), l.end(), target);
      if (it == l.end()) return err("list.remove(x): x not in list");
      value::List out = l;
      out.erase(out.begin() + (it - l.begin()));
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_clear) {
      set_changed(Value::list({}));
      return Value::list({});
    }
    if (mc == ast::kM_reverse) {
      value::List out(l.rbegin(), l.rend());
      Value v = Value::list(std::move(out));
      set_changed(v);
      return v;
    }
    return unsupported();
  }
  if (recv.is_dict()) {
    const auto& d = recv.as_dict();
    // A dict is a sequence of pairs in insertion order, so a lookup walks it from the front. The
    // returned pointer refers into the receiver, which stays unchanged during the call.
    auto find = [&](const Value& key) -> const Value* {
      for (const auto& [k, v] : d)
        if (k == key) return &v;
      return nullptr;
    };
    if (mc == ast::kM_get) {
      Value key = a.empty() ? Value() : a[0];
      if (const Value* v = find(key)) return *v;
      // A missing key is not an error; the default is the second argument, or None.
      return a.size() > 1 ? a[1] : Value();
    }
    if (mc == ast::kM_keys || mc == ast::kM_values) {
      value::List out;
      for (const auto& [k, v] : d) out.push_back(mc == ast::kM_keys ? k : v);
      return Value::list(std::move(out));
    }
    if (mc == ast::kM_items) {
      value::List out;
      for (const auto& [k, v] : d) out.push_back(Value::list({k, v}));
      return Value::list(std::move(out));
    }
    if (mc == ast::kM_update) {
      if (a.empty() || !a[0].is_dict()) return err("update argument must be a dict");
      value::Dict out = d;
      for (auto& pair : a[0].as_dict()) {
        // A key already present keeps its place and gets the new value; a new key goes to the end.
        // Updating {a: 1, b: 2} with {a: 3, c: 4} gives {a: 3, b: 2, c: 4}.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == pair.first; });
        if (it != out.end()) it->second = std::move(pair.second);
        else out.emplace_back(std::move(pair.first), std::move(pair.second));
      }
      Value v = Value::dict(std::move(out));
      set_changed(v);
      return v;
    }
    if (mc == ast::kM_setdefault) {
      Value key = a.empty() ? Value() : a[0];
      // A key that is present returns its value and reports no change, so the caller has nothing
      // to store.
      if (const Value* v = find(key)) return *v;
      Value def = a.size() > 1 ? a[1] : Value();
      value::Dict out = d;
      out.emplace_back(std::move(key), def);
      set_changed(Value::dict(std::move(out)));
      return def;
    }
    if (mc == ast::kM_pop) {
      if (a.empty()) return err("pop needs a key");
      auto it = std::find_if(d.begin(), d.end(), [&](const auto& p) { return p.first == a[0]; });
      if (it == d.end()) {
        // The default is returned without reporting a change; only a missing key without a default
        // is an error.
        if (a.size() > 1) return a[1];
        return err("pop key not found: " + a[0].to_display());
      }
      Value found = it->second;
      value::Dict out = d;
      out.erase(out.begin() + (it - d.begin()));
      set_changed(Value::dict(std::move(out)));
      return found;
    }
    if (mc == ast::kM_clear) {
      set_changed(Value::dict({}));
      return Value::dict({});
    }
    return unsupported();
  }
  return unsupported();
}

namespace {

// Matching "}" for every "{" of a template (npos when the count never returns to zero).
std::vector<size_t> brace_matches(std::string_view t) {
  std::vector<size_t> match(t.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') open.push_back(i);
    else if (t[i] == '}' && !open.empty()) {
      match[open.back()] = i;
      open.pop_back();
    }
  }
  return match;
}

// The length test keeps a lone quote character from matching itself as both ends.
bool quoted(std::string_view c) {
  return c.size() >= 2 && (c.front() == '"' || c.front() == '\'') && c.back() == c.front();
}

}  // namespace

// run copies literal text and passes the content of each brace pair to placeholder, which
// evaluates it; nested braces lead from placeholder back to run, one level deeper. The first error
// ends the whole evaluation. Only the forms listed in placeholder are understood, so an operator
// expression is refused.
core::Result<Value> PythonExecutor::eval_fstring(std::string_view tmpl, ExecState& st) {
  // Nested {{...}} placeholders recurse; bound the depth like the expression parser does.
  struct Impl {
    PythonExecutor& ex;
    ExecState& st;
    core::Result<std::string> run(std::string_view t, int depth) {
      if (depth > parser::kMaxExprDepth || stack_guard::nearly_exhausted()) return err("Expression nested too deeply");
      auto match = brace_matches(t);
      std::string out;
      size_t i = 0;
      while (i < t.size()) {
        char c = t[i];
        // Braces without a partner are copied as ordinary characters, so a stray one does not fail
        // the text.
        if (c != '{' || match[i] == std::string_view::npos) {
          out += c;
          ++i;
          continue;
        }
        size_t close = match[i];
        std::string_view content = core::text::trim(t.substr(i + 1, close - i - 1));
        Value v = TV_TRY(placeholder(content, depth));
        out += v.to_display();
        if (out.size() > ex.limits_.max_value_bytes)
          return err("Value too large (over " + std::to_string(ex.limits_.max_value_bytes) + " bytes)");
        // Jumps behind the matching brace, so nested pairs inside the content are not evaluated a
        // second time here.
        i = close + 1;
      }
      return out;
    }
    core::Result<Value> placeholder(std::string_view c, int depth) {
      // Literals are tried before names, so that numbers, True, False and None are not looked up
      // as variables.
      if (auto i = text_num::parse_int(c)) return Value::integer(*i);
      if (auto f = text_num::parse_float(c)) return Value::floating(*f);
      if (c == "True") return Value::boolean(true);
      if (c == "False") return Value::boolean(false);
      if (c == "None") return Value();
      if (lexer::is_identifier(c)) return ex.resolve(std::string(c), st.scope);
      if (quoted(c)) return Value::str(std::string(c.substr(1, c.size() - 2)));
      size_t dot = c.find('.');
      // Both sides of the first dot must be identifiers. The right side is called as a method
      // without arguments, so {name.upper} inserts the uppercased text; a change to the receiver
      // is not stored.
      if (dot != std::string_view::npos && lexer::is_identifier(c.substr(0, dot)) &&
          lexer::is_identifier(c.substr(dot + 1))) {
        Value obj = TV_TRY(ex.resolve(std::string(c.substr(0, dot)), st.scope));
        return ex.call_method(obj, std::string(c.substr(dot + 1)), {});
      }
      // The inner pair of braces is stripped and the rest is run as a template of its own, with
      // its result as text: the content "{{x}}" runs "{x}" and yields the value of x.
      if (c.size() >= 2 && c.front() == '{' && c.back() == '}')
        return Value::str(TV_TRY(run(c.substr(1, c.size() - 2), depth + 1)));
      return err("Cannot parse expression: " + std::string(c));
    }
  };
  Impl impl{*this, st};
  return Value::str(TV_TRY(impl.run(tmpl, 0)));
}

}  // namespace executor::exec
