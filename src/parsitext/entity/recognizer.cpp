/*
 * Finds entities by running one compiled PCRE2 pattern per kind over the text. detect() calls
 * collect() for the kinds in kOrder, drops matches that validate_entity() refuses, adds a detail
 * to the rest, then sorts them and keeps those that do not overlap an earlier kept one. The
 * pattern table, the compiled codes and the display names are all indexed by the EntityKind value,
 * so a new kind needs its entry at the same place in each. Compiled codes are not changed after
 * construction, and match data and JIT stacks belong to a single call, which lets threads share
 * one recognizer.
 */
#include "parsitext/entity/recognizer.hpp"

#include <algorithm>
#include <stdexcept>

// Must stand before the include: pcre2.h uses it to map the plain pcre2_ names to the 8-bit
// functions, which fit UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/unicode.hpp"
#include "parsitext/validators/bank_card.hpp"
#include "parsitext/validators/car_plate.hpp"
#include "parsitext/validators/ids.hpp"
#include "parsitext/validators/phone.hpp"
#include "parsitext/validators/sheba.hpp"

namespace parsitext::entity {
namespace {

// Patterns in EntityKind order. Read with UTF + UCP: \d, \s, \w and \b are Unicode-aware.
constexpr const char* kPatterns[kKindCount] = {
    // phone
    R"re((?:\+[9۹][8۸]|[0۰][0۰][9۹][8۸]|[0۰])[9۹]\d{9})re",
    // date_num
    R"re(\d{4}[/\-]\d{1,2}[/\-]\d{1,2})re",
    // date_text
    R"re(\d{1,2}\s*(?:فروردین|اردیبهشت|خرداد|تیر|مرداد|شهریور|مهر|آبان|آذر|دی|بهمن|اسفند)\s*\d{2,4})re",
    // money
    R"re(\d[\d,،.]*(?:\s*(?:هزار|میلیون|میلیارد))?\s*(?:تومان|تومن|ریال))re",
    // national_id
    R"re(\b\d{10}\b)re",
    // bank_card
    R"re(\b\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}\b)re",
    // iban
    R"re(IR[\s\-]?\d{2}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{2})re",
    // postal_code
    R"re(\b\d{5}-\d{5}\b)re",
    // car_plate
    R"re(\d{2}\s*[ابپتثجچحدذرزژسشصضطظعغفقکگلمنوهی]\s*\d{3}\s*[-]?\s*\d{2})re",
    // time_expr
    R"re((?:ساعت\s*)?\d{1,2}[:٫.]\d{2}(?:[:٫.]\d{2})?\s*(?:صبح|ظهر|بعد\s*از\s*ظهر|عصر|شب|بامداد)?|(?:ساعت\s*)?\d{1,2}\s*(?:صبح|ظهر|بعد\s*از\s*ظهر|عصر|شب|بامداد)|نیمه\s*شب|نیمروز|نصف\s*روز|ظهر|بامداد)re",
    // isbn
    R"re(\b(?:97[89][\s\-]?\d{1,5}[\s\-]?\d{1,7}[\s\-]?\d{1,7}[\s\-]?\d|\d{1,5}[\s\-]?\d{1,7}[\s\-]?\d{1,7}[\s\-]?[\dXx])\b)re",
    // ipv4
    R"re(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)re",
    // mention
    R"re(@[\p{L}\p{N}_]{1,50})re",
    // hashtag
    R"re(#[\p{L}\p{N}_]{1,100})re",
    // url
    R"re(https?://[^\s<>"]*[^\s<>".,;!?؟،])re",
    // email
    R"re([\w.+\-]+@[\w\-]+(?:\.[\w\-]+)+)re",
};

// Collection order, which is also the priority among identical spans.
constexpr EntityKind kOrder[kKindCount] = {
    EntityKind::URL,        EntityKind::Email,          EntityKind::IBAN,
    EntityKind::BankCard,   EntityKind::PhoneNumber,    EntityKind::JalaliDateText,
    EntityKind::JalaliDateNumeric, EntityKind::MoneyAmount, EntityKind::NationalId,
    EntityKind::PostalCode, EntityKind::CarPlate,       EntityKind::TimeExpression,
    EntityKind::IPv4,       EntityKind::ISBN,           EntityKind::Mention,
    EntityKind::Hashtag,
};

// Called only for text that passed validate_entity(). A bank that the lookup does not find gives
// no detail, and the entity is still reported.
std::optional<std::string> detail_of(EntityKind kind, std::string_view text) {
  using namespace parsitext::validators;
  switch (kind) {
    case EntityKind::PhoneNumber: return phone::canonicalize(text);
    case EntityKind::BankCard:
      if (auto b = bank_card::bank_entry(text)) return std::string(b->name_fa);
      return std::nullopt;
    case EntityKind::IBAN:
      if (auto b = sheba::bank_entry(text)) return std::string(b->name_fa);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// The codes start as null and pcre2_code_free ignores null, so the destructor also works when the
// constructor throws halfway: impl_ is already built by then and frees the patterns compiled so
// far.
struct EntityRecognizer::Impl {
  pcre2_code* codes[kKindCount] = {};
  ~Impl() {
    for (auto* c : codes) pcre2_code_free(c);
  }
};

std::string_view display_name(EntityKind kind) {
  static constexpr std::string_view kNames[kKindCount] = {
      "PhoneNumber", "JalaliDate", "JalaliDate", "MoneyAmount", "NationalId", "BankCard",
      "IBAN",        "PostalCode", "CarPlate",   "TimeExpression", "ISBN",   "IPv4",
      "Mention",     "Hashtag",    "URL",        "Email"};
  // The modulo keeps a value outside the enum from reading past the table; for real kinds it
  // changes nothing.
  return kNames[size_t(kind) % kKindCount];
}

// Drops separators and other characters first, then chooses the checksum by what is left: 13 or 10
// characters, any other length fails.
bool validate_isbn(std::string_view text) {
  std::string s;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') s += c;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() == 13) {
    int sum = 0;
    for (size_t i = 0; i < 13; ++i) {
      if (!is_digit(s[i])) return false;
      // Weights alternate 1, 3 from the left, check digit included. For 9780306406157 the sum is
      // 100, a multiple of 10, so it passes.
      sum += (s[i] - '0') * (i % 2 == 0 ? 1 : 3);
    }
    return sum % 10 == 0;
  }
  if (s.size() == 10) {
    int sum = 0;
    for (size_t i = 0; i < 10; ++i) {
      int v;
      if (is_digit(s[i])) v = s[i] - '0';
      else if (i == 9) v = 10;
      else return false;
      // Weights fall from 10 to 1. For 0306406152 the sum is 27 + 42 + 24 + 24 + 3 + 10 + 2 = 132,
      // which is 12 times 11, so it passes.
      sum += v * int(10 - i);
    }
    return sum % 11 == 0;
  }
  return false;
}

bool validate_entity(EntityKind kind, std::string_view text) {
  using namespace parsitext::validators;
  switch (kind) {
    case EntityKind::NationalId: return national_id::validate(text);
    case EntityKind::BankCard: return bank_card::valid(text);
    case EntityKind::IBAN: {
      auto c = sheba::canonicalize(text);
      // canonicalize() may return nothing, so the result is tested before the checksum reads it.
      return c && sheba::iban_checksum_ok(*c);
    }
    case EntityKind::PostalCode: return postal_code::validate(text);
    case EntityKind::CarPlate: return car_plate::parse(text).has_value();
    case EntityKind::ISBN: return validate_isbn(text);
    // For these kinds the pattern alone decides, dates included: a numeric date with month 99
    // still counts as a match.
    default: return true;
  }
}

EntityRecognizer::EntityRecognizer() : impl_(std::make_unique<Impl>()) {
  for (size_t k = 0; k < kKindCount; ++k) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_MATCH_INVALID_UTF matters to collect(): without it a bad byte would make pcre2_match
    // return an error, which ends the loop there and loses later matches.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPatterns[k]), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(err, msg, sizeof msg);
      throw std::logic_error("built-in entity pattern " + std::to_string(k) + " does not compile: " +
                             reinterpret_cast<const char*>(msg));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter without JIT
    impl_->codes[k] = code;
  }
}

// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
EntityRecognizer::~EntityRecognizer() = default;

const EntityRecognizer& EntityRecognizer::shared() {
  static const EntityRecognizer instance;
  return instance;
}

// Appends the matches of one kind from left to right, without overlaps among themselves. The whole
// text is passed with a start offset, not a substring, so that \b still sees the character before
// the offset and the offsets count from the start of the text.
void EntityRecognizer::collect(std::string_view text, EntityKind kind, std::vector<Entity>& out,
                               void* match_context) const {
  pcre2_code* code = impl_->codes[size_t(kind)];
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), start, 0, md,
                         static_cast<pcre2_match_context*>(match_context));
    if (rc < 0) break;  // no further match (or a resource limit on a pathological text)
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t s = ov[0], e = ov[1];
    out.push_back(Entity{kind, std::string(text.substr(s, e - s)), std::nullopt, s, e});
    if (e > s) {
      start = e;
    } else {
      // An empty match would be found again at the same offset forever, so the search steps one
      // whole code point ahead, or stops at the end of the text.
      if (e >= text.size()) break;
      size_t next = e;
      core::text::next_code_point(text, next);
      start = next;
    }
  }
  pcre2_match_data_free(md);
}

