/*
 * Writes a run's stage and findings onto the stored application record, and lines up runs that
 * share a key. Both savers edit the record the store hands to their lambda, so a stale copy never
 * replaces it whole. For the queue, take() numbers a run, wait() blocks until that number is
 * served, and the Turn's destructor ends it.
 */
#include "secretary/pipeline/stage.hpp"

#include "core/unicode.hpp"
#include "secretary/ops/state.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline::run {

void set_pipeline(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                  std::string_view stage, const std::optional<std::string>& error) {
  auto m = manager_of(state);
  if (!m) return;
  (void)m->update_webapp(companies::normalize_company_id(company_id), app_id, [&](webapp::WebApp& a) {
    a.pipeline = std::string(stage);
    if (error)
      a.error = *error;
    else if (stage != "failed")
      a.error.clear();
    a.updated_at = stores::now_iso();
  });
}

std::optional<webapp::WebApp> save_learnt(app_state::AppState& state, std::string_view company_id,
                                          const webapp::WebApp& app) {
  auto m = manager_of(state);
  if (!m) return std::nullopt;
  auto saved = m->update_webapp(companies::normalize_company_id(company_id), app.id, [&](webapp::WebApp& a) {
    a.kind = app.kind;
    a.summary = app.summary;
    a.actions = app.actions;
    a.inputs = app.inputs;
    a.manager_peer = app.manager_peer;
    a.pairing_code = app.pairing_code;
    a.pairing_expires = app.pairing_expires;
    a.updated_at = app.updated_at.empty() ? stores::now_iso() : app.updated_at;
  });
  if (saved) channels_api::refresh_channel_capabilities(state, *saved);
  return saved;
}

std::string company_of(app_state::AppState& state, const webapp::WebApp& app) {
  if (!core::text::trim(app.company_id).empty()) return companies::normalize_company_id(app.company_id);
  auto m = manager_of(state);
  auto found = m ? m->company_for_app(app.id) : std::nullopt;
  // Reached when there is no manager or no company holds the app.
  return found ? *found : std::string("default");
}

RunTurns::Turn RunTurns::take(const std::string& key) {
  std::lock_guard g(mu_);
  return Turn(this, key, lines_[key].next++);
}

void RunTurns::Turn::wait() {
  if (!turns_) return;
  std::unique_lock g(turns_->mu_);
  // The line still exists here: it is erased only once all its tickets have ended, and this one
  // has not.
  turns_->cv_.wait(g, [&] { return turns_->lines_[key_].serving == ticket_; });
}

// A Turn dropped without wait() ends its ticket too; otherwise those behind it would block
// forever.
RunTurns::Turn::~Turn() {
  if (turns_) turns_->finish(key_, ticket_);
}

void RunTurns::finish(const std::string& key, uint64_t ticket) {
  {
    std::lock_guard g(mu_);
    Line& line = lines_[key];
    // With tickets 0, 1 and 2, ending 1 first leaves `serving` at 0; when 0 ends, the loop passes
    // both and serves 2.
    line.ended[ticket] = true;
    // The line moves past every ended ticket at its head; an empty line is forgotten.
    while (line.ended.count(line.serving)) line.ended.erase(line.serving++);
    if (line.serving == line.next) lines_.erase(key);
  }
  // All keys share one condition variable, so waking a single waiter could pick one of another
  // key.
  cv_.notify_all();
}

RunTurns& run_turns() {
  static RunTurns turns;
  return turns;
}

}  // namespace secretary::pipeline::run
