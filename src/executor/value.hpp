// Values of agent code: None, Bool, Int, Float, Str, List and Dict (ordered pairs). A value
// owns everything it holds; copying copies the whole structure, so two variables never share
// a list or a dict.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace executor::value {

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;

struct Value {
  enum class Kind { None, Bool, Int, Float, Str, List, Dict };
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Dict> v;

  Value() = default;
  static Value none() { return Value(); }
  static Value boolean(bool b) { Value x; x.v = b; return x; }
  static Value integer(int64_t i) { Value x; x.v = i; return x; }
  static Value floating(double f) { Value x; x.v = f; return x; }
  static Value str(std::string s) { Value x; x.v = std::move(s); return x; }
  static Value list(List l) { Value x; x.v = std::move(l); return x; }
  static Value dict(Dict d) { Value x; x.v = std::move(d); return x; }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_none() const { return v.index() == 0; }
  bool is_bool() const { return v.index() == 1; }
  bool is_int() const { return v.index() == 2; }
  bool is_float() const { return v.index() == 3; }
  bool is_str() const { return v.index() == 4; }
  bool is_list() const { return v.index() == 5; }
  bool is_dict() const { return v.index() == 6; }
  bool is_number() const { return is_int() || is_float(); }

  bool as_bool() const { return std::get<1>(v); }
  int64_t as_int() const { return std::get<2>(v); }
  double as_float() const { return std::get<3>(v); }
  const std::string& as_str() const { return std::get<4>(v); }
  std::string& as_str() { return std::get<4>(v); }
  const List& as_list() const { return std::get<5>(v); }
  List& as_list() { return std::get<5>(v); }
  const Dict& as_dict() const { return std::get<6>(v); }
  Dict& as_dict() { return std::get<6>(v); }
  double as_number() const { return is_int() ? static_cast<double>(as_int()) : as_float(); }

  // The text that printing, echo and the final answer show: nested texts are not quoted.
  std::string to_display() const;
  // Truth for `if`, `not`, `and`, `or`, `bool`, `all`, `any`.
  bool truthy() const;
  // "None", "bool", "int", "float", "str", "list", "dict".
  const char* type_name() const;

  // Structural equality: same variant and equal contents (1 != 1.0, True != 1, NaN != NaN).
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }
};

// Display text of a float: one decimal for integral values below 1e15, otherwise the
// shortest round-trip digits written out without an exponent; "inf", "-inf", "NaN".
std::string format_float(double f);

// Size of a value for the resource limits: text bytes plus a fixed charge per element,
// counting stops once `budget` is passed. `depth` is the deepest nesting seen, also capped.
struct Measure {
  size_t bytes = 0;
  size_t depth = 0;
};
Measure measure(const Value& v, size_t byte_budget, size_t depth_budget);

}  // namespace executor::value
