// Records whose JSON form is declared once. A record lists its fields in a table (JSON key,
// member, required or not, whether a default value is written) and both the strict reader
// and the writer walk that table, so the two forms cannot drift apart:
//
//   constexpr auto kTodo = core::record::table<Todo>("Todo",
//       field<&Todo::content>("content", Required),
//       field<&Todo::status>("status"),
//       field<&Todo::note>("note", OmitDefault));
//   core::Result<Todo> Todo::from_json(const Json& v) { return kTodo.read(v); }
//   Json Todo::to_json() const { return kTodo.write(*this); }
//
// Reading: members are taken in file order; a key (or its alias) seen twice fails with
// "duplicate field `key`", a value of the wrong type with the member's "invalid type" error,
// then the first required key that never appeared with "missing field `key`". Unknown keys
// are skipped; absent optional fields keep the value of a default-constructed record.
// Writing: the fields in table order (core::json::dump_pretty gives the file form).
//
// Values convert through core::json::read_value / write_value (texts, numbers, booleans,
// optionals, lists, maps, nested records with from_json/to_json, raw Json). A member with
// a form of its own takes a codec (`field<&R::m, MyCodec>`, a struct with static read and
// write; EnumCodec writes enums as names); a field that is no single member (computed
// keys, keys written only under a condition) takes a hook (`custom`); `.or_alias("old")`
// also reads a field from an older key.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <string_view>

#include "core/json.hpp"

namespace core::record {

using core::json::Json;

// Flags of a field.
enum Flag : unsigned {
  Required = 1u,     // reading fails with "missing field" when the key is absent
  OmitDefault = 2u,  // not written while the member equals its default (unset optional, false, ...)
};

template <class R>
struct Field {
  std::string_view key;
  std::string_view alias;  // an older key read in place of `key`; never written
  bool required = false;
  // Reads the value into the record; nullptr: the key is known but its value ignored.
  Status (*read)(const Json&, R&) = nullptr;
  // Puts the value into `out` and answers true, or answers false to leave the key out;
  // nullptr: never written.
  bool (*write)(const R&, Json& out) = nullptr;

  // The same field, also read from `old_key`.
  constexpr Field or_alias(std::string_view old_key) const {
    Field f = *this;
    f.alias = old_key;
    return f;
  }
};

// Converts with core::json's read_value / write_value.
struct DefaultCodec {
  template <class T>
  static Status read(const Json& v, T& out) { return core::json::read_value(v, out); }
  template <class T>
  static Json write(const T& v) { return core::json::write_value(v); }
};

// An enum written as one of its names: `field<&R::tone, EnumCodec<kToneNames>>("tone")` with
// `constexpr std::array kToneNames{EnumName<Tone>{Tone::Plain, "plain"}, ...}`. Another text
// fails with "unknown variant `x`, expected one of `plain`, `loud`".
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <const auto& Names>
struct EnumCodec {
  using E = decltype(Names[0].value);

