// The network-level session of a web app taken over from the browser the user signed in
// with, and the guard against signing the Zaderurud's account in with the manager's number.
#include <charconv>
#include <cstdio>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/base64.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/register.hpp"
#include "secretary/ops/state.hpp"
#include "skills/embedded/state.hpp"
#include "stores/companies.hpp"

namespace connectors::network_skill {

using core::json::Json;

namespace {

// The text of a candidate id: a non-empty string other than "0", or a non-zero integer.
std::optional<std::string> id_text(const Json& v) {
  // The unsigned test must come first, because the integer test is also true for unsigned values
  // and reading one above the signed range as int64_t would change it. Fractions, booleans, null
  // and objects give none.
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (!s.empty() && s != "0") return s;
  } else if (v.is_number_unsigned()) {
    if (auto n = v.get<uint64_t>(); n != 0) return std::to_string(n);
  } else if (v.is_number_integer()) {
    if (auto n = v.get<int64_t>(); n != 0) return std::to_string(n);
  }
  return std::nullopt;
}

// An optional sign and decimal digits that fit a signed 64-bit integer; 0 otherwise.
int64_t user_id_number(const std::string& uid) {
  // The plus sign is removed by hand because std::from_chars does not accept one; a minus sign it
  // reads itself.
  std::string_view s = uid;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return 0;
  for (size_t i = s[0] == '-' ? 1 : 0; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return 0;
  int64_t n = 0;
  // The digits were checked above, so what can still fail is the range: "+42" gives 42, but
  // "9223372036854775808" is one too large and gives 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

}  // namespace

std::string login_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::optional<std::string> jwt_session_uid(std::string_view token) {
  // Only the middle part is read: for "aaa.bbb.ccc" `rest` is "bbb.ccc" and `seg` is "bbb". The
  // signature is not checked here; the payload serves just to find the id.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  std::string seg(rest.substr(0, rest.find('.')));
  // Tokens use the URL-safe Base64 alphabet without padding, so the two differing characters are
  // mapped back and "=" is added up to a multiple of four: 6 characters gain two.
  for (char& c : seg) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (seg.size() % 4 != 0) seg += '=';
  auto bytes = core::base64_decode_strict(seg);
  if (!bytes) return std::nullopt;
  // Parsing with exceptions turned off yields a discarded value for bad JSON, which is answered
  // with none.
  Json body = Json::parse(*bytes, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  // The inner value is copied before the assignment, since it lives inside the object being
  // replaced.
  if (body.is_object() && body.contains("payload")) body = Json(body["payload"]);
  if (!body.is_object()) return std::nullopt;
  // The order decides between several ids, and an unusable one does not end the search: a
  // `user_id` of "0" falls through to `sub`.
  for (const char* key : {"user_id", "sub", "uid", "userId"}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    if (auto id = id_text(*it)) return id;
  }
  return std::nullopt;
}

bool boss_login_refused(app_state::AppState& app, const std::string& company_id, std::string_view phone) {
  auto m = secretary::manager_of(app);
  if (!m) return false;
  const auto cfg = m->load_for(companies::normalize_company_id(company_id));
  const std::string boss = secretary::login::normalize_mobile(cfg.user_mobile);
  const std::string own = secretary::login::normalize_mobile(cfg.secretary_mobile);
  // All three numbers are normalized before they are compared, so different spellings of one
  // number can match. If either configured number is empty, or both are the same, nothing is
  // refused.
  return !boss.empty() && !own.empty() && boss != own && secretary::login::normalize_mobile(phone) == boss;
}

// The steps run in a fixed order: read the token, store it, check whose account it is, mark the
// app connected, create the channel, then start the session. The session comes last because it
// needs the stored token and the channel.
core::Result<std::string> heal_session_from_browser(std::shared_ptr<app_state::AppState> app,
                                                    const std::string& company_id, const std::string& app_id) {
  const std::string company = companies::normalize_company_id(company_id);
  auto m = secretary::manager_of(*app);
  std::optional<secretary::webapp::WebApp> record;
  if (m) record = m->webapp_for(company, app_id);
  if (!record) return core::fail("webapp '" + app_id + "' not found");
  auto skill = network_skill_for(*app, company, app_id);
  if (!skill) return core::fail("webapp '" + app_id + "' has no network-level skill installed");

  const auto spec = secretary::webapp::WebAppSpec::from(*record);
  std::fprintf(stderr, "[heal] '%s': acquiring browser session\u2026\n", app_id.c_str());
  auto browser = secretary::browser_pool::acquire_browser(*app, company, app_id, spec, false);
  if (!browser)
    return core::fail("browser session unavailable (" + browser.error().message + ") \u2014 log the app in again");
  std::fprintf(stderr, "[heal] '%s': browser acquired, reading session material\u2026\n", app_id.c_str());
  const Json material = secretary::adapter::read_session_material(*browser, *skill);
  // Gives up the browser handle as soon as the material is read, before the endpoint call and the
  // session start.
  browser->reset();
  auto token = secretary::adapter::primary_token(material);
  if (!token) return core::fail("the browser session holds no usable token \u2014 log the app in again in the browser");
  // The id is extracted before anything is stored, so an unreadable token leaves the previous
  // session state untouched.
  auto uid = jwt_session_uid(*token);
  if (!uid) return core::fail("the browser token is not a readable session (re-login)");

  const std::string channel_id = app_channel_id(company, *record);
  const std::string ns = "ch:" + channel_id;
  skills::embedded::skill_state_set_namespaced(*skill, ns, "token", *token);

  // The number check applies to social apps. An explicit `usage` decides first: "work" with kind
  // "messenger" is not social, while an empty `usage` with kind "messenger" is.
  const bool social = record->usage == "social" ||
                      (record->usage != "work" && (record->kind == "social" || record->kind == "messenger"));
  if (social) {
    if (auto self = call_app_endpoint(*app, company, app_id, "self", Json::object())) {
      const std::string phone = core::json::get_string(*self, "phone").value_or("");
      if (boss_login_refused(*app, company, phone)) {
        // The token had to be stored before the "self" call; it is cleared again here so that a
        // refused account leaves no token behind.
        skills::embedded::skill_state_set_namespaced(*skill, ns, "token", nullptr);
        return core::fail("the browser is signed in as the manager's own number \u2014 sign it in with the secretary "
                          "number (" +
                          m->load_for(company).secretary_mobile +
                          ") instead, otherwise pairing can never complete");
      }
    }
  }
  // The numeric form goes into the skill state and is 0 for an id that is not a plain decimal
  // number; the record below keeps the full text as `self_peer`.
  skills::embedded::skill_state_set_namespaced(*skill, ns, "user_id", user_id_number(*uid));

  // The record is changed only after the account has passed the check. An existing channel id is
  // kept, and `saved` carries the updated record into create_channel.
  auto saved = m->update_webapp(company, app_id, [&](secretary::webapp::WebApp& a) {
    a.self_peer = *uid;
    a.status = "connected";
    a.error.clear();
    if (a.channel_id.empty()) a.channel_id = channel_id;
  });
  if (!saved) return core::fail("webapp '" + app_id + "' not found");
  create_channel(*app, company, *saved, *skill);
  // Reads the channel back from the store, so the session starts with what create_channel saved.
  // Without a connector manager no session starts, yet the account id is still returned.
  if (auto channels = manager::of(app->services)) {
    auto ch = channels->with_store([&](const store::ChannelStore& s) { return s.get(saved->channel_id); });
    // The session starts outside the store's lock: its start reads the channel's owner again.
    if (ch) ensure_session(app, *ch);
  }
  std::fprintf(stderr, "[network-skill] '%s': socket token healed from the browser session (uid %s)\n",
               app_id.c_str(), uid->c_str());
  return *uid;
}

}  // namespace connectors::network_skill
