/*
 * Builds one report text per call by handing trimmed input to the entity recognizer, the
 * transliterators or the identifier validators. Blank input is answered with a message that names
 * the tool. The validator report runs its checks independently on the same value, so one ten-digit
 * number can pass as both a national id and a postal code. A generated Sheba number is added only
 * when the value splits into three usable pieces.
 */
#include "parsitext/persian_tools.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "parsitext/entity/recognizer.hpp"
#include "parsitext/finglish.hpp"
#include "parsitext/transliterate.hpp"
#include "parsitext/validators/bank_card.hpp"
#include "parsitext/validators/bill.hpp"
#include "parsitext/validators/car_plate.hpp"
#include "parsitext/validators/digits.hpp"
#include "parsitext/validators/ids.hpp"
#include "parsitext/validators/phone.hpp"
#include "parsitext/validators/sheba.hpp"

namespace tools::persian_tools {

namespace v = parsitext::validators;

std::string persian_entities(std::string_view text_in) {
  std::string_view text = core::text::trim(text_in);
  if (text.empty()) return "persian_entities: provide non-empty `text`.";
  auto entities = parsitext::entity::EntityRecognizer::shared().detect(text);
  if (entities.empty()) return "No entities recognized.";
  std::string out = "Recognized " + std::to_string(entities.size()) + " entities:";
  for (const auto& e : entities) {
    out += "\n- " + std::string(parsitext::entity::display_name(e.kind)) + ": \"" + e.text + "\"";
    // The detail may be absent or empty; both are skipped so that no bare parentheses are printed.
    if (e.detail && !e.detail->empty()) out += " (" + *e.detail + ")";
  }
  return out;
}

std::string persian_finglish(std::string_view text_in, std::string_view direction) {
  std::string_view text = core::text::trim(text_in);
  if (text.empty()) return "persian_finglish: provide non-empty `text`.";
  // Trimmed and lowercased before comparing, so " Both " matches "both"; an unknown or empty
  // direction falls through to Persian script.
  std::string dir = core::text::to_lower(core::text::trim(direction));
  if (dir == "latin" || dir == "to_latin") return "Latin: " + parsitext::transliterate::to_latin(text);
  if (dir == "both")
    return "Persian: " + parsitext::finglish::to_persian(text) + "\nLatin: " +
           parsitext::transliterate::to_latin(text);
  return "Persian: " + parsitext::finglish::to_persian(text);
}

namespace {

const char* verdict(bool ok) { return ok ? "valid" : "invalid"; }

// Pieces of `s` split at commas and white space, empty pieces dropped.
std::vector<std::string_view> split_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    // `at` keeps where the character began, because next_code_point moves `i` past it. In "017, 0"
    // the comma closes "017", then the space finds `at` equal to `start` and adds no empty piece.
    size_t at = i;
    char32_t c = core::text::next_code_point(s, i);
    if (c == U',' || core::text::is_white_space(c)) {
      if (at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  // The last piece has no separator to close it. The pieces are views into `s`, which must outlive
  // them.
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string persian_validators(std::string_view value_in, std::string_view pay_id_in) {
  std::string_view val = core::text::trim(value_in);
  if (val.empty()) return "persian_validators: provide a non-empty `value` to validate.";
  std::string_view pay_id = core::text::trim(pay_id_in);
  // Used by the landline check alone; the validators get the text as typed, because Sheba and
  // plate parsing need its letters.
  std::string digits = v::extract_digits(val);
  std::vector<std::string> lines;
  lines.push_back("Input: \"" + std::string(val) + "\"");

  bool nid = v::national_id::validate(val);
  std::string line = std::string("- national_id:  ") + verdict(nid);
  if (nid) line += " (issuance prefix " + v::national_id::issuance_prefix(val).value_or("") + ")";
  lines.push_back(line);

  lines.push_back(std::string("- legal_id:     ") + verdict(v::legal_id::validate(val)));

  auto sheba = v::sheba::canonicalize(val);
  // Canonical form proves only the shape, so the checksum is tested separately. A valid number
  // whose bank code is not listed is reported without a name.
  bool sheba_ok = sheba && v::sheba::iban_checksum_ok(*sheba);
  line = std::string("- sheba:        ") + verdict(sheba_ok);
  if (sheba_ok)
    if (auto bank = v::sheba::bank_entry(val)) line += " \u2192 " + std::string(bank->name_fa);
  lines.push_back(line);

  bool card_ok = v::bank_card::valid(val);
  line = std::string("- bank_card:    ") + verdict(card_ok);
  if (card_ok)
    if (auto bank = v::bank_card::bank_entry(val)) line += " \u2192 " + std::string(bank->name_fa);
  lines.push_back(line);

  auto phone = v::phone::canonicalize(val);
  line = std::string("- phone:        ") + verdict(phone.has_value());
  if (phone) {
    line += " \u2192 " + *phone;
    if (auto op = v::phone::operator_of(val))
      line += " (" + std::string(v::phone::display_name(*op)) + " / " + std::string(v::phone::persian_name(*op)) + ")";
  }
  lines.push_back(line);

  // The size test comes first so that digits[0] exists. An unlisted area code still counts as
  // valid and just gets no province; 02112345678 has code 21 and shows Tehran.
  bool landline_ok = digits.size() == 11 && digits[0] == '0' && !digits.starts_with("09");
  line = std::string("- landline:     ") + verdict(landline_ok);
  if (landline_ok)
    if (auto p = v::landline::province(val)) {
      auto info = v::landline::province_info(*p);
      line += " \u2192 " + std::string(info.name_en) + " (" + std::string(info.name_fa) + ")";
    }
  lines.push_back(line);

  lines.push_back(std::string("- postal_code:  ") + verdict(v::postal_code::validate(val)));

  auto plate = v::car_plate::parse(val);
  line = std::string("- car_plate:    ") + verdict(plate.has_value());
  if (plate) line += " \u2192 " + plate->display();
  lines.push_back(line);

  bool bill_ok = v::validate_bill_id(val);
  line = std::string("- bill:         ") + (bill_ok ? "valid bill_id" : "invalid");
  if (bill_ok)
    if (auto t = v::bill::bill_type(val))
      line += " (type: " + std::string(v::bill::display_name(*t)) + " / " + std::string(v::bill::persian_name(*t)) + ")";
  // The bill's own verdict is joined in because validate_pay_id does not test the bill id's check
  // digit.
  if (!pay_id.empty())
    line += std::string(" [with pay_id: ") + verdict(bill_ok && v::bill::validate_pay_id(val, pay_id)) + "]";
  lines.push_back(line);

  auto pieces = split_pieces(val);
  // Read as bank code, account type and account number: "017 0 1" yields IR76, then 017, eighteen
  // zeros and 1. Only the first character of the middle piece is used, and input that generate
  // refuses adds no line.
  if (pieces.size() == 3) {
    size_t k = 0;
    char32_t type = core::text::next_code_point(pieces[1], k);
    if (auto iban = v::sheba::generate(pieces[0], type, pieces[2]))
      lines.push_back("- sheba_generate: " + *iban);
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tools::persian_tools
