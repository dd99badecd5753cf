#include "secretary/json_repair.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace secretary::pipeline {
namespace {

using core::json::Json;

// Reads a candidate for its syntax only, building nothing, and keeps the number of
// characters the parser had read when it failed. A candidate that fails inside the text part
// rules out every longer candidate too (they share those characters), so a failed parse
// does not have to be repeated for each of them.
struct SyntaxCheck {
  size_t error_at = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at = position;
    return false;
  }
};

struct Scan {
  std::vector<size_t> cuts;  // increasing byte positions
  std::string suffix;        // closes what is open at the end, innermost first
};

// The scan from the first "{": string and escape tracking, a stack of openers popped without
// matching, and a cut point after every complete string and after every bracket that closes
// a container while another stays open. A member list or object of the top-level object
// that closes (one opener left) is a cut point as well, so a reply cut inside a long member
// after it keeps the members before.
Scan scan_cut_points(std::string_view text, size_t first_brace) {
  Scan s;
  std::string stack(1, '{');
  bool in_string = false, escape = false;
  for (size_t i = first_brace + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escape)
        escape = false;
      else if (c == '"') {
        in_string = false;
        s.cuts.push_back(i + 1);
      } else if (c == '\\')
        escape = true;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': stack.push_back(c); break;
      case '}':
      case ']':
        if (stack.empty()) break;
        stack.pop_back();
        if (!stack.empty()) s.cuts.push_back(i + 1);
        break;
      default: break;
    }
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) s.suffix.push_back(*it == '{' ? '}' : ']');
  return s;
}

// For each cut point, whether a candidate ending there can parse at all: read from the very
// first byte as JSON reads it (strings, escapes, brackets that must match), the text up to the
// cut must not end inside a string, must not have closed a bracket it never opened or nested
// deeper than the reader allows, and must have exactly the containers open that the suffix
// closes. Any valid candidate passes, so this only spares parses that would fail.
std::vector<bool> viable_cuts(std::string_view text, const Scan& s) {
  std::string needed;  // the openers the suffix closes, outermost first
  for (auto it = s.suffix.rbegin(); it != s.suffix.rend(); ++it) needed.push_back(*it == '}' ? '{' : '[');
  std::vector<bool> viable(s.cuts.size(), false);
  std::string stack;
  size_t matched = 0;  // length of the common start of `stack` and `needed`
  bool in_string = false, escape = false;
  size_t i = 0;
  for (size_t k = 0; k < s.cuts.size(); ++k) {
    for (; i < s.cuts[k]; ++i) {
      const char c = text[i];
      if (in_string) {
        if (escape)
          escape = false;
        else if (c == '"')
          in_string = false;
        else if (c == '\\')
          escape = true;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (stack.size() >= core::json::kMaxDepth) return viable;
        if (matched == stack.size() && matched < needed.size() && needed[matched] == c) ++matched;
        stack.push_back(c);
      } else if (c == '}' || c == ']') {
        if (stack.empty() || stack.back() != (c == '}' ? '{' : '[')) return viable;
        if (matched == stack.size()) --matched;
        stack.pop_back();
      }
    }
    viable[k] = !in_string && matched == stack.size() && stack.size() == needed.size();
  }
  return viable;
}

}  // namespace

std::string strip_json_fence(std::string_view text) {
  std::string_view t = core::text::trim(text);
  if (t.size() >= 7 && t.starts_with("```json"))
    t.remove_prefix(7);
  else if (t.size() >= 3 && t.starts_with("```"))
    t.remove_prefix(3);
  if (t.size() > 2 && t.ends_with("```")) t.remove_suffix(3);
  return std::string(core::text::trim(t));
}

std::optional<Json> repair_truncated_json(std::string_view text) {
  const size_t first_brace = text.find('{');
  if (first_brace == std::string_view::npos) return std::nullopt;
  const Scan s = scan_cut_points(text, first_brace);
  if (s.cuts.empty()) return std::nullopt;
  const std::vector<bool> viable = viable_cuts(text, s);
  // Candidates at or past this length share a prefix a parse has already refused.
  size_t refused_from = text.size() + 1;
  std::string candidate;
  for (size_t k = s.cuts.size(); k-- > 0;) {
    const size_t cut = s.cuts[k];
    if (!viable[k] || cut >= refused_from) continue;
    candidate.assign(text.substr(0, cut));
    candidate += s.suffix;
    SyntaxCheck check;
    if (!Json::sax_parse(candidate.begin(), candidate.end(), &check, Json::input_format_t::json, true)) {
      // The parser may have looked at one character past the count it reports.
      if (check.error_at + 1 <= cut) refused_from = check.error_at + 1;
      continue;
    }
    auto v = core::json::parse_strict(candidate);
    if (v) return std::move(*v);
  }
  return std::nullopt;
}

}  // namespace secretary::pipeline
