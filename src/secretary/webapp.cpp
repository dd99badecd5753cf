/*
 * Converts web application records and their nested arguments, actions and inputs to and from
 * JSON, and answers small questions about a loaded record. One field table per record type drives
 * both its from_json and its to_json, so reading and writing share the same keys. An action's
 * network fingerprint goes through a custom pair of functions instead of a plain field. The
 * remaining methods work on a record already in memory: lookup by name or id, the manager
 * comparison, and the reduction to a WebAppSpec.
 */
#include "secretary/webapp.hpp"

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/sessions.hpp"

namespace secretary::webapp {

namespace rec = core::record;
using rec::field;

namespace {

// "network": always written (null when none); null or a missing key reads as none.
core::Status read_network(const Json& v, WebAppAction& a) {
  // Resetting, rather than leaving the member alone, makes the result independent of what the
  // action held before the read.
  if (v.is_null()) {
    a.network.reset();
    return {};
  }
  auto fp = network::NetworkFingerprint::from_json(v);
  // A malformed fingerprint fails the read here, before `a.network` is touched.
  if (!fp) return std::move(fp).error();
  a.network = std::move(*fp);
  return {};
}
bool write_network(const WebAppAction& a, Json& out) {
  // An empty Json is null, which read_network takes back as none, so an action without a
  // fingerprint survives a round trip.
  out = a.network ? a.network->to_json() : Json();
  return true;
}

const auto& arg_table() {
  // A function-local static is built on the first call, once even with several threads, and does
  // not depend on the initialization order of other source files.
  static const auto t = rec::table<WebAppArg>("WebAppArg", field<&WebAppArg::name>("name"),
                                              field<&WebAppArg::description>("description"),
                                              field<&WebAppArg::required>("required"));
  return t;
}
const auto& action_table() {
  // A member added to the struct needs an entry here too. Without one it is neither read nor
  // written, while the defaulted operator== still compares it, so a record could differ from its
  // own round trip.
  static const auto t = rec::table<WebAppAction>(
      "WebAppAction", field<&WebAppAction::name>("name"), field<&WebAppAction::title>("title"),
      field<&WebAppAction::description>("description"), field<&WebAppAction::goal>("goal"),
      field<&WebAppAction::args>("args"), field<&WebAppAction::recipe>("recipe"),
      field<&WebAppAction::source>("source"), rec::custom<WebAppAction>("network", read_network, write_network));
  return t;
}
const auto& input_table() {
  static const auto t = rec::table<WebAppInput>("WebAppInput", field<&WebAppInput::id>("id"),
                                                field<&WebAppInput::title>("title"),
                                                field<&WebAppInput::description>("description"),
                                                field<&WebAppInput::source>("source"));
  return t;
}
const auto& app_table() {
  static const auto t = rec::table<WebApp>(
      "WebApp", field<&WebApp::id>("id"), field<&WebApp::company_id>("company_id"),
      field<&WebApp::title>("title"), field<&WebApp::url>("url"), field<&WebApp::auth>("auth"),
      field<&WebApp::login_mode>("login_mode"), field<&WebApp::username>("username"),
      field<&WebApp::password_ref>("password_ref"), field<&WebApp::usage>("usage"), field<&WebApp::kind>("kind"),
      field<&WebApp::summary>("summary"), field<&WebApp::status>("status"), field<&WebApp::pipeline>("pipeline"),
      field<&WebApp::channel_id>("channel_id"), field<&WebApp::error>("error"),
      field<&WebApp::updated_at>("updated_at"), field<&WebApp::manager_peer>("manager_peer"),
      field<&WebApp::manager_name>("manager_name"), field<&WebApp::self_peer>("self_peer"),
      field<&WebApp::session_auth>("session_auth"), field<&WebApp::refresh_minutes>("refresh_minutes"),
      field<&WebApp::network_replay>("network_replay"), field<&WebApp::skill_version>("skill_version"),
      field<&WebApp::pairing_code>("pairing_code"), field<&WebApp::pairing_expires>("pairing_expires"),
      field<&WebApp::actions>("actions"), field<&WebApp::inputs>("inputs"));
  return t;
}

}  // namespace

core::Result<WebAppArg> WebAppArg::from_json(const Json& v) { return arg_table().read(v); }
Json WebAppArg::to_json() const { return arg_table().write(*this); }
core::Result<WebAppAction> WebAppAction::from_json(const Json& v) { return action_table().read(v); }
Json WebAppAction::to_json() const { return action_table().write(*this); }
core::Result<WebAppInput> WebAppInput::from_json(const Json& v) { return input_table().read(v); }
Json WebAppInput::to_json() const { return input_table().write(*this); }
core::Result<WebApp> WebApp::from_json(const Json& v) { return app_table().read(v); }
Json WebApp::to_json() const { return app_table().write(*this); }

// The match is exact, including letter case, and the first of several equal names wins. The
// pointer leads into `actions`, so it is valid only until that vector changes or the WebApp goes
// away; null means no match.
const WebAppAction* WebApp::action(const std::string& name) const {
  for (const auto& a : actions)
    if (a.name == name) return &a;
  return nullptr;
}

// Follows the same rules as action(): exact id, first match, and a pointer that lives no longer
// than the element in `inputs`.
const WebAppInput* WebApp::input(const std::string& input_id) const {
  for (const auto& i : inputs)
    if (i.id == input_id) return &i;
  return nullptr;
}

bool WebApp::manager_matches(std::string_view candidate) const {
  const auto mine = core::text::trim(manager_peer);
  const auto theirs = core::text::trim(candidate);
  // Two blank values would count as equal in the next test, so an application without a manager
  // would accept a blank candidate.
  if (mine.empty() || theirs.empty()) return false;
  if (core::text::iequals_ascii(mine, theirs)) return true;
  // A manager given with "@" is compared as text only; its digits must not be taken for a mobile
  // number.
  if (mine.find('@') != std::string_view::npos) return false;
  const std::string a = stores::sessions::normalize_mobile(mine);
  // An empty normalized form means there is no number to compare. Without the first test, two
  // values that both normalize to nothing would match.
  return !a.empty() && a == stores::sessions::normalize_mobile(theirs);
}

// The values are positional: id, name, url, home_url. The record has a single address, so it fills
// both of the last two.
WebAppSpec WebAppSpec::from(const WebApp& app) { return WebAppSpec{app.id, app.display_name(), app.url, app.url}; }

}  // namespace secretary::webapp