std::vector<Entity> EntityRecognizer::detect(std::string_view text) const {
  // One match context with a generous JIT stack for the whole call.
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  // The stack grows from 32 KiB up to 1 MiB. If it cannot be created, matching goes on with the
  // default JIT stack.
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  if (stack) pcre2_jit_stack_assign(mctx, nullptr, stack);

  std::vector<Entity> found;
  for (EntityKind kind : kOrder) {
    std::vector<Entity> one;
    collect(text, kind, one, mctx);
    for (auto& e : one) {
      // Validation comes before overlap removal, so an invalid long match never hides a
      // valid shorter one.
      if (!validate_entity(e.kind, e.text)) continue;
      e.detail = detail_of(e.kind, e.text);
      found.push_back(std::move(e));
    }
  }
  // Released only after the last match, since the match context merely points to the stack.
  if (stack) pcre2_jit_stack_free(stack);
  pcre2_match_context_free(mctx);

  // Earlier start first, then the longer span. Equal spans keep the order in which they were
  // found, so stability is what makes kOrder the tie-break.
  std::stable_sort(found.begin(), found.end(), [](const Entity& a, const Entity& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<Entity> kept;
  size_t mark = 0;
  for (auto& e : found) {
    // `mark` is the end of the last kept entity. With spans 0-10, 3-5 and 10-14, the second starts
    // before 10 and is dropped, while the third starts exactly there and is kept, because ends are
    // exclusive.
    if (e.start < mark) continue;
    mark = e.end;
    kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace parsitext::entity
