// Reading the fill scripts' reports into the one SYSTEM line the login driver adds to its
// transcript, and the rule for where stored sign-in values may be filled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace secretary::login {

// The report as JSON; a JSON string holding the report is read once more. Null when either
// reading fails.
core::json::Json parse_fill_report(std::string_view text);

// The transcript line and whether the form needs only to be submitted.
struct FillStatus {
  std::string note;
  bool ready = false;
  bool operator==(const FillStatus&) const = default;
};
std::optional<FillStatus> phone_fill_status(std::string_view report);
std::optional<FillStatus> credentials_fill_status(std::string_view report);

// Whether the page at `page_url` may receive the app's stored user name and password: its
// host is the app's host, or both lie under the same parent domain (the same last two
// labels); an IP address must be equal. Anything unreadable is refused.
bool credentials_site_allowed(std::string_view page_url, std::string_view app_url);
// The host of a page address ("" when it has none), for the refusal line below.
std::string page_host(std::string_view url);
// "SYSTEM: the sign-in form is on {host}, not on the app's site — the stored values are not filled there"
std::string credentials_wrong_site_line(std::string_view host);

}  // namespace secretary::login