  static Status read(const Json& v, E& out) {
    if (!v.is_string()) return core::json::invalid_type(v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    for (const auto& n : Names)
      if (n.name == text) {
        out = n.value;
        return {};
      }
    std::string expected;
    for (size_t i = 0; i < Names.size(); ++i) {
      if (i > 0) expected += Names.size() == 2 ? " or " : ", ";
      expected += "`" + std::string(Names[i].name) + "`";
    }
    return Error("unknown variant `" + text + "`, expected " + (Names.size() > 2 ? "one of " : "") + expected);
  }

  static Json write(E e) {
    for (const auto& n : Names)
      if (n.value == e) return Json(std::string(n.name));
    return Json(nullptr);  // a value outside the list (a cast integer) has no name
  }
};

namespace detail {

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

// The record as default construction leaves it, for OmitDefault.
template <class R>
const R& defaults() {
  static const R r{};
  return r;
}

}  // namespace detail

// A field stored in member `M`.
template <auto M, class Codec = DefaultCodec>
constexpr Field<typename detail::member_of<decltype(M)>::record> field(std::string_view key, unsigned flags = 0) {
  using R = typename detail::member_of<decltype(M)>::record;
  Field<R> f;
  f.key = key;
  f.required = (flags & Required) != 0;
  f.read = [](const Json& v, R& r) -> Status { return Codec::read(v, r.*M); };
  if (flags & OmitDefault) {
    using T = typename detail::member_of<decltype(M)>::type;
    if constexpr (std::equality_comparable<T>) {
      f.write = [](const R& r, Json& out) {
        if (r.*M == detail::defaults<R>().*M) return false;
        out = Codec::write(r.*M);
        return true;
      };
    } else {
      throw "OmitDefault needs a member type with ==";  // fails the constant table at compile time
    }
  } else {
    f.write = [](const R& r, Json& out) {
      out = Codec::write(r.*M);
      return true;
    };
  }
  return f;
}

// A field with functions of its own (either may be nullptr), for values that are not one
// member as it is: computed keys, keys written only under a condition of other members.
template <class R>
constexpr Field<R> custom(std::string_view key, Status (*read)(const Json&, R&), bool (*write)(const R&, Json&),
                          unsigned flags = 0) {
  Field<R> f;
  f.key = key;
  f.required = (flags & Required) != 0;
  f.read = read;
  f.write = write;
  return f;
}

template <class R, size_t N>
class Table {
 public:
  // Keys and aliases must be distinct; a constant table that repeats one does not compile.
  constexpr Table(std::string_view name, std::array<Field<R>, N> fields) : name_(name), fields_(fields) {
    for (size_t i = 0; i < N; ++i)
      for (size_t j = 0; j < N; ++j) {
        if (i != j && fields_[i].key == fields_[j].key) throw "record table repeats a key";
        if (!fields_[j].alias.empty() && fields_[i].key == fields_[j].alias) throw "record table repeats a key";
      }
  }

  std::string_view name() const { return name_; }
  const std::array<Field<R>, N>& fields() const { return fields_; }

  Result<R> read(const Json& v) const {
    R out{};
    TV_CHECK(read_into(v, out));
    return out;
  }

  // Reads the object's members into `out` (fields it lacks keep their value).
  Status read_into(const Json& v, R& out) const {
    if (!v.is_object()) return core::json::invalid_type(v, "struct " + std::string(name_));
    std::bitset<N> seen;
    size_t next = 0;  // files written from this table list the keys in its order
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      size_t idx = find(key, next);
      if (idx == N) continue;  // unknown key
      if (seen[idx]) return Error("duplicate field `" + std::string(fields_[idx].key) + "`");
      seen[idx] = true;
      next = idx + 1;
      if (fields_[idx].read) TV_CHECK(fields_[idx].read(value, out));
    }
    for (size_t i = 0; i < N; ++i)
      if (fields_[i].required && !seen[i]) return Error("missing field `" + std::string(fields_[i].key) + "`");
    return {};
  }

  Json write(const R& r) const {
    Json j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(N);
    for (const auto& f : fields_) {
      Json value;
      // Keys are distinct, so members are appended without the map's look-up.
      if (f.write && f.write(r, value)) members.emplace_back(std::string(f.key), std::move(value));
    }
    return j;
  }

 private:
  // The index of the field named `key` (or aliased so), searching from `start` round; N if none.
  size_t find(std::string_view key, size_t start) const {
    for (size_t n = 0; n < N; ++n) {
      size_t i = (start + n) % N;
      if (fields_[i].key == key || (!fields_[i].alias.empty() && fields_[i].alias == key)) return i;
    }
    return N;
  }

  std::string_view name_;
  std::array<Field<R>, N> fields_;
};

// The table of record R; `name` is the record's name in "expected struct <name>" errors.
template <class R, class... F>
constexpr Table<R, sizeof...(F)> table(std::string_view name, F... fields) {
  return Table<R, sizeof...(F)>(name, std::array<Field<R>, sizeof...(F)>{fields...});
}

}  // namespace core::record
