// The endpoints that act on a company's Zaderurud as a whole: the status read, the set-up with
// the two mobile numbers and the social applications, and the configuration change.
#include <vector>

#include "api/secretary/internal.hpp"
#include "api/secretary/secretary.hpp"
#include "app_state/app_state.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/unicode.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/login/register.hpp"
#include "secretary/manager.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/orders.hpp"
#include "secretary/watch/lifecycle.hpp"
#include "secretary/watch/pairing_ops.hpp"
#include "staff/run/run.hpp"
#include "stores/workspaces.hpp"

namespace secretary::daemon {

// Works through the applications registered for the company, first taking their browsers out of
// the pool and only then closing them. The closing happens with no pool lock held, so its wait of
// up to ten seconds does not block other users of the pool.
void shutdown_company(app_state::AppState& app, std::string_view company_id) {
  auto m = manager_of(app);
  if (!m) return;
  std::vector<browser_pool::Backend> taken;
  auto& pool = m->pool();
  for (const auto& [app_id, record] : m->load_for(company_id).webapps) {
    const std::string key = manager::SecretaryManager::browser_key_for(company_id, app_id);
    {
      // Moving the backend out and erasing its entry is one locked step, so nobody else holding
      // this lock can find a browser that is about to be closed. A null entry is erased but not
      // queued for closing.
      std::lock_guard g(pool.manager_mu);
      if (auto it = pool.manager.find(key); it != pool.manager.end()) {
        if (it->second) taken.push_back(std::move(it->second));
        pool.manager.erase(it);
      }
    }
    // The inner scope has already released manager_mu, so the two pool locks are not held together
    // here and no lock order arises between them.
    std::lock_guard g(pool.headless_mu);
    pool.headless.erase(key);
  }
  // All at once, at most 10 seconds; a browser that has not closed by then is ended.
  browser_pool::close_together(*m, taken, 10.0);
}

}  // namespace secretary::daemon

namespace api::secretary {

using core::json::Json;
namespace sec = ::secretary;
namespace net = ::connectors::network_skill;

namespace {

constexpr const char* kBothNumbers = "both mobile numbers are required";
constexpr const char* kSameNumbers = "the Zaderurud mobile number must be different from your own mobile number";

// The refusal of a pair of numbers in canonical form, or nothing.
std::optional<std::string> numbers_refused(const std::string& own, const std::string& secretary) {
  // Emptiness is tested first, so two empty numbers are reported as missing and not as equal.
  if (own.empty() || secretary.empty()) return kBothNumbers;
  if (own == secretary) return kSameNumbers;
  return std::nullopt;
}

// Used on both sides of the address comparison, so `x/` and `x//` match `x`. The address that gets
// registered keeps its slashes.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// One pair as the client sent it; trimming is left to the set-up, which also skips blank pairs.
struct SocialApp {
  std::string name;
  std::string url;
};

// Each item may be an object or a two-element array in the order name, address. The first bad item
// ends the reading with an error while earlier pairs are already in `out`; the set-up refuses the
// whole request then, before using them.
core::Status read_social_apps(const Json& v, std::vector<SocialApp>& out) {
  if (!v.is_array()) return core::json::invalid_type(v, "a sequence");
  for (const auto& item : v) {
    SocialApp a;
    if (item.is_array()) {
      if (item.size() != 2) return core::Error("invalid length " + std::to_string(item.size()) + ", expected struct SecretarySocialAppRequest");
      TV_CHECK(core::json::read_value(item[0], a.name));
      TV_CHECK(core::json::read_value(item[1], a.url));
    } else {
      core::json::RecordReader r("SecretarySocialAppRequest");
      r.field("name", a.name, core::json::Need::Required).field("url", a.url, core::json::Need::Required);
      TV_CHECK(r.read(item));
    }
    out.push_back(std::move(a));
  }
  return {};
}

}  // namespace

Response secretary_status(const ApiState& st, Request& req) {
  const std::string company = company_of(st, req);
  Json status = status_object(st, company);
  auto m = store(st);
  // Without a store or an `apps` array the status is answered unchanged.
  if (auto it = status.find("apps"); m && it != status.end() && it->is_array()) {
    for (auto& entry : *it) {
      // A malformed entry yields an empty id here instead of a failing string conversion; the
      // object test further down guards the writes.
      const std::string id = entry.is_object() && entry.contains("id") && entry["id"].is_string()
                                 ? entry["id"].get<std::string>()
                                 : std::string();
      if (!net::network_skill_for(*st.app, company, id)) continue;
      auto record = m->webapp_for(company, id);
      if (!record || !entry.is_object()) continue;
      const Json network = net::app_status_json(*st.app, company, *record);
      // Network values replace entry members of the same name and add the others.
      for (const auto& [k, v] : network.items()) entry[k] = v;
    }
  }
  return Response::json(200, status);
}

// Body, numbers, store and staff are checked in that order before the configuration is saved, so a
// refusal at one of these steps leaves the company's numbers as they were. A number missing from
// the body stays empty and is caught by the pair check.
Response secretary_setup(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_object_body(req, body, "SecretarySetupRequest")) return *refused;
  std::string user_mobile, secretary_mobile;
  std::vector<SocialApp> social;
  core::json::RecordReader r("SecretarySetupRequest");
  r.field("user_mobile", user_mobile)
      .field("secretary_mobile", secretary_mobile)
      .custom("social_apps", [&](const Json& v) { return read_social_apps(v, social); });
  if (auto refused = refuse_unless(r.read(body))) return *refused;

