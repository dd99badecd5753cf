// One login or verification flow per application: a flow that starts takes the app's mark in
// the Zaderurud's verify table and holds it as a VerifyGuard for as long as it runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app_state { class AppState; }
namespace secretary::manager { class SecretaryManager; }

namespace secretary::login {

// What a caller answers when a flow already runs for the app.
inline constexpr std::string_view kFlowAlreadyRunning =
    "a login/verify flow is already running for this app — wait for it to finish or press Stop.";

// The mark of a running flow; its end (destruction) removes the mark unless a newer flow
// holds it by now. Moved, never copied; it may end on any thread.
class VerifyGuard {
 public:
  VerifyGuard(std::string scope_key, std::weak_ptr<manager::SecretaryManager> table, uint64_t generation)
      : scope_key_(std::move(scope_key)), table_(std::move(table)), generation_(generation) {}
  VerifyGuard(VerifyGuard&& o) noexcept;
  VerifyGuard& operator=(VerifyGuard&& o) noexcept;
  VerifyGuard(const VerifyGuard&) = delete;
  VerifyGuard& operator=(const VerifyGuard&) = delete;
  ~VerifyGuard();

  const std::string& scope_key() const { return scope_key_; }
  uint64_t generation() const { return generation_; }

 private:
  void end();
  std::string scope_key_;
  std::weak_ptr<manager::SecretaryManager> table_;
  uint64_t generation_ = 0;
  bool live_ = true;
};

// The app's mark, or nothing when a flow already runs for it (or the process has no Zaderurud).
std::optional<VerifyGuard> begin_verify(app_state::AppState& app, std::string_view company_id, std::string_view app_id);
// Removes the app's mark whatever flow holds it (stop, restart, removal).
void force_end_verify(app_state::AppState& app, std::string_view company_id, std::string_view app_id);

}  // namespace secretary::login
