/*
 * Implements the life of a flow's mark: begin_verify takes it from the manager under the app's
 * scope key, and the guard hands the same key and generation back when it ends. Moving a guard
 * passes that duty on.
 */
#include "secretary/ops/verify.hpp"

#include "secretary/keys.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::login {

VerifyGuard::VerifyGuard(VerifyGuard&& o) noexcept
    : scope_key_(std::move(o.scope_key_)), table_(std::move(o.table_)), generation_(o.generation_), live_(o.live_) {
  // Otherwise the destructor of the emptied guard would also try to end the mark.
  o.live_ = false;
}

VerifyGuard& VerifyGuard::operator=(VerifyGuard&& o) noexcept {
  if (this != &o) {
    // Releases the mark held so far before its key is overwritten.
    end();
    scope_key_ = std::move(o.scope_key_);
    table_ = std::move(o.table_);
    generation_ = o.generation_;
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

VerifyGuard::~VerifyGuard() { end(); }

void VerifyGuard::end() {
  if (!live_) return;
  live_ = false;
  // If the manager is already gone, there is no mark to remove.
  if (auto table = table_.lock()) table->verify_end(scope_key_, generation_);
}

std::optional<VerifyGuard> begin_verify(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  auto m = manager_of(app);
  if (!m) return std::nullopt;
  std::string key = app_scope_key(company_id, app_id);
  auto gen = m->verify_begin(key);
  if (!gen) return std::nullopt;
  return VerifyGuard(std::move(key), m, *gen);
}

void force_end_verify(app_state::AppState& app, std::string_view company_id, std::string_view app_id) {
  if (auto m = manager_of(app)) m->verify_force_end(app_scope_key(company_id, app_id));
}

}  // namespace secretary::login