  const std::string company = company_of(st, req);
  // Both numbers are normalised before they are compared, and it is this form that is stored.
  const std::string own = sec::login::normalize_mobile(user_mobile);
  const std::string theirs = sec::login::normalize_mobile(secretary_mobile);
  if (auto why = numbers_refused(own, theirs)) return failure(*why);
  auto m = store(st);
  if (!m) return failure("the Zaderurud is not available in this process");
  if (auto staff = m->ensure_staff(); !staff.ok()) return failure(staff.error().message);

  auto cfg = m->load_for(company);
  const auto before = cfg.webapps;  // the applications registered before this request
  cfg.user_mobile = own;
  cfg.secretary_mobile = theirs;
  (void)m->save_for(company, cfg);

  // Runs after the save on purpose: `cfg` still holds the old application list, and writing it
  // after add_app could drop what was just added.
  for (const auto& pair : social) {
    const std::string url(core::text::trim(pair.url));
    const std::string name(core::text::trim(pair.name));
    if (url.empty() || name.empty()) continue;
    bool known = false;
    for (const auto& [id, a] : before)
      if (without_trailing_slashes(a.url) == without_trailing_slashes(url)) known = true;
    if (known) continue;
    // `protected` with login mode `user` is the combination that secretary_login sends to the
    // visible window on a desktop surface, not to the public connect.
    sec::login::AddAppRequest add;
    add.company = company;
    add.name = pair.name;
    add.url = url;
    add.auth = "protected";
    add.login_mode = "user";
    add.usage = "social";
    (void)sec::login::add_app(*st.app, add);  // a refused pair is skipped
  }
  sec::orders::refresh_brief_boss_line(st.app->data_dir() / "config" / "ai" / "staff" / "secretary", own);
  if (m->load_for(company).auto_join_groups) sec::pairing::backfill_groups_for(*st.app, company);
  sec::workspace::ensure_workspace_assignments(*st.app);
  return ok_with_status(st, company);
}

// Applies only the fields that were sent, saves once, then carries out what follows from the
// change: group backfill, staff, workspace, and starting or stopping.
Response secretary_config_patch(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_object_body(req, body, "SecretaryConfigPatch")) return *refused;
  // An empty number means "not sent", so this patch cannot clear a stored one. The optionals below
  // tell a missing field from false or an empty text.
  std::string user_mobile, secretary_mobile;
  std::optional<bool> auto_join, always_connected, enabled;
  std::optional<std::string> workspace_dir, thinking_mode;
  core::json::RecordReader r("SecretaryConfigPatch");
  r.field("user_mobile", user_mobile)
      .field("secretary_mobile", secretary_mobile)
      .field("auto_join_groups", auto_join)
      .field("always_connected", always_connected)
      .field("enabled", enabled)
      .field("workspace_dir", workspace_dir)
      .field("thinking_mode", thinking_mode);
  if (auto refused = refuse_unless(r.read(body))) return *refused;

  const std::string company = company_of(st, req);
  auto m = store(st);
  if (!m) return failure("the Zaderurud is not available in this process");
  auto cfg = m->load_for(company);
  // Taken before the patch, because starting and stopping depend on the change and not on the
  // value alone.
  const bool was_enabled = cfg.enabled;
  // A single number is paired with the stored other one: sending only secretary_mobile while no
  // own number is stored is refused as incomplete. With neither sent the check is skipped, so the
  // other settings can be changed before the numbers exist.
  if (!user_mobile.empty() || !secretary_mobile.empty()) {
    const std::string own = user_mobile.empty() ? sec::login::normalize_mobile(cfg.user_mobile)
                                                : sec::login::normalize_mobile(user_mobile);
    const std::string theirs = secretary_mobile.empty() ? sec::login::normalize_mobile(cfg.secretary_mobile)
                                                        : sec::login::normalize_mobile(secretary_mobile);
    // `cfg` is still a local copy here, so a refused pair discards the patch's other settings too.
    if (auto why = numbers_refused(own, theirs)) return failure(*why);
    cfg.user_mobile = own;
    cfg.secretary_mobile = theirs;
  }
  if (auto_join) cfg.auto_join_groups = *auto_join;
  if (always_connected) cfg.always_connected = *always_connected;
  if (enabled) cfg.enabled = *enabled;
  if (workspace_dir) cfg.workspace_dir = std::string(core::text::trim(*workspace_dir));
  if (thinking_mode) {
    const std::string mode(core::text::trim(*thinking_mode));
    // The match is exact: `Fast` or an unknown word is stored as `balanced`; it is neither refused
    // nor ignored in favour of the old mode.
    cfg.thinking_mode = (mode == "fast" || mode == "balanced" || mode == "accurate") ? mode : "balanced";
  }
  (void)m->save_for(company, cfg);

  // Only a patch that itself sends true triggers the backfill; the set-up goes by the stored flag
  // instead.
  if (auto_join && *auto_join) sec::pairing::backfill_groups_for(*st.app, company);
  (void)m->ensure_staff();
  // Placed after ensure_staff so the staff store in memory picks up what that call may have
  // written. The returned 0 carries no meaning.
  staff::run::with_store(*st.app, [](staff::StaffStore& s) {
    s.reload();
    return 0;
  });
  // Asked for after the save, since the call gets only the company and could learn of a new
  // workspace_dir only from the store.
  const auto folder = sec::workspace::secretary_workspace_dir_for(*st.app, company);
  st.app->workspaces.with([&](stores::workspaces::WorkspaceStore& ws) {
    (void)ws.builtin_secretary_workspace_for(folder, company);
  });

  // Read back from the store, so the switch follows what was saved. Off to on starts the service,
  // on to off closes this company's browsers, and an unchanged value does neither.
  const bool now_enabled = m->load_for(company).enabled;
  if (now_enabled && !was_enabled) sec::daemon::ensure_running(st.app);
  if (!now_enabled && was_enabled) sec::daemon::shutdown_company(*st.app, company);
  return ok_with_status(st, company);
}

}  // namespace api::secretary
