/*
 * Reads page-change entries into fragments, words them for a classifier, reads the classifier's
 * reply and settles the sender. An absent field is kept as empty text throughout, so the
 * usefulness, rendering and identity tests all come down to checks for emptiness. The sender named
 * in a reply is accepted only when a fragment carries it too.
 */
#include "secretary/drive/fragments.hpp"

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/drive/text.hpp"

namespace secretary::drive {

namespace {

using core::json::Json;
using core::record::field;

constexpr auto kVerdict = core::record::table<EventVerdict>(
    "EventVerdict", field<&EventVerdict::incoming>("incoming"), field<&EventVerdict::peer>("peer"),
    field<&EventVerdict::name>("name"), field<&EventVerdict::text>("text"));

// A value of the wrong type reads the same as a missing one, and blank text trims down to empty.
std::string trimmed_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return std::string(core::text::trim(it->get_ref<const std::string&>()));
}

// A character that carries no signal on its own: white space, an ASCII digit or one of ":-,.()".
bool plain(char32_t c) {
  if (core::text::is_white_space(c) || (c >= '0' && c <= '9')) return true;
  return c == ':' || c == '-' || c == ',' || c == '.' || c == '(' || c == ')';
}

}  // namespace

// An entry that is not an object gives a default fragment, which is_useful rejects. Any kind other
// than "badge" counts as text.
DiffFragment DiffFragment::from_event(const Json& entry) {
  DiffFragment f;
  if (!entry.is_object()) return f;
  f.kind = trimmed_text(entry, "k") == "badge" ? Kind::Badge : Kind::Text;
  f.text = trimmed_text(entry, "d");
  f.sender_phone = trimmed_text(entry, "p");
  f.sender_username = trimmed_text(entry, "u");
  f.sender_id = trimmed_text(entry, "i");
  f.parent_row = trimmed_text(entry, "r");
  auto o = entry.find("o");
  f.own = o != entry.end() && o->is_boolean() && o->get<bool>();
  return f;
}

std::string DiffFragment::render() const {
  std::string out = "diff (kind: ";
  out += kind == Kind::Badge ? "badge" : "text";
  out += ", text: \"" + truncate(text, 200) + "\")";
  if (!sender_phone.empty()) out += "\nsender phone: " + sender_phone;
  if (!sender_username.empty()) out += "\nsender username: " + sender_username;
  if (!sender_id.empty()) out += "\nsender id (stable, platform-controlled): " + sender_id;
  if (own)
    out += "\nOWN MESSAGE: this node belongs to the Zaderurud's OWN outgoing message \u2014 an output, not an "
           "inbound.";
  if (!parent_row.empty()) out += "\nparent row: \"" + truncate(parent_row, 400) + "\"";
  return out;
}

std::optional<std::string> DiffFragment::identity() const {
  if (!sender_id.empty()) return sender_id;
  if (!sender_phone.empty()) {
    // "+1 (555) 010-0199" has 11 digits and becomes "+15550100199". A number without the leading
    // plus, or with fewer than 10 or more than 15 digits, is passed over in favour of the user
    // name.
    const std::string digits = ascii_digits(sender_phone);
    if (core::text::trim(sender_phone).starts_with('+') && digits.size() >= 10 && digits.size() <= 15)
      return "+" + digits;
  }
  if (!sender_username.empty()) return sender_username;
  return std::nullopt;
}

bool DiffFragment::is_useful() const {
  if (text.empty()) return false;
  // Text of three or more characters is enough by itself once one of them carries signal: "ok!"
  // passes, while "12:30" and "ok" do not. Those, like a badge, need a sender field or a parent
  // row to count.
  if (kind == Kind::Text && core::text::char_count(text) > 2) {
    for (size_t i = 0; i < text.size();)
      if (!plain(core::text::next_code_point(text, i))) return true;
  }
  return !sender_phone.empty() || !sender_username.empty() || !sender_id.empty() || !parent_row.empty();
}

core::Result<EventVerdict> EventVerdict::from_json(const Json& v) { return kVerdict.read(v); }

core::Result<EventVerdict> parse_event_verdict(std::string_view reply) {
  auto v = core::json::parse_strict(strip_json_fence(reply));
  if (!v) return std::move(v).error();
  return EventVerdict::from_json(*v);
}

std::string verified_peer(const std::vector<DiffFragment>& fragments, std::string_view claimed_peer) {
  const std::string claim(core::text::trim(claimed_peer));
  // Without this test an empty claim would equal the empty `sender_id` of a fragment that has
  // none, and the fallback below would be skipped.
  if (!claim.empty())
    for (const auto& f : fragments)
      if (f.sender_id == claim || f.sender_username == claim ||
          (!f.sender_phone.empty() && phones_match(f.sender_phone, claim)))
        return claim;
  // A claim that no fragment bears out is dropped, and the order of the fragments decides whose
  // identity is used instead.
  for (const auto& f : fragments)
    if (auto id = f.identity()) return *id;
  return {};
}

}  // namespace secretary::drive
