/*
 * Builds ConvertError values and turns them into text. Each factory sets the kind and the fields
 * that belong to it and leaves the others at their defaults; display and debug switch on the kind
 * and read just those fields. A new kind therefore needs a factory and a case in both.
 */
#include "dozavu/error.hpp"

#include "core/unicode.hpp"

namespace dozavu::error {

ConvertError ConvertError::unsupported(std::string text) {
  ConvertError e;
  e.kind = Kind::Unsupported;
  e.detail = std::move(text);
  return e;
}
ConvertError ConvertError::malformed(std::string detail) {
  ConvertError e;
  e.kind = Kind::Malformed;
  e.detail = std::move(detail);
  return e;
}
ConvertError ConvertError::malformed_part(std::string part, std::string detail) {
  ConvertError e = malformed(std::move(detail));
  e.part = std::move(part);
  return e;
}
ConvertError ConvertError::encrypted() {
  ConvertError e;
  e.kind = Kind::Encrypted;
  return e;
}
ConvertError ConvertError::resource_limit(std::string limit, std::string detail) {
  ConvertError e;
  e.kind = Kind::ResourceLimit;
  e.limit = std::move(limit);
  e.detail = std::move(detail);
  return e;
}
ConvertError ConvertError::missing_part(std::string part) {
  ConvertError e;
  e.kind = Kind::MissingPart;
  e.part = std::move(part);
  return e;
}
// Only the message is kept; the numeric code cannot be recovered from the error later.
ConvertError ConvertError::io(const std::error_code& ec) {
  ConvertError e;
  e.kind = Kind::Io;
  e.detail = ec.message();
  return e;
}

// malformed_part("a.xml", "bad tag") gives "malformed document (a.xml): bad tag". The test is on
// the optional, so a part that is present but empty still prints its parentheses.
std::string ConvertError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "unsupported input: " + detail;
    case Kind::Malformed:
      if (part) return "malformed document (" + *part + "): " + detail;
      return "malformed document: " + detail;
    case Kind::Encrypted: return "document is encrypted";
    case Kind::ResourceLimit: return "resource limit exceeded (" + limit + "): " + detail;
    // The fields are public, so an error built without the factory may lack the part; the text
    // then ends after the colon.
    case Kind::MissingPart: return "missing required part: " + part.value_or("");
    case Kind::Io: return "io error: " + detail;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return detail;
}

std::string ConvertError::debug() const {
  using core::text::debug_quoted;
  switch (kind) {
    case Kind::Unsupported: return "Unsupported(" + debug_quoted(detail) + ")";
    case Kind::Malformed:
      return "Malformed { part: " + (part ? "Some(" + debug_quoted(*part) + ")" : std::string("None")) +
             ", detail: " + debug_quoted(detail) + " }";
    case Kind::Encrypted: return "Encrypted";
    case Kind::ResourceLimit:
      return "ResourceLimit { limit: " + debug_quoted(limit) + ", detail: " + debug_quoted(detail) + " }";
    case Kind::MissingPart: return "MissingPart { part: " + debug_quoted(part.value_or("")) + " }";
    case Kind::Io: return "Io(" + debug_quoted(detail) + ")";
  }
  return {};
}

}  // namespace dozavu::error
