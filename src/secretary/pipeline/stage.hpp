// The pipeline stage of an application (its `pipeline` word with `error`), the saves of what
// a run learnt, and the turn that one application's learning and improvement runs take one
// after another. Every write here goes through the store's update_webapp: only the fields
// the run owns change, whatever the watcher, the login or the API saved meanwhile, and an
// application removed during a run is never brought back.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline::run {

// Writes `pipeline` and `error` (given: set; none: cleared, except for "failed", which keeps
// the error there) and `updated_at`. Nothing for an app that is not stored.
void set_pipeline(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                  std::string_view stage, const std::optional<std::string>& error);

// Copies the learnt content of `app` (kind, summary, actions, inputs, manager_peer,
// pairing_code, pairing_expires, updated_at) onto the stored record and refreshes the app
// channel's capabilities; the stored record after the change, or nothing when it is gone.
std::optional<webapp::WebApp> save_learnt(app_state::AppState& state, std::string_view company_id,
                                          const webapp::WebApp& app);

// The company a run works in: the record's company id normalised when not blank, else the
// company that holds the app id.
std::string company_of(app_state::AppState& state, const webapp::WebApp& app);

// One application's runs in arrival order: a ticket is taken when a run is requested, and
// the run waits until every earlier ticket of the same scope key has ended.
class RunTurns {
 public:
  class Turn {
   public:
    Turn(RunTurns* turns, std::string key, uint64_t ticket) : turns_(turns), key_(std::move(key)), ticket_(ticket) {}
    Turn(Turn&& o) noexcept : turns_(o.turns_), key_(std::move(o.key_)), ticket_(o.ticket_) { o.turns_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // Blocks until this ticket is the one being served.
    void wait();

   private:
    RunTurns* turns_;
    std::string key_;
    uint64_t ticket_;
  };
  // A ticket for the key, behind every ticket taken before it.
  Turn take(const std::string& key);

 private:
  struct Line {
    uint64_t next = 0;
    uint64_t serving = 0;
    std::map<uint64_t, bool> ended;  // tickets that ended out of order (never waited)
  };
  void finish(const std::string& key, uint64_t ticket);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Line> lines_;
};
// The process's turns.
RunTurns& run_turns();

}  // namespace secretary::pipeline::run
