// Finds structured items in free Persian (or mixed) text: mobile numbers, Jalali dates,
// money amounts, national ids, bank cards, Sheba numbers, postal codes, car plates, times,
// ISBNs, IPv4 addresses, mentions, hashtags, URLs and e-mail addresses. One built-in
// pattern per kind (PCRE2 with Unicode classes), checksum kinds confirmed by the
// validators, overlaps resolved so every byte belongs to at most one entity.
// The persian_entities tool is its user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parsitext::entity {

enum class EntityKind : uint8_t {
  PhoneNumber,
  JalaliDateNumeric,
  JalaliDateText,
  MoneyAmount,
  NationalId,
  BankCard,
  IBAN,
  PostalCode,
  CarPlate,
  TimeExpression,
  ISBN,
  IPv4,
  Mention,
  Hashtag,
  URL,
  Email,
};
inline constexpr size_t kKindCount = 16;

// "PhoneNumber", "JalaliDate" (both date kinds), "MoneyAmount", ...
std::string_view display_name(EntityKind kind);

struct Entity {
  EntityKind kind;
  std::string text;                   // verbatim from the input
  std::optional<std::string> detail;  // canonical phone number, or the bank's Persian name
  size_t start = 0, end = 0;          // byte offsets, end exclusive
};

// True when a match of `kind` survives its checksum or structure check.
bool validate_entity(EntityKind kind, std::string_view text);
// ISBN-10 or ISBN-13 check over the ASCII digits and X/x of the text.
bool validate_isbn(std::string_view text);

class EntityRecognizer {
 public:
  // Compiles the sixteen patterns (fixed, so compiling cannot fail on a sound PCRE2).
  EntityRecognizer();
  ~EntityRecognizer();
  EntityRecognizer(const EntityRecognizer&) = delete;
  EntityRecognizer& operator=(const EntityRecognizer&) = delete;

  // One recognizer built on first use and shared between threads (it is immutable).
  static const EntityRecognizer& shared();

  // The entities of `text`, ordered by start offset. Invalid UTF-8 never matches a pattern
  // but does not stop matching elsewhere.
  std::vector<Entity> detect(std::string_view text) const;

 private:
  struct Impl;
  void collect(std::string_view text, EntityKind kind, std::vector<Entity>& out, void* match_context) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parsitext::entity
