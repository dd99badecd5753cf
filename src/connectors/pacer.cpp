/*
 * Keeps one pending burst per conversation and gives it a fresh generation number when its
 * fragments change; a background task fires the burst only while its own number is still current,
 * so newer tasks replace older ones. hold and retract change the burst and start such tasks, and
 * note_typing leaves the marks that make fire_loop wait longer. A fired text stays in running_ so
 * that a later hold which aborts the turn can put it before the new message. Locks nest in the
 * order pending, typing, hooks, and the hooks run with none held.
 */
#include "connectors/pacer.hpp"

#include <algorithm>

#include "core/background.hpp"
#include "stores/json_files.hpp"

namespace connectors::pacer {

std::string convo_key(std::string_view channel_id, std::string_view peer) {
  std::string k(channel_id);
  // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise share one
  // key.
  k.push_back('\0');
  k.append(peer);
  return k;
}

std::shared_ptr<ConvoPacer> ConvoPacer::with_wait(uint64_t wait_secs, std::shared_ptr<core::Clock> clock) {
  // The constructor is private, so make_shared cannot reach it; the shared_ptr made here is also
  // what shared_from_this in start_firing depends on.
  return std::shared_ptr<ConvoPacer>(new ConvoPacer(wait_secs, std::move(clock)));
}

void ConvoPacer::set_hooks(Hooks hooks) {
  std::lock_guard g(hooks_mu_);
  // Replaces the whole set instead of editing it, so a caller still holding the earlier pointer
  // keeps a complete, unchanging one.
  hooks_ = std::make_shared<const Hooks>(std::move(hooks));
}

void ConvoPacer::set_clock(std::shared_ptr<core::Clock> clock) {
  std::lock_guard g(hooks_mu_);
  clock_ = std::move(clock);
}

std::shared_ptr<core::Clock> ConvoPacer::clk() const {
  std::lock_guard g(hooks_mu_);
  return clock_;
}

std::shared_ptr<const Hooks> ConvoPacer::hooks() const {
  std::lock_guard g(hooks_mu_);
  return hooks_;
}

long ConvoPacer::whole_secs_since(core::Clock::time_point t) const {
  auto d = clk()->now() - t;
  // A clock set back counts as no time passed. Otherwise fractions are cut: 7.9 s gives 7, which
  // still passes as fresh under the typing limit of 8.
  if (d.count() < 0) return 0;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void ConvoPacer::note_typing(const std::string& channel_id, const std::string& peer, bool typing) {
  if (channel_id.empty() || peer.empty()) return;
  std::lock_guard g(typing_mu_);
  // Marks past their use go as the map is written, so it does not grow with every peer ever seen.
  std::erase_if(typing_, [&](const auto& kv) { return whole_secs_since(kv.second.at) >= kTypingFreshSecs; });
  typing_[convo_key(channel_id, peer)] = TypingMark{clk()->now(), typing};
}

bool ConvoPacer::typing_active(const std::string& key) const {
  std::lock_guard g(typing_mu_);
  auto it = typing_.find(key);
  return it != typing_.end() && it->second.typing && whole_secs_since(it->second.at) < kTypingFreshSecs;
}

std::pair<bool, size_t> ConvoPacer::abort_previous(const std::string& channel_id, const std::string& peer) {
  auto h = hooks();
  if (!h || !h->abort_previous) return {false, 0};
  return h->abort_previous(channel_id, peer);
}

void ConvoPacer::hold(InboundMessage msg) {
  const std::string key = convo_key(msg.channel_id, msg.peer);
  auto [aborted, runs] = abort_previous(msg.channel_id, msg.peer);
  std::optional<Fragment> earlier;
  // When nothing was aborted, the earlier text is left out so that it is not sent twice. The blank
  // ids of the folded fragment mean retract cannot match it.
  if (aborted || runs > 0) {
    std::lock_guard g(running_mu_);
    if (auto it = running_.find(key);
        it != running_.end() && whole_secs_since(it->second.first) < kFoldWindowSecs && !it->second.second.empty())
      earlier = Fragment{"", "", it->second.second};
  }
  const uint64_t generation = seq_.fetch_add(1);
  size_t n = 0;
  {
    std::lock_guard g(pending_mu_);
    Fragment own{msg.platform_msg_id, msg.random_id, msg.text};
    if (auto it = pending_.find(key); it != pending_.end()) {
      // Of a later message just the ids and text are kept: the burst fires with the other fields
      // of its first message, and since stays put so the maximum hold counts from that first one.
      it->second.fragments.push_back(std::move(own));
      it->second.generation = generation;
      n = it->second.fragments.size();
    } else {
      Pending p;
      p.msg = msg;
      if (earlier) p.fragments.push_back(*earlier);
      p.fragments.push_back(std::move(own));
      p.since = clk()->now();
      p.generation = generation;
      n = p.fragments.size();
      pending_.emplace(key, std::move(p));
    }
  }
  std::string note = "held for coalescing (fragment " + std::to_string(n) + " in window";
  if (earlier) note += " — joined aborted turn's input";
  if (aborted || runs > 0)
    note += " — superseded live turn (" + std::string(aborted ? "1" : "0") + " staff, " + std::to_string(runs) +
            " workflow run(s) aborted)";
  note += ")";
  if (auto h = hooks(); h && h->record) h->record(msg, "debounced", note);
  start_firing(key, generation);
}

size_t ConvoPacer::retract(const std::string& channel_id, const std::string& peer,
                           const std::vector<std::string>& ids) {
  const std::string key = convo_key(channel_id, peer);
  size_t dropped = 0;
  std::optional<uint64_t> refire;
  {
    std::lock_guard g(pending_mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return 0;
    auto& frags = it->second.fragments;
    auto listed = [&](const std::string& v) {
      return !v.empty() && std::find(ids.begin(), ids.end(), v) != ids.end();
    };
    const size_t before = frags.size();
    std::erase_if(frags, [&](const Fragment& f) { return listed(f.id) || listed(f.random_id); });
    dropped = before - frags.size();
    if (frags.empty()) {
      pending_.erase(it);
    } else if (dropped > 0) {
      // The new number retires the task already waiting, which would otherwise fire on the old
      // schedule.
      it->second.generation = seq_.fetch_add(1);
      refire = it->second.generation;
    }
  }
  // The rest of the burst fires the base hold from now rather than waiting for a next
  // message that may never come.
  if (refire) start_firing(key, *refire);
  return dropped;
}

bool ConvoPacer::has_pending(const std::string& channel_id, const std::string& peer) const {
  std::lock_guard g(pending_mu_);
  return pending_.contains(convo_key(channel_id, peer));
}

std::pair<size_t, size_t> ConvoPacer::map_sizes() const {
  size_t t, r;
  {
    std::lock_guard g(typing_mu_);
    t = typing_.size();
  }
  {
    std::lock_guard g(running_mu_);
    r = running_.size();
  }
  return {t, r};
}

void ConvoPacer::start_firing(const std::string& key, uint64_t generation) {
  // The captured pointer keeps the pacer alive until the task ends.
  core::background::spawn(
      [self = shared_from_this(), key, generation, wait = wait_secs_] { self->fire_loop(key, generation, wait); });
}

void ConvoPacer::fire_loop(const std::string& key, uint64_t generation, uint64_t wait_secs) {
  const auto clock_ = clk();
  const auto stop = core::background::stop_token();
  if (!clk()->sleep_for(std::chrono::seconds(wait_secs), stop)) return;
  InboundMessage fired;
  size_t count = 0;
  bool max_hold = false;
  while (true) {
    {
      std::lock_guard g(pending_mu_);
      auto it = pending_.find(key);
      if (it == pending_.end() || it->second.generation != generation) return;
      if (it->second.fragments.empty()) {
        pending_.erase(it);
        return;
      }
      const long age = whole_secs_since(it->second.since);
      // While the peer types, an age of 30 s means another two-second wait and a new look at the
      // generation; at 90 s the burst fires whatever the mark says.
      if (!(age < kMaxHoldSecs && typing_active(key))) {
        fired = it->second.msg;
        std::string text;
        for (size_t i = 0; i < it->second.fragments.size(); ++i) {
          if (i) text += "\n";
          text += it->second.fragments[i].text;
        }
        fired.text = std::move(text);
        fired.platform_msg_id = fired.channel_id + ":coalesced-" + stores::new_id();
        count = it->second.fragments.size();
        max_hold = age >= kMaxHoldSecs;
        // Removed under the same lock as the generation check, so a message arriving from here on
        // opens a new burst instead of joining one already copied.
        pending_.erase(it);
        break;
      }
    }
    if (!clk()->sleep_for(kTypingRecheck, stop)) return;
  }
  auto h = hooks();
  std::string note = "fired after debounce (" + std::to_string(count) + " fragment" + (count == 1 ? "" : "s") +
                     " combined" + (max_hold ? " (hit max hold — firing despite typing)" : "") + ")";
  if (h && h->record) h->record(fired, "coalesced", note);
  {
    std::lock_guard g(running_mu_);
    std::erase_if(running_, [&](const auto& kv) { return whole_secs_since(kv.second.first) >= kFoldWindowSecs; });
    // Stored before the enqueue, so a message arriving right after it can find the text. Folding
    // accumulates: if "b" aborts "a", both fire together, and a "c" that aborts them fires all
    // three.
    running_[key] = {clk()->now(), fired.text};
  }
  if (h && h->enqueue) {
    if (auto refused = h->enqueue(fired); refused && h->drop) h->drop(fired, *refused);
  }
}

}  // namespace connectors::pacer
