// The converter's one error type and the result wrapper every fallible operation returns.
// A conversion gives the whole Markdown text or exactly one ConvertError.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace dozavu::error {

struct ConvertError {
  enum class Kind { Unsupported, Malformed, Encrypted, ResourceLimit, MissingPart, Io };
  Kind kind = Kind::Unsupported;
  std::optional<std::string> part;  // Malformed (optional), MissingPart (always)
  std::string limit;                // ResourceLimit: the limit's name
  std::string detail;               // Unsupported text, Malformed/ResourceLimit detail, Io text

  static ConvertError unsupported(std::string text);
  static ConvertError malformed(std::string detail);
  static ConvertError malformed_part(std::string part, std::string detail);
  static ConvertError encrypted();
  static ConvertError resource_limit(std::string limit, std::string detail);
  static ConvertError missing_part(std::string part);
  static ConvertError io(const std::error_code& ec);

  // The text shown to users ("unsupported input: …", "malformed document (part): …", …).
  std::string display() const;
  // Kind name and fields in order, e.g. Malformed { part: Some("x"), detail: "y" }.
  std::string debug() const;
};

}  // namespace dozavu::error

namespace dozavu {

using error::ConvertError;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(ConvertError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const ConvertError& error() const& { return std::get<1>(v_); }
  ConvertError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ConvertError> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ConvertError e) : err_(std::move(e)) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const ConvertError& error() const& { return *err_; }
  ConvertError&& error() && { return std::move(*err_); }

 private:
  std::optional<ConvertError> err_;
};

}  // namespace dozavu
