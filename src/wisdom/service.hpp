// The wisdom service of a process: the one in-memory wisdom store behind its mutex, the
// start time of the last retrospective, and the background tasks of correction intake and
// the retrospective, which it owns (a stop cancels their model calls and joins them). It is
// registered once in the application's services under "wisdom"; its contribution gives
// every agent run the durable-rules block.
#pragma once

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <condition_variable>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "wisdom/records.hpp"

namespace app_state {
struct AppState;
struct Service;
}  // namespace app_state

namespace wisdom {

inline constexpr std::string_view kServiceName = "wisdom";

class WisdomService {
 public:
  // Loads data_dir/config/wisdom.json.
  explicit WisdomService(std::filesystem::path data_dir, std::shared_ptr<core::Clock> clock = core::system_clock());
  ~WisdomService();
  WisdomService(const WisdomService&) = delete;
  WisdomService& operator=(const WisdomService&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs `f` on the store under its mutex.
  template <class F>
  decltype(auto) with_store(F&& f) {
    std::lock_guard g(store_mu_);
    return f(store_);
  }
  // A copy of the store.
  WisdomStore snapshot();
  // Writes the store; call only from inside with_store.
  void save_locked(const WisdomStore& store) const { WisdomStore::save(store, data_dir_); }
  // The ids of the proposals that the automatic apply is applying right now; read and
  // changed only from inside with_store. An approval refuses a claimed proposal.
  std::set<std::string>& claims_locked() { return claims_; }

  // The retrospective's cool-down: when no retrospective has started yet, or at least
  // `cooldown_secs` whole seconds have passed since the last one started, records now as
  // the start of a new one and answers true; otherwise answers false. One step, so two
  // turns ending together cannot both start one.
  bool claim_retro_start(uint64_t cooldown_secs);

  // Runs `job` on a thread owned by this service; refused (false) once stop has begun.
  bool spawn(std::function<void(std::stop_token)> job);
  // Cancels the running tasks and joins them; later spawns are refused.
  void stop();
  // Waits until no task runs (tests); false when the limit passed first.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<core::Clock> clock_;

  std::mutex store_mu_;
  WisdomStore store_;
  std::set<std::string> claims_;

  std::mutex retro_mu_;
  std::optional<core::Clock::time_point> last_retro_;

  std::mutex tasks_mu_;
  std::condition_variable idle_cv_;
  std::list<std::jthread> tasks_;
  std::list<std::thread::id> finished_;
  size_t running_ = 0;
  bool stopped_ = false;
};

// The registration of a wisdom service under "wisdom".
app_state::Service registration(std::shared_ptr<WisdomService> service);

// The wisdom service registered in the application state; null when none is.
std::shared_ptr<WisdomService> service_of(const app_state::AppState& app);

}  // namespace wisdom
