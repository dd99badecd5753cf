/*
 * Serves the review of what the wisdom service has proposed. A proposal can be marked approved,
 * rejected or dismissed; approving also applies it and records a revision, and reverting a
 * revision undoes it and records that as a revision too. Every handler fetches the service first
 * and answers 503 without one. Changes are made inside with_store and handed to save_locked before
 * the callback returns, so an answer that reports success is sent after the save.
 */
#include "api/wisdom/wisdom.hpp"

#include <algorithm>

#include "stores/json_files.hpp"
#include "wisdom/apply.hpp"
#include "wisdom/service.hpp"

namespace api::wisdom {

namespace w = ::wisdom;

namespace {

Response refusal(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return Response::json(status, body);
}

Response unavailable() { return refusal(503, "Wisdom is not available in this process."); }

Json list_json(const auto& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

// Only the status and the time change here; nothing is applied or undone. `p` points into the
// store, so the body is built while the lock is still held.
Response set_status(const ApiState& st, Request& req, const char* status) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  const std::string id = req.param("id");
  return svc->with_store([&](w::WisdomStore& store) {
    w::Proposal* p = store.find_proposal(id);
    if (!p) return refusal(404, "Proposal not found");
    p->status = status;
    p->updated_at = stores::now_iso();
    Json body = Json::object();
    body["ok"] = true;
    body["proposal"] = p->to_json();
    svc->save_locked(store);
    return Response::json(200, body);
  });
}

Response cleared() {
  Json body = Json::object();
  body["ok"] = true;
  body["cleared"] = true;
  return Response::json(200, body);
}

}  // namespace

Response wisdom_proposals(const ApiState& st, Request& req) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  // A missing or empty `status` lists everything, otherwise the match is exact. `pending` counts
  // the whole store whatever the filter: with two pending and one rejected, ?status=rejected lists
  // one proposal and reports 2.
  const std::string status = req.query_param("status").value_or("");
  return svc->with_store([&](w::WisdomStore& store) {
    Json list = Json::array();
    for (const auto& p : store.proposals)
      if (status.empty() || p.status == status) list.push_back(p.to_json());
    Json body = Json::object();
    body["proposals"] = std::move(list);
    body["pending"] = store.pending_proposals().size();
    return Response::json(200, body);
  });
}

Response wisdom_clear_proposals(const ApiState& st, Request&) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  svc->with_store([&](w::WisdomStore& store) {
    // Drops proposals of every status; the corrections and revisions stay in the store.
    store.proposals.clear();
    svc->save_locked(store);
  });
  return cleared();
}

Response wisdom_clear_corrections(const ApiState& st, Request&) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  svc->with_store([&](w::WisdomStore& store) {
    store.corrections.clear();
    svc->save_locked(store);
  });
  return cleared();
}

Response wisdom_proposal_approve(const ApiState& st, Request& req) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  const std::string id = req.param("id");
  return svc->with_store([&](w::WisdomStore& store) {
    w::Proposal* p = store.find_proposal(id);
    if (!p) return refusal(404, "Proposal not found");
    // A proposal that the automatic apply is applying counts as resolved already.
    if (p->status != "pending" || svc->claims_locked().count(id)) return refusal(409, "Proposal already resolved");
    // On failure the status stays pending and nothing is saved here, so the proposal can be
    // approved again later.
    auto applied = w::apply::apply(*st.app, *p);
    if (!applied.ok()) return refusal(400, applied.error().message);
    // Fetched again so that the writes below do not go through a pointer taken before the apply,
    // which would dangle if the list had moved meanwhile.
    p = store.find_proposal(id);
    p->status = "approved";
    p->updated_at = stores::now_iso();
    // Goes into the same save as the new status, so an approved proposal and its revision are
    // stored together.
    store.revisions.push_back(applied.value());
    svc->save_locked(store);
    Json body = Json::object();
    body["ok"] = true;
    body["summary"] = applied.value().summary;
    body["revision"] = applied.value().to_json();
    body["proposal"] = p->to_json();
    return Response::json(200, body);
  });
}

Response wisdom_proposal_reject(const ApiState& st, Request& req) { return set_status(st, req, "rejected"); }
Response wisdom_proposal_dismiss(const ApiState& st, Request& req) { return set_status(st, req, "dismissed"); }

Response wisdom_revisions(const ApiState& st, Request&) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  // Copies the list out, so sorting and writing JSON happen without the lock and the store keeps
  // its own order. The largest `at` comes first, and equal times keep their stored order.
  auto revisions = svc->with_store([](w::WisdomStore& store) { return store.revisions; });
  std::stable_sort(revisions.begin(), revisions.end(),
                   [](const w::Revision& a, const w::Revision& b) { return a.at > b.at; });
  Json body = Json::object();
  body["revisions"] = list_json(revisions);
  return Response::json(200, body);
}

Response wisdom_revision_revert(const ApiState& st, Request& req) {
  auto svc = w::service_of(*st.app);
  if (!svc) return unavailable();
  const std::string id = req.param("id");
  return svc->with_store([&](w::WisdomStore& store) {
    auto it = std::find_if(store.revisions.begin(), store.revisions.end(),
                           [&](const w::Revision& r) { return r.id == id; });
    if (it == store.revisions.end()) return refusal(404, "Revision not found");
    auto undone = w::apply::revert(*st.app, *it, store.proposals);
    if (!undone.ok()) return refusal(400, undone.error().message);
    // Set before push_back, which may reallocate the list and invalidate `it`. The undoing is
    // appended as its own entry: three revisions become four, the old one marked reverted.
    it->reverted = true;
    store.revisions.push_back(undone.value());
    svc->save_locked(store);
    Json body = Json::object();
    body["ok"] = true;
    body["revision"] = undone.value().to_json();
    return Response::json(200, body);
  });
}

}  // namespace api::wisdom
