/*
 * Issues and withdraws the one-time code that pairs an account on a social web app, and adds the
 * "secretary" member to a company's rooms. Start and cancel both write through the manager's
 * update_webapp, so the code and its expiry live on the app's record, where live_pairing_code
 * finds them. A start passes its refusals first, then wakes the listener session of a network app,
 * and stores the code last. The room backfill is independent of pairing and works under the room
 * store's lock.
 */
#include "secretary/watch/pairing_ops.hpp"

#include <algorithm>

#include "connectors/manager.hpp"
#include "connectors/routing/pairing.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "core/background.hpp"
#include "core/random.hpp"
#include "groups/types.hpp"
#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"
#include "tools/group_store.hpp"

namespace secretary::pairing {

using core::json::Json;

namespace {

std::string not_found(std::string_view app_id) { return "web app '" + std::string(app_id) + "' not found"; }

// An explicit usage outranks the kind: a "messenger" with usage "work" is not social. Empty or
// other usage values fall through to the kind.
bool is_social(const webapp::WebApp& a) {
  if (a.usage == "work") return false;
  if (a.usage == "social") return true;
  return a.kind == "social" || a.kind == "messenger";
}

// A negative clock reading becomes 0. Cast directly, -1 would turn into 2^64-1, and adding the
// 3600 seconds of lifetime would wrap to an expiry of 3599.
uint64_t now_secs() {
  const int64_t n = connectors::routing::unix_now_secs();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Uniform over 100000..999999: draws above the largest multiple of the range are redrawn.
std::string draw_code() {
  constexpr uint64_t span = 900000;
  // 2^64 is not a multiple of 900000, so a plain modulo would make the low codes slightly more
  // likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  uint64_t r;
  do r = core::random_u64();
  while (r >= limit);
  // Remainder 0 gives 100000 and 899999 gives 999999, so the code has six digits and no leading
  // zero to lose.
  return std::to_string(100000 + r % span);
}

}  // namespace

core::Result<Json> start_manager_pairing(const std::shared_ptr<app_state::AppState>& app, std::string_view company_id,
                                         std::string_view app_id) {
  auto m = app ? manager_of(*app) : nullptr;
  if (!m) return core::fail(not_found(app_id));
  const std::string company = companies::normalize_company_id(company_id);
  auto record = m->webapp_for(company, app_id);
  if (!record) return core::fail(not_found(app_id));
  if (!is_social(*record)) return core::fail("manager input applies to social apps only");
  // An empty pipeline passes as well as "ready" and "wiring"; other stages are refused.
  if (!record->pipeline.empty() && record->pipeline != "ready" && record->pipeline != "wiring")
    return core::fail("skill learning must finish before setting the manager input");
  if (record->status != "connected") return core::fail("the app must be connected before pairing (log it in first)");

  std::string listener = "none";
  const std::string id(app_id);
  if (connectors::network_skill::is_network_app(*app, company, id)) {
    const std::string channel_id = record->channel_id.empty() ? channel_id_for(company, app_id) : record->channel_id;
    if (auto cm = connectors::manager::of(app->services)) {
      auto ch = cm->with_store([&](connectors::store::ChannelStore& s) { return s.get(channel_id); });
      if (ch && ch->connector == "webapp-network") {
        // The state is read before the session is ensured, so the answer tells what was found, not
        // what the start below achieves.
        listener = connectors::network_skill::session_state(channel_id);
        connectors::network_skill::ensure_session(app, *ch);
        // A dead socket session is restored from the signed-in browser in the background;
        // the pairing answers at once and the outcome of the repair is not waited for.
        if (listener == "offline" || listener.starts_with("fatal:"))
          core::background::spawn([app, company, id] {
            (void)connectors::network_skill::heal_session_from_browser(app, company, id);
          });
      }
    }
  }

  // Drawn after all refusals, so a refused start leaves an earlier code untouched, while a
  // repeated start replaces both code and expiry.
  const std::string code = draw_code();
  const uint64_t expires = now_secs() + kCodeTtlSecs;
  // Only the pairing fields change, on the record as stored now.
  (void)m->update_webapp(company, app_id, [&](webapp::WebApp& a) {
    a.pairing_code = code;
    a.pairing_expires = expires;
  });
  Json out = Json::object();
  out["ok"] = true;
  out["code"] = code;
  out["expires_at"] = expires;
  out["ttl_secs"] = kCodeTtlSecs;
  out["listener"] = listener;
  return out;
}

core::Status cancel_manager_pairing(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  auto m = manager_of(app);
  const std::string company = companies::normalize_company_id(company_id);
  if (!m) return core::fail(not_found(app_id));
  // Clearing is a plain overwrite, so cancelling with no code pending succeeds too.
  auto saved = m->update_webapp(company, app_id, [](webapp::WebApp& a) {
    a.pairing_code.clear();
    a.pairing_expires = 0;
  });
  if (!saved) return core::fail(not_found(app_id));
  return {};
}

void backfill_groups_for(app_state::AppState& app, std::string_view company_id) {
  auto m = manager_of(app);
  if (!m) return;
  const std::string company = companies::normalize_company_id(company_id);
  if (!m->load_for(company).auto_join_groups) return;
  auto rooms = app.services.get<tools::Groups>(app_state::service_name::groups);
  auto store = rooms ? std::dynamic_pointer_cast<groups::types::GroupStore>(rooms->store) : nullptr;
  if (!store) return;
  // Held from the listing to the last save, so other holders of this lock cannot change a room
  // between its being read and written back.
  std::lock_guard g(*store->lock());
  for (auto group : store->list_for(company)) {
    // Rooms that already have the member are left alone, which makes a repeated backfill add no
    // duplicates.
    if (std::find(group.members.begin(), group.members.end(), "secretary") != group.members.end()) continue;
    group.members.push_back("secretary");
    (void)store->save(group);
  }
}

}  // namespace secretary::pairing
