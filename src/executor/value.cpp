/*
 * Implements the work on a Value that depends on its kind: display text, truth, equality, size and
 * release of owned contents. Display and measuring walk nested values recursively, one appending
 * to a single string and the other adding to a single Measure. The kind decides which union member
 * may be read, so it is tested before the member is used. The walks end because a value owns its
 * contents and cannot contain itself.
 */
#include "executor/value.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace executor::value {

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[400];
  // 3.0 shows as "3.0", but 1e15 takes the path below and shows as 1 and 15 zeros with no point.
  if (f == std::trunc(f) && std::fabs(f) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
  }
  // The shortest digits that read back to the same double, then placed around the decimal
  // point in full: 1e23 shows as 1 and 23 zeros, not the exact binary value's 24 digits.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars refuses a leading plus, so the index steps over it: "e+23" reads as 23, while
  // "e-05" keeps its minus and gives -5.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // The value is 0.DIGITS times 10 to the power point, with `point` digits before the point.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // 1.5e-05 has digits 15 and point -4, so four zeros follow "0.": 0.000015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // 1234.5 arrives as 1.2345e+03: digits 12345 and point 4 split into 1234 and 5.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

namespace {
void display_into(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::None: out += "None"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "True" : "False"; break;
    case Value::Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::Float: out += format_float(v.as_float()); break;
    case Value::Kind::Str: out += v.as_str(); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        display_into(e, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_dict()) {
        if (!first) out += ", ";
        first = false;
        display_into(k, out);
        out += ": ";
        display_into(x, out);
      }
      out += '}';
      break;
    }
  }
}

// Charges 16 bytes per value plus the length of text, so ["ab", 1] costs 16 + 18 + 16 = 50 bytes
// at depth 2. Totals may end above a budget, which is how the caller sees that a limit was passed.
// The depth test also bounds the recursion: a value one level too deep records its depth, and its
// children return at once.
void measure_into(const Value& v, size_t depth, Measure& m, size_t byte_budget, size_t depth_budget) {
  if (m.bytes > byte_budget || m.depth > depth_budget) return;
  if (depth > m.depth) m.depth = depth;
  m.bytes += 16;
  if (v.is_str()) {
    m.bytes += v.as_str().size();
  } else if (v.is_list()) {
    for (const auto& e : v.as_list()) {
      measure_into(e, depth + 1, m, byte_budget, depth_budget);
      if (m.bytes > byte_budget || m.depth > depth_budget) return;
    }
  } else if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()) {
      measure_into(k, depth + 1, m, byte_budget, depth_budget);
      measure_into(x, depth + 1, m, byte_budget, depth_budget);
      if (m.bytes > byte_budget || m.depth > depth_budget) return;
    }
  }
}
}  // namespace

// Releases the contents but leaves kind_ as it was. reset() sets it to None right after; otherwise
// the destructor would release the same contents again. Deleting a list or dict destroys its
// elements, so nested contents go too.
void Value::drop_owned() noexcept {
  switch (kind_) {
    case Kind::Str: s_.~basic_string(); break;
    case Kind::List: delete l_; break;
    case Kind::Dict: delete d_; break;
    default: break;
  }
}

std::string Value::to_display() const {
  if (is_str()) return as_str();
  std::string out;
  display_into(*this, out);
  return out;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    // -0.0 is false and NaN is true, since NaN compares unequal to zero.
    case Kind::Float: return as_float() != 0.0;
    case Kind::Str: return !as_str().empty();
    case Kind::List: return !as_list().empty();
    case Kind::Dict: return !as_dict().empty();
  }
  return false;
}

const char* Value::type_name() const {
  // Indexed by the kind's number, so the order must follow the Kind enum.
  static const char* names[] = {"None", "bool", "int", "float", "str", "list", "dict"};
  return names[static_cast<int>(kind())];
}

bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return as_bool() == o.as_bool();
    case Kind::Int: return as_int() == o.as_int();
    case Kind::Float: return as_float() == o.as_float();
    case Kind::Str: return as_str() == o.as_str();
    case Kind::List: {
      const auto &a = as_list(), &b = o.as_list();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
      return true;
    }
    case Kind::Dict: {
      // Pairs are compared by position, so the same pairs in another order make unequal dicts.
      const auto &a = as_dict(), &b = o.as_dict();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].first == b[i].first) || !(a[i].second == b[i].second)) return false;
      return true;
    }
  }
  return false;
}

Measure measure(const Value& v, size_t byte_budget, size_t depth_budget) {
  Measure m;
  // Depth starts at 1, so a plain number measures 16 bytes and depth 1.
  measure_into(v, 1, m, byte_budget, depth_budget);
  return m;
}

}  // namespace executor::value
