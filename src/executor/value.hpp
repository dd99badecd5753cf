// Values of agent code: None, Bool, Int, Float, Str, List and Dict (ordered pairs). A value
// owns everything it holds; copying copies the whole structure, so two variables never share
// a list or a dict.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <cstring>
#include <new>
#include <vector>

namespace executor::value {

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<Value, Value>>;

struct Value {
  enum class Kind : uint8_t { None, Bool, Int, Float, Str, List, Dict };

  Value() noexcept {}
  Value(const Value& o) { copy_from(o); }
  Value(Value&& o) noexcept { move_from(std::move(o)); }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      reset();
      move_from(std::move(tmp));
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(std::move(o));
    }
    return *this;
  }
  ~Value() { reset(); }

  static Value none() { return Value(); }
  static Value boolean(bool b) { Value x; x.kind_ = Kind::Bool; x.b_ = b; return x; }
  static Value integer(int64_t i) { Value x; x.kind_ = Kind::Int; x.i_ = i; return x; }
  static Value floating(double f) { Value x; x.kind_ = Kind::Float; x.f_ = f; return x; }
  static Value str(std::string s) { Value x; x.kind_ = Kind::Str; new (&x.s_) std::string(std::move(s)); return x; }
  static Value list(List l);
  static Value dict(Dict d);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_str() const { return kind_ == Kind::Str; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }

  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_str() const { return s_; }
  std::string& as_str() { return s_; }
  const List& as_list() const { return *l_; }
  List& as_list() { return *l_; }
  const Dict& as_dict() const { return *d_; }
  Dict& as_dict() { return *d_; }
  double as_number() const { return is_int() ? static_cast<double>(i_) : f_; }

  // The text that printing, echo and the final answer show: nested texts are not quoted.
  std::string to_display() const;
  // Truth for `if`, `not`, `and`, `or`, `bool`, `all`, `any`.
  bool truthy() const;
  // "None", "bool", "int", "float", "str", "list", "dict".
  const char* type_name() const;

  // Structural equality: same variant and equal contents (1 != 1.0, True != 1, NaN != NaN).
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  // A hand-written tagged union: moving and dropping numbers costs no dispatch, and lists
  // and dicts live behind one owned pointer each (deep-copied on copy).
  void reset() noexcept;
  void drop_owned() noexcept;
  void copy_from(const Value& o);
  void move_from(Value&& o) noexcept;

  Kind kind_ = Kind::None;
  union {
    bool b_;
    int64_t i_;
    double f_;
    std::string s_;
    List* l_;
    Dict* d_;
  };
};

[[gnu::always_inline]] inline void Value::reset() noexcept {
  if (kind_ >= Kind::Str) drop_owned();
  kind_ = Kind::None;
}

[[gnu::always_inline]] inline void Value::move_from(Value&& o) noexcept {
  kind_ = o.kind_;
  if (kind_ == Kind::Str) {
    new (&s_) std::string(std::move(o.s_));
    o.s_.~basic_string();
  } else {
    // Numbers and the list/dict pointers are plain bits.
    std::memcpy(static_cast<void*>(&s_), static_cast<const void*>(&o.s_), sizeof(s_));
  }
  o.kind_ = Kind::None;
}

inline Value Value::list(List l) {
  Value x;
  x.l_ = new List(std::move(l));
  x.kind_ = Kind::List;
  return x;
}

inline Value Value::dict(Dict d) {
  Value x;
  x.d_ = new Dict(std::move(d));
  x.kind_ = Kind::Dict;
  return x;
}

inline void Value::copy_from(const Value& o) {
  switch (o.kind_) {
    case Kind::Str: new (&s_) std::string(o.s_); break;
    case Kind::List: l_ = new List(*o.l_); break;
    case Kind::Dict: d_ = new Dict(*o.d_); break;
    case Kind::Bool: b_ = o.b_; break;
    case Kind::Int: i_ = o.i_; break;
    case Kind::Float: f_ = o.f_; break;
    case Kind::None: break;
  }
  kind_ = o.kind_;
}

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
