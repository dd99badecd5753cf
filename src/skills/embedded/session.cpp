/*
 * Keeps a channel's "connect" endpoint running in a background task. Each round of run_session
 * creates a fresh RunControl and event sink, publishes them in the shared SessionTask, blocks in
 * the call and then either ends on a fatal answer or pauses and retries. Other threads reach the
 * task through SessionTask, whose mutex guards the state text and the current run. To stop a
 * session the stop must be requested before end_run is called, or the loop could start another
 * run.
 */
#include "skills/embedded/session.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include "core/background.hpp"
#include "skills/embedded/call.hpp"
#include "skills/embedded/ws.hpp"

namespace skills::embedded {

using core::json::Json;

struct SessionTask {
  std::stop_source stop;
  std::atomic<bool> finished{false};
  std::mutex mu;  // guards state and the current run's control and sink flag
  std::string state = "connecting";
  // Both pointers are empty before the first run and during a pause, when end_run has nothing to
  // do.
  std::shared_ptr<RunControl> run;
  std::shared_ptr<SinkGate> sink;

  void set_state(std::string s) {
    std::lock_guard g(mu);
    state = std::move(s);
  }
  // Ends the run under way: its events are dropped from now on, its sockets close and its
  // script is interrupted.
  void end_run() {
    std::shared_ptr<RunControl> r;
    std::shared_ptr<SinkGate> s;
    {
      // Only copies are taken under the lock, so it is not held while the sockets close. The gate
      // is closed first, so that nothing the script emits while it is being ended gets through.
      std::lock_guard g(mu);
      s = sink;
      r = run;
    }
    if (s) s->close();
    if (!r) return;
    std::vector<uint32_t> handles;
    {
      std::lock_guard g(r->mu);
      handles = r->handles;
    }
    ws_close_marked(handles);
    r->stop.request_stop();
  }
};

namespace {

void run_session(std::shared_ptr<SessionTask> task, std::shared_ptr<connectors::manager::ConnectorManager> channels,
                 types::Skill skill, std::string channel_id, Json args) {
  // Sets the flag on every way out, exceptions included; from then on the session reads "offline"
  // and spawn_ws_session may replace it.
  struct Finish {
    SessionTask& t;
    ~Finish() { t.finished = true; }
  } finish{*task};
  std::stop_token stop = task->stop.get_token();
  // The end of the program ends the session like a stop does.
  std::stop_callback on_exit(core::background::stop_token(), [&] {
    task->stop.request_stop();
    task->end_run();
  });
  int pause = kSessionFirstPause;
  while (!stop.stop_requested()) {
    // New for each run, because a stop source cannot be reset once stopped and the handle list has
    // to start empty.
    auto control = std::make_shared<RunControl>();
    EndpointCtx ctx;
    ctx.channel_id = channel_id;
    ctx.emit = EmitSink{channel_id, channels};
    ctx.control = control;
    {
      std::lock_guard g(task->mu);
      task->run = control;
      task->sink = ctx.emit->gate;
    }
    // Needed although the loop has just tested it: a stop arriving before the run was published
    // let end_run find nothing to end. One arriving after this test finds the run.
    if (stop.stop_requested()) break;
    CallLimits limits;
    limits.stop = control->stop.get_token();
    auto r = call_endpoint_blocking(skill, "connect", args, Json::object(), ctx, limits);
    {
      std::lock_guard g(task->mu);
      task->run.reset();
      task->sink.reset();
    }
    if (stop.stop_requested()) break;
    std::string reason = "closed";
    std::optional<std::string> fatal;
    if (!r.ok()) {
      reason = r.error().message;
    } else if (r.value().is_object()) {
      const Json& v = r.value();
      // A fatal text takes precedence over an error text; an answer with neither counts as
      // "closed".
      if (auto f = v.find("fatal"); f != v.end() && f->is_string()) fatal = f->get<std::string>();
      if (auto e = v.find("error"); e != v.end() && e->is_string()) reason = e->get<std::string>();
    }
    if (fatal) {
      task->set_state("fatal:" + *fatal);
      std::fprintf(stderr, "[network-skill] '%s' session ended fatally: %s\n", channel_id.c_str(), fatal->c_str());
      return;
    }
    task->set_state("reconnecting (" + reason + ")");
    std::fprintf(stderr, "[network-skill] '%s' session dropped: %s; retry in %ds\n", channel_id.c_str(),
                 reason.c_str(), pause);
    if (!ws_clock()->sleep_for(std::chrono::seconds(pause), stop)) return;
    // Successive pauses are 5, 10, 20, 40 and 80 s, then 120 because 160 is cut off. A new session
    // begins at 5 again.
    pause = std::min(pause * 2, kSessionLongestPause);
    task->set_state("connecting");
  }
}

}  // namespace

void spawn_ws_session(WsSessionMap& map, std::shared_ptr<connectors::manager::ConnectorManager> channels,
                      types::Skill skill, std::string channel_id, Json args) {
  auto it = map.find(channel_id);
  if (it != map.end() && it->second.task && !it->second.task->finished) return;
  auto task = std::make_shared<SessionTask>();
  // The map and the background task both own the SessionTask, so removing the entry does not free
  // it under the running loop.
  map[channel_id] = WsSession{task};
  core::background::spawn([task, channels = std::move(channels), skill = std::move(skill), channel_id,
                           args = std::move(args)]() mutable {
    run_session(task, std::move(channels), std::move(skill), std::move(channel_id), std::move(args));
  });
}

std::string ws_session_state(const WsSessionMap& map, const std::string& channel_id) {
  auto it = map.find(channel_id);
  if (it == map.end() || !it->second.task || it->second.task->finished) return "offline";
  std::lock_guard g(it->second.task->mu);
  return it->second.task->state;
}

void stop_ws_session(WsSessionMap& map, const std::string& channel_id) {
  auto it = map.find(channel_id);
  if (it == map.end()) return;
  auto task = std::move(it->second.task);
  map.erase(it);
  if (!task) return;
  // Does not wait for the task to end.
  task->stop.request_stop();
  task->end_run();
}

}  // namespace skills::embedded
