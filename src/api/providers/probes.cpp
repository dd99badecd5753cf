// The background capability probes. Each probe is one task on a thread of its own, owned by
// a process-wide owner that groups the tasks by application state. The first probe of an
// application state registers a "provider-probes" service there, whose stop cancels that
// state's running probes (their requests end at once) and joins them; after that stop no
// new probe starts for it.
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "api/providers/providers.hpp"
#include "core/unicode.hpp"
#include "llm/efforts.hpp"
#include "llm/probe.hpp"

namespace api::providers {

namespace {

constexpr std::string_view kProbeService = "provider-probes";

class ProbeOwner {
 public:
  // Runs `job` on a thread of its own unless the probes of `app` were stopped.
  void start(const std::shared_ptr<app_state::AppState>& app, std::function<void(std::stop_token)> job) {
    std::list<std::jthread> done;  // joined when this function returns, outside the lock
    std::lock_guard g(mu_);
    Group& group = groups_[app.get()];
    if (group.app.lock() != app) {  // first probe of this state (or of a new one at the same address)
      group = Group{};
      group.app = app;
      const void* key = app.get();
      auto added = app->services.add(app_state::Service{
          .name = std::string(kProbeService), .stop = [this, key] { stop(key); }});
      group.stopped = !added.ok();  // refused only while the process is ending
    }
    if (group.stopped) return;
    done = take_finished(group);
    ++group.running;
    const void* key = app.get();
    group.threads.emplace_back([this, key, job = std::move(job)](std::stop_token token) mutable {
      try {
        job(token);
      } catch (...) {
        // A probe that fails records nothing; there is nobody to tell.
      }
      job = nullptr;  // drop the task's state before it counts as finished
      std::lock_guard lock(mu_);
      Group& mine = groups_[key];
      --mine.running;
      mine.finished.push_back(std::this_thread::get_id());
      cv_.notify_all();
    });
  }

  void stop(const void* key) {
    std::list<std::jthread> threads;
    {
      std::lock_guard g(mu_);
      Group& group = groups_[key];
      group.stopped = true;
      threads.swap(group.threads);
      group.finished.clear();
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();  // joins each
  }

  bool wait_idle(const void* key, std::chrono::milliseconds limit) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [&] { return groups_[key].running == 0; });
  }

 private:
  struct Group {
    std::weak_ptr<app_state::AppState> app;
    bool stopped = false;
    size_t running = 0;
    std::list<std::jthread> threads;
    std::vector<std::thread::id> finished;
  };

  // Takes out the threads that have finished their task; the caller joins them after
  // releasing the lock (each is past its task and at most about to return).
  static std::list<std::jthread> take_finished(Group& group) {
    std::list<std::jthread> done;
    for (auto id : group.finished) {
      for (auto it = group.threads.begin(); it != group.threads.end(); ++it) {
        if (it->get_id() != id) continue;
        done.splice(done.end(), group.threads, it);
        break;
      }
    }
    group.finished.clear();
    return done;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const void*, Group> groups_;
};

// Never destroyed: a task may still be finishing when static destructors run.
ProbeOwner& owner() {
  static ProbeOwner* o = new ProbeOwner;
  return *o;
}

llm::LlmConfig probe_config(const models::Provider& provider, const std::string& model_id) {
  llm::LlmConfig c;
  c.provider = provider.name;
  c.model = model_id;
  if (!provider.api_key.empty()) c.api_key = provider.api_key;
  if (!provider.base_url.empty()) c.base_url = provider.base_url;
  return c;
}

}  // namespace

void probe_model_image_support(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                               const models::Provider& provider) {
  if (core::text::is_blank(model_id)) return;
  auto app = st.app;
  owner().start(app, [app, provider_id, model_id, config = probe_config(provider, model_id)](std::stop_token token) {
    auto verdict = llm::probe::probe_image_support(config, net::Cancel{.token = token});
    if (!verdict || token.stop_requested()) return;
    app->providers.with([&](stores::providers::ProviderStore& s) {
      (void)s.set_model_image_support(provider_id, model_id, *verdict);
    });
  });
}

void probe_model_reasoning_effort(const ApiState& st, const std::string& provider_id, const std::string& model_id,
                                  const models::Provider& provider) {
  if (core::text::is_blank(model_id)) return;
  bool known = st.app->providers.with([&](stores::providers::ProviderStore& s) {
    auto p = s.get_provider(provider_id);
    if (!p) return false;
    for (const auto& m : p->models)
      if (m.id == model_id) return m.supported_efforts.has_value();
    return false;
  });
  if (known) return;
  auto app = st.app;
  owner().start(app, [app, provider_id, model_id, config = probe_config(provider, model_id)](std::stop_token token) {
    auto found = llm::probe_supported_efforts(config, net::Cancel{.token = token});
    if (token.stop_requested()) return;  // cancelled: no verdict, and no fallback either
    using Store = stores::providers::ProviderStore;
    if (found) {
      app->providers.with([&](Store& s) { (void)s.set_model_effort_format(provider_id, model_id, found->first); });
      app->providers.with(
          [&](Store& s) { (void)s.set_model_supported_efforts(provider_id, model_id, found->second); });
      return;
    }
    // No verdict: the model's stored default level becomes its only known level.
    std::optional<std::string> level = app->providers.with([&](Store& s) -> std::optional<std::string> {
      auto p = s.get_provider(provider_id);
      if (!p) return std::nullopt;
      for (const auto& m : p->models)
        if (m.id == model_id) {
          if (m.reasoning_effort && !core::text::is_blank(*m.reasoning_effort)) return m.reasoning_effort;
          return std::nullopt;
        }
      return std::nullopt;
    });
    if (!level) return;
    app->providers.with([&](Store& s) { (void)s.set_model_supported_efforts(provider_id, model_id, {*level}); });
  });
}

bool wait_probes_idle(const app_state::AppState& app, std::chrono::milliseconds limit) {
  return owner().wait_idle(&app, limit);
}

void stop_probes(const app_state::AppState& app) { owner().stop(&app); }

}  // namespace api::providers
