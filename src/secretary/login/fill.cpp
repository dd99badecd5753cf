/*
 * Turns the JSON reports of the fill scripts into an instruction line with a ready flag, and
 * decides by host whether stored sign-in values may go into a page. Both status functions parse
 * with parse_fill_report and read fields through flag and text, which treat a missing or wrongly
 * typed field as false or "". A malformed report therefore ends as no status, not as an error.
 */
#include "secretary/login/fill.hpp"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>

#include "core/unicode.hpp"

namespace secretary::login {

using core::json::Json;

namespace {

bool flag(const Json& r, const char* key) {
  if (!r.is_object()) return false;
  auto it = r.find(key);
  // Only a JSON true counts; 1 or "true" reads as false.
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const Json& r, const char* key, size_t cut) {
  if (!r.is_object()) return "";
  auto it = r.find(key);
  if (it == r.end() || !it->is_string()) return "";
  return std::string(core::text::take_chars(it->get_ref<const std::string&>(), cut));
}

// Reduces a dial code to its ASCII digits, so that "+98" and "98" compare equal.
std::string digits_of(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string fmt(std::string pattern, std::initializer_list<std::string_view> args) {
  size_t i = 0;
  for (auto a : args) {
    // Each argument fills every placeholder with its position number, so a pattern may repeat one,
    // as the country texts do with {1}.
    core::text::replace_all(pattern, "{" + std::to_string(i) + "}", a);
    ++i;
  }
  return pattern;
}

bool is_ip(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  // An IPv6 host in a URL stands in brackets, which inet_pton does not accept, so they are removed
  // first. The 16-byte buffer holds either kind of address.
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The last two labels of a host name.
std::string parent_domain(const std::string& host) {
  const size_t last = host.rfind('.');
  // A host without a dot is returned whole; the test for 0 also keeps last - 1 below from wrapping
  // round. "login.shop.example.com" gives "example.com".
  if (last == std::string::npos || last == 0) return host;
  const size_t before = host.rfind('.', last - 1);
  return before == std::string::npos ? host : host.substr(before + 1);
}

}  // namespace

Json parse_fill_report(std::string_view report) {
  auto v = core::json::parse(report);
  if (!v) return nullptr;
  // A string here means the report was encoded twice, so its content is parsed once more; anything
  // else is already the report.
  if (!v->is_string()) return std::move(*v);
  auto inner = core::json::parse(v->get<std::string>());
  return inner ? std::move(*inner) : Json(nullptr);
}

std::optional<FillStatus> phone_fill_status(std::string_view report) {
  const Json r = parse_fill_report(report);
  if (!flag(r, "phone")) return std::nullopt;
  const std::string field = text(r, "field", 48);
  const std::string suffix = field.empty() ? "" : " (field '" + field + "')";
  std::string country;
  if (flag(r, "country")) {
    const std::string c = text(r, "countryCurrent", 48), d = text(r, "countryMatched", 48);
    // A fresh selection is reported before the codes are compared, so the note does not ask for
    // the same choice again. Otherwise "+1" against "98" gives the BUT warning, while "+98"
    // against "98" only states what the field shows. Without digits in countryMatched there is
    // nothing to compare.
    if (flag(r, "countryClicked")) {
      country = fmt(" The matching country (dial {0}) was just selected in the dropdown.", {d});
    } else if (!digits_of(d).empty() && digits_of(d) != digits_of(c)) {
      country = flag(r, "countryMenu")
                    ? fmt(" BUT the separate country-code field shows '{0}' while the number needs dial '{1}' \u2014 open "
                          "the country dropdown and select the '{1}' country first, then submit.",
                          {c, d})
                    : fmt(" BUT the separate country-code field shows '{0}' while the number needs dial '{1}' \u2014 fix "
                          "the country selection, then submit.",
                          {c, d});
    } else if (!c.empty()) {
      country = fmt(" (country-code field shows '{0}')", {c});
    }
  }
  // Tested before "filled", so a report with both flags gives the instruction not to refill.
  if (flag(r, "already"))
    return FillStatus{fmt("SYSTEM: the phone field{0} already holds the Zaderurud's number (current value verified) "
                          "\u2014 do NOT refill or refocus it;{1} click the send-code / continue / login button (or "
                          "press Enter) now.",
                          {suffix, country}),
                      true};
  if (flag(r, "filled")) {
    // A fill counts only when it was verified; otherwise the note quotes what the field still
    // shows and ready stays false.
    if (flag(r, "verified"))
      return FillStatus{fmt("SYSTEM: the phone field{0} is now filled with the Zaderurud's number \u2014{1} click the "
                            "send-code / continue / login button (or press Enter).",
                            {suffix, country}),
                        true};
    return FillStatus{fmt("SYSTEM: programmatic fill did NOT stick \u2014 the phone field{0} still shows '{1}' instead "
                          "of the Zaderurud's number (the number is in your goal). Fill it yourself with the fill/type "
                          "action, then submit.{2}",
                          {suffix, text(r, "current", 48), country}),
                      false};
  }
  // A phone field that was neither filled nor already correct gives no status.
  return std::nullopt;
}

std::optional<FillStatus> credentials_fill_status(std::string_view report) {
  const Json r = parse_fill_report(report);
  const bool user = flag(r, "user"), pass = flag(r, "pass");
  if (!user && !pass) return std::nullopt;
  // A field the report does not mention counts as settled, so a page that asks for the username
  // alone can still be ready.
  const bool user_ok = !user || flag(r, "userAlready") || flag(r, "userVerified");
  const bool pass_ok = !pass || flag(r, "passAlready") || flag(r, "passVerified");
  const std::string field = text(r, "userField", 48);
  const std::string suffix = field.empty() ? "" : " (username field '" + field + "')";
  if (user_ok && pass_ok) {
    std::string parts;
    if (flag(r, "userFilled") || flag(r, "passFilled")) parts = "just filled";
    // One field may be filled now and the other already right, which reads "just filled + already
    // correct".
    if (flag(r, "userAlready") || flag(r, "passAlready")) parts += parts.empty() ? "already correct" : " + already correct";
    if (parts.empty()) parts = "holds the stored values";
    return FillStatus{fmt("SYSTEM: the sign-in form{0} {1} \u2014 do NOT refill it; click the sign-in / submit / "
                          "continue button (or press Enter) now.",
                          {suffix, parts}),
                      true};
  }
  std::string problems;
  if (user && !user_ok) problems = fmt("username field{0} still shows '{1}'", {suffix, text(r, "userCurrent", 48)});
  // The username problem quotes the field's current text; the password problem carries no value.
  // The "; " appears only when both fields failed.
  if (pass && !pass_ok) problems += (problems.empty() ? "" : "; ") + std::string("password field did not take the fill");
  return FillStatus{fmt("SYSTEM: programmatic fill did NOT stick \u2014 {0}. Fill the unsettled field(s) yourself with "
                        "the fill/type action (values are never shown to you; the username is in the app record), "
                        "then submit.",
                        {problems}),
                    false};
}

std::string page_host(std::string_view url) {
  // parse_uri needs a scheme, so "example.com/login" gives "" and credentials_site_allowed then
  // refuses it.
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return core::text::ascii_lower(u->host());
}

bool credentials_site_allowed(std::string_view page_url, std::string_view app_url) {
  // Trailing dots are removed from both hosts below, since "example.com." would otherwise differ
  // from "example.com".
  std::string page = page_host(page_url), app = page_host(app_url);
  while (!page.empty() && page.back() == '.') page.pop_back();
  while (!app.empty() && app.back() == '.') app.pop_back();
  // Must come before the equality test, because two unreadable addresses would both be "" and
  // match.
  if (page.empty() || app.empty()) return false;
  if (page == app) return true;
  if (is_ip(page) || is_ip(app)) return false;
  return parent_domain(page) == parent_domain(app);
}

std::string credentials_wrong_site_line(std::string_view host) {
  return "SYSTEM: the sign-in form is on " + std::string(host) +
         ", not on the app's site \u2014 the stored values are not filled there";
}

}  // namespace secretary::login
