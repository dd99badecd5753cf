// The network-level login of an application served by a skill with a `network` section: the
// skill's start endpoint sends a code to a number, its submit endpoint takes the code, and
// the application becomes connected with its channel and socket session. A social app is
// never logged in with the manager's own number: the manager's pairing code would then never
// arrive, since an account does not receive its own messages.
#include <iostream>
#include <limits>

#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/register.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "skills/embedded/call.hpp"
#include "stores/companies.hpp"

namespace connectors::network_skill {

using core::json::Json;
namespace sec = ::secretary;

namespace {

// Holds its own copy of the skill, so the endpoint name and the skill it belongs to stay together
// after login_endpoint has returned.
struct LoginCall {
  skills::types::Skill skill;
  std::string endpoint;
};

// The opening of both steps: the skill, its login declaration and the endpoint to run.
core::Result<LoginCall> login_endpoint(app_state::AppState& app, const std::string& company, const std::string& app_id,
                                       bool start) {
  auto skill = network_skill_for(app, company, app_id);
  if (!skill) return core::fail("webapp '" + app_id + "' has no network-level skill installed");
  // Two kinds of absence meet here: the pointer stays null when the skill has no adapter or no
  // network section, and it points to an empty optional when that section has no login. Both end
  // in the same refusal. The pointer looks into `skill`, so it must not outlive this function.
  const std::optional<skills::adapter::AdapterLogin>* login = nullptr;
  if (skill->adapter && skill->adapter->network) login = &skill->adapter->network->login;
  if (!login || !login->has_value()) return core::fail("webapp '" + app_id + "' declares no network login flow");
  const auto& declared = start ? (*login)->start : (*login)->submit;
  // An endpoint name declared by the skill wins; the default fills in when there is none. A login
  // section that names only its submit endpoint therefore starts through "login_start".
  return LoginCall{*skill, declared.value_or(start ? "login_start" : "login_submit")};
}

// The channel id is derived from company and application instead of being read from the record, so
// the start step can run before any channel id has been saved. Both login steps go through here
// and hand over different arguments.
core::Result<Json> call(const std::string& company, const std::string& app_id, const LoginCall& c, const Json& args) {
  skills::embedded::EndpointCtx ctx;
  ctx.channel_id = sec::channel_id_for(company, app_id);
  return skills::embedded::call_endpoint_blocking(c.skill, c.endpoint, args, Json::object(), ctx);
}

// Strict on purpose: a missing `ok`, the text "true" or the number 1 counts as a failure. The
// object test comes before the iterator is compared or read, so an array or null reply is simply
// not ok.
bool reply_ok(const Json& reply) {
  auto it = reply.is_object() ? reply.find("ok") : reply.end();
  return reply.is_object() && it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The skill's own wording is preferred; `fallback` covers a reply that is no object, has no
// `error`, or has one that is not text.
std::string reply_error(const Json& reply, const char* fallback) {
  if (reply.is_object())
    if (auto it = reply.find("error"); it != reply.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

std::string digits_of(std::string_view text) { return login_digits(text); }

// The last `n` characters of `s` (all of them when shorter).
std::string_view tail(std::string_view s, size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

// Refuses the manager's own number first, then runs the skill's start endpoint, and touches the
// record last. A refused number or a failed call thus leaves the record as it was.
core::Result<Json> login_start(app_state::AppState& app, const std::string& company_id, const std::string& app_id,
                               const std::string& phone) {
  // Normalized once, so that the skill lookup, the channel id and the record lookup all work with
  // the same company id.
  const std::string company = companies::normalize_company_id(company_id);
  auto c = login_endpoint(app, company, app_id, /*start=*/true);
  if (!c.ok()) return core::fail(c.error().message);
  auto m = sec::manager_of(app);
  auto record = m ? m->webapp_for(company, app_id) : std::nullopt;
  // Without a manager or a record there is nothing to judge the number by, and the start goes on
  // to the skill unchecked.
  if (record && sec::pipeline::is_social(*record)) {
    // The numbers come from the company named in the record; a record that names none falls back
    // to the company of the request.
    const std::string owner = record->company_id.empty() ? company : record->company_id;
    if (boss_login_refused(app, owner, phone)) {
      const std::string theirs = m->load_for(owner).secretary_mobile;
      return core::fail("refusing login with the manager's own number (" + phone +
                        "): the secretary app must be logged in with the secretary number (" + theirs +
                        ") \u2014 otherwise the manager-pairing code the boss sends is never received (an account "
                        "never sees its own messages). Log in again with " + theirs + ".");
    }
  }
  Json args = Json::object();
  args["phone"] = phone;
  auto reply = call(company, app_id, c.value(), args);
  if (!reply.ok()) return core::fail(reply.error().message);
  // Failure has two levels: the call itself may fail, handled above, or it may succeed and carry a
  // reply whose `ok` is not true. Both must stop here, before the record says that a code is
  // awaited.
  if (!reply_ok(reply.value())) return core::fail(reply_error(reply.value(), "login start failed"));
  // The result is dropped, so a start the skill has accepted is still answered when no record
  // could be updated. login_submit is stricter and fails in that case.
  if (m)
    (void)m->update_webapp(company, app_id, [&](sec::webapp::WebApp& a) {
      a.username = phone;
      a.status = "awaiting_code";
    });
  return reply.value();
}

// Hands the code to the skill, then marks the record connected, creates the channel and ensures
// its session. For a social app it afterwards compares the account with the manager's number,
// which needs the signed-in account and so cannot come earlier.
core::Result<Json> login_submit(app_state::AppState& app, const std::string& company_id, const std::string& app_id,
                                const std::string& code) {
  const std::string company = companies::normalize_company_id(company_id);
  auto c = login_endpoint(app, company, app_id, /*start=*/false);
  if (!c.ok()) return core::fail(c.error().message);
  Json args = Json::object();
  args["code"] = code;
  auto reply = call(company, app_id, c.value(), args);
  if (!reply.ok()) return core::fail(reply.error().message);
  if (!reply_ok(reply.value())) return core::fail(reply_error(reply.value(), "login failed"));
  // Null when the skill reports no id; the answer then carries `user_id` as null and self_peer
  // keeps its earlier value.
  const Json user_id = reply.value().contains("user_id") ? reply.value()["user_id"] : Json(nullptr);

  auto m = sec::manager_of(app);
  auto saved = m ? m->update_webapp(company, app_id,
                                    [&](sec::webapp::WebApp& a) {
                                      a.status = "connected";
                                      a.error.clear();
                                      // The id is stored as a signed 64-bit number. An unsigned
                                      // 9223372036854775808 is one above the maximum and would
                                      // turn negative in the conversion, so it is skipped; signed
                                      // values need no such test.
                                      if (user_id.is_number_integer() &&
                                          (user_id.is_number_unsigned()
                                               ? user_id.get<uint64_t>() <=
                                                     uint64_t(std::numeric_limits<int64_t>::max())
                                               : true))
                                        a.self_peer = std::to_string(user_id.get<int64_t>());
                                      // An id already on the record is kept, so a repeated login
                                      // stays on its existing channel.
                                      if (a.channel_id.empty()) a.channel_id = sec::channel_id_for(company, app_id);
                                    })
                 : std::nullopt;
  // Past this point `saved` holds a record, which also proves that `m` is not null for the
  // load_for calls below.
  if (!saved) return core::fail("webapp '" + app_id + "' not found");

  // The channel has to be created before the lookup that follows, because the session is ensured
  // for the channel found in the store under the saved id.
  create_channel(app, company, *saved, c.value().skill);
  if (auto cm = connectors::manager::of(app.services)) {
    auto ch = cm->with_store([&](connectors::store::ChannelStore& s) { return s.get(saved->channel_id); });
    if (ch) ensure_session(app.shared(), *ch);
  }
  Json ok = Json::object();
  ok["ok"] = true;
  ok["status"] = "connected";
  ok["channel_id"] = saved->channel_id;
  ok["user_id"] = user_id;
  if (!sec::pipeline::is_social(*saved)) return ok;

  const std::string owner = saved->company_id.empty() ? company : saved->company_id;
  const auto cfg = m->load_for(owner);
  // With no manager number configured there is nothing to compare the account with, so the login
  // is complete.
  if (cfg.user_mobile.empty()) return ok;
  const std::string boss = digits_of(cfg.user_mobile);
  std::string account;
  if (auto self = call_app_endpoint(app, company, app_id, "self", Json::object()); self.ok()) {
    if (self.value().is_object())
      if (auto it = self.value().find("phone"); it != self.value().end() && it->is_string())
        account = digits_of(it->get<std::string>());
  }
  // Comparing the last nine digits bridges different prefixes: 0123456789 and 44123456789 both end
  // in 123456789 and count as one number. The test runs both ways for the case that one side is
  // shorter. If `self` failed or gave no phone, `account` is empty and the login counts as not the
  // manager's own.
  const bool own = !account.empty() && (account.ends_with(tail(boss, 9)) || boss.ends_with(tail(account, 9)));
  if (!own) {
    (void)call_app_endpoint(app, company, app_id, "get_contacts", Json::object());
    std::cerr << "[secretary] " << app_id
              << ": manager uid not bound yet \u2014 add the manager via add_contact with the manager's phone "
                 "(set_manager:true) or via set_manager_uid\n";
    return ok;
  }
  // Loaded again because the `self` call ran after the first load; the numbers compared below are
  // thus the current ones.
  const auto again = m->load_for(owner);
  const bool has_secretary = again.secretary_mobile.find_first_not_of(" \t\r\n") != std::string::npos;
  // Fails only when a secretary number is set and differs from the manager's once both are
  // normalized. If both are the same, or the secretary number is blank, using the manager's
  // account is accepted.
  if (has_secretary &&
      sec::login::normalize_mobile(again.secretary_mobile) != sec::login::normalize_mobile(again.user_mobile))
    return core::fail("logged in as the manager's own number \u2014 the secretary app must use the secretary number (" +
                      again.secretary_mobile +
                      "), otherwise the manager-pairing code can never arrive (an account never receives its own "
                      "messages). Log in again with " + again.secretary_mobile + ".");
  std::cerr << "[secretary] " << app_id << ": logged in as the manager's own number \u2014 skip self-binding\n";
  return ok;
}

}  // namespace connectors::network_skill

namespace api::secretary {

using core::json::Json;

Response secretary_network_login_start(const ApiState& st, Request& req) {
  Json raw;
  if (auto refused = read_object_body(req, raw, "SecretaryNetworkLoginStartRequest", {"phone"})) return *refused;
  std::string phone;
  core::json::RecordReader r("SecretaryNetworkLoginStartRequest");
  r.field("phone", phone, core::json::Need::Required);
  // A body without a readable `phone` is answered here, before the skill is asked to send
  // anything.
  if (auto refused = refuse_unless(r.read(raw))) return *refused;
  return answer(::connectors::network_skill::login_start(*st.app, company_of(st, req), req.param("name"), phone));
}

Response secretary_network_login_submit(const ApiState& st, Request& req) {
  std::string code;
  std::optional<std::string> language;  // not used by the network login
  if (auto refused = read_code_body(req, code, language)) return *refused;
  return answer(::connectors::network_skill::login_submit(*st.app, company_of(st, req), req.param("name"), code));
}

}  // namespace api::secretary
