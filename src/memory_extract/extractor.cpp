/*
 * Turns the unread tail of a chat session into stored memories, working through background tasks.
 * The run-end and idle triggers both lead to spawn_extraction, which lets one run per session go
 * at a time; the run builds a text window past the session's watermark, asks the model for
 * memories, sorts them against what is stored, and writes them. The watermark moves only when a
 * run gets a usable answer, so a failed run leaves its messages for the next trigger. The same run
 * may then rebuild the company's profile from its memories. Watermarks, running flags and idle
 * deadlines are shared between threads, each under its own mutex.
 */
#include "memory_extract/extractor.hpp"

#include "wisdom/scribe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include "agent/runner/types.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"
#include "memory/scopes.hpp"
#include "memory/service.hpp"
#include "memory_report/report.hpp"
#include "persona/persona.hpp"
#include "stores/companies.hpp"

namespace memory_extract {

namespace fs = std::filesystem;
using stores::settings::MemorySettings;

Extractor::Extractor(app_state::AppState& app, std::shared_ptr<core::Clock> clock)
    : app_(app), clock_(std::move(clock)) {}

// The tasks hold a plain pointer to this object, so they have to end before its members go away.
Extractor::~Extractor() { stop(); }

void Extractor::stop() { tasks_.stop_all(); }

// Copies the memory settings out of the store, so each call sees the latest values while a caller
// that keeps the copy, as run_extraction does, works with one consistent set.
MemorySettings Extractor::current_settings() const {
  return app_.settings.with([](const stores::settings::SettingsStore& s) { return s.settings().memory; });
}

// Both triggers leave out sessions of kind "memory". An id with no session gives false.
bool Extractor::is_memory_manager_session(const std::string& sid) const {
  auto s = app_.sessions.with([&](const stores::sessions::SessionStore& st) { return st.get_session(sid); });
  return s && s->kind == "memory";
}

namespace {

// Used for the trigger count, which takes blank messages too; the window is built from the
// narrower set that eligible() accepts.
bool counted_role(const models::Message& m) { return m.role == "user" || m.role == "assistant"; }

bool eligible(const models::Message& m) { return counted_role(m) && !core::text::is_blank(m.content); }

}  // namespace

// A watermark above the count gives 0; the plain unsigned difference would wrap to a huge number
// and start a run at once.
uint64_t Extractor::new_message_count(const std::string& sid) const {
  uint64_t n = app_.sessions.with([&](const stores::sessions::SessionStore& st) {
    uint64_t c = 0;
    for (const auto& m : st.get_messages(sid)) c += counted_role(m) ? 1 : 0;
    return c;
  });
  uint64_t w = watermark(sid).extracted;
  return n > w ? n - w : 0;
}

// The mark only moves forward: with 12 stored, a call with 10 leaves it at 12. A key seen for the
// first time starts from 0.
void Extractor::advance_watermark(const std::string& key, uint64_t count) {
  std::lock_guard g(marks_mu_);
  auto& m = marks_[key];
  m.extracted = std::max(m.extracted, count);
}

// Looks the key up with find, so asking about an unknown session adds no entry to the map and
// returns a default mark: 0 extracted, no profile count.
SessionWatermark Extractor::watermark(const std::string& key) const {
  std::lock_guard g(marks_mu_);
  auto it = marks_.find(key);
  return it == marks_.end() ? SessionWatermark{} : it->second;
}

// Profile counts share the map with the session marks, under a key derived from the company.
// Unlike the extraction mark this value is overwritten, so it can also go down after memories have
// been deleted.
void Extractor::stamp_persona_count_for(std::string_view company_id, uint64_t count) {
  std::lock_guard g(marks_mu_);
  marks_[persona::persona_watermark_key(company_id)].persona_count = count;
}

// ---- triggers

void Extractor::maybe_extract_run_end(const std::string& sid, const std::optional<std::string>& folder) {
  if (is_memory_manager_session(sid)) return;
  auto s = current_settings();
  // The threshold below is at least 1, so a setting of 0 acts as 1. With a setting of 6 and a
  // watermark of 10, the sixteenth counted message starts a run.
  if (!s.auto_extract_enabled) return;
  if (new_message_count(sid) >= std::max<uint64_t>(s.extract_every_n_turns, 1)) spawn_extraction(sid, folder);
}

void Extractor::maybe_extract_idle(const std::string& sid, const std::optional<std::string>& folder) {
  if (is_memory_manager_session(sid)) return;
  // A setting of 0 still waits one second.
  auto delay = std::chrono::seconds(std::max<uint64_t>(current_settings().extract_idle_secs, 1));
  {
    std::lock_guard g(idle_mu_);
    // Each message writes a new deadline, but only the one that creates the map entry goes on to
    // start a task. The entry therefore also marks that a task is waiting for this session.
    auto [it, fresh] = idle_due_.insert_or_assign(sid, clock_->now() + delay);
    (void)it;
    if (!fresh) return;  // the session's waiting check takes the later deadline
  }
  Extractor* self = this;
  bool started = tasks_.spawn([self, sid, folder](std::stop_token st) {
    {
      // Waits until the session's latest deadline passes with no newer message moving it.
      std::unique_lock lock(self->idle_mu_);
      for (;;) {
        auto due = self->idle_due_[sid];
        // The predicate is always false, so the wait ends by time or stop and the deadline is read
        // again afterwards. With a delay of 60 s and messages at 0 s and 40 s, the task wakes at
        // 60 s, finds the deadline at 100 s, and waits once more.
        self->clock_->wait_until(self->idle_cv_, lock, st, due, [] { return false; });
        if (st.stop_requested()) {
          self->idle_due_.erase(sid);
          return;
        }
        if (self->idle_due_[sid] <= self->clock_->now()) break;
      }
      // Erased under the same lock as the deadline check: a message either moved the deadline
      // before the check, or finds no entry afterwards and starts a task of its own.
      self->idle_due_.erase(sid);
    }
    // The settings are read after the wait, so a switch made meanwhile counts. The lock is already
    // released here, which keeps the message count and the spawn from holding up other sessions'
    // deadlines.
    if (!self->current_settings().auto_extract_enabled) return;
    if (self->new_message_count(sid) == 0) return;
    self->spawn_extraction(sid, folder);
  });
  // No task will clear the entry in this case; left in place, it would make later messages believe
  // a check is already waiting.
  if (!started) {
    std::lock_guard g(idle_mu_);
    idle_due_.erase(sid);
  }
}

bool Extractor::spawn_extraction(const std::string& sid, const std::optional<std::string>& folder) {
  {
    // Testing and setting the flag under one lock keeps two triggers arriving together from both
    // starting a run on the same messages.
    std::lock_guard g(running_mu_);
    if (running_[sid]) return false;
    running_[sid] = true;
  }
  bool started = tasks_.spawn([this, sid, folder](std::stop_token) {
    auto r = run_extraction(sid, folder);
    if (!r.ok())
      std::fprintf(stderr, "[memory] extraction skipped for %s: %s\n", sid.c_str(), r.error().message.c_str());
    // The flag is cleared after success and failure alike, or the session could not be extracted
    // again.
    std::lock_guard g(running_mu_);
    running_.erase(sid);
  });
  // The task that would clear the flag never ran, so it is cleared here.
  if (!started) {
    std::lock_guard g(running_mu_);
    running_.erase(sid);
  }
  return started;
}

// ---- the model

core::Result<std::string> Extractor::call_model(const llm::LlmConfig& config,
                                                std::vector<llm::ChatRequestMessage> messages,
                                                std::chrono::seconds deadline, const char* timeout_text) {
  // Held by shared pointer because the model call can outlast the deadline: the caller then
  // returns, and the task still needs a live mutex and result to write to. The config and messages
  // are captured by value for the same reason.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<core::Result<std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  bool started = tasks_.spawn([shared, config, messages = std::move(messages)](std::stop_token) {
    auto r = llm::generate::generate(config, messages, {});
    core::Result<std::string> out = r.ok() ? core::Result<std::string>(r.value().text)
                                           : core::Result<std::string>(core::fail(r.error().to_string()));
    std::lock_guard g(shared->mu);
    shared->result = std::move(out);
    shared->cv.notify_all();
  });
  if (!started) return core::fail("the process is stopping");
  std::unique_lock lock(shared->mu);
  // The empty stop token means a stop request does not cut this wait short; it ends with a result
  // or at the deadline. Testing the result in the predicate also covers a reply that came before
  // the wait began.
  bool done = clock_->wait_for(shared->cv, lock, {}, deadline, [&] { return shared->result.has_value(); });
  if (!done) return core::fail(timeout_text);
  return std::move(*shared->result);
}

// run_extraction passes the reply to parse_memories, so the JSON shape asked for here and that
// parser have to change together.
std::string extraction_prompt() {
  return "You are the memory extractor. Read a recent slice of an assistant/user conversation and extract ATOMIC "
         "durable memories the assistant should remember in future runs. A memory is durable if the user would "
         "reasonably expect it to persist: facts about the user, their project, their preferences; decisions and the "
         "rationale; recurring tasks; references to resources or commands. SKIP: transient task details, one-off "
         "instructions, secrets, credentials, tool output, anything the user is actively working on right now. Never "
         "reproduce passwords, API keys or personal identifiers.\n"
         "WRITE EVERY MEMORY IN THE SAME LANGUAGE AS THE CONVERSATION — if the user writes Persian, write the memory "
         "body in Persian (so the user can read and audit what was saved); if English, English; if mixed, follow the "
         "user's dominant language.\n"
         "NEVER translate or transliterate PROPER NOUNS — company, product, project, people and place names; "
         "app/channel/account names; usernames; file paths; URLs; commands; code identifiers — copy them "
         "CHARACTER-FOR-CHARACTER exactly as they appear in the conversation. If the user writes «دیجی‌کالا», the "
         "memory MUST contain «دیجی‌کالا» — writing 'Digikala' or 'دیجیکالا' corrupts the fact beyond repair. Only "
         "ordinary words follow the conversation-language rule; named entities never do.\n"
         "Return JSON only: {\"memories\": [{\"kind\": \"fact\"|\"preference\"|\"decision\"|\"task\"|\"reference\", "
         "\"body\": \"one concise, standalone memory sentence\"}]}. Prefer fewer, higher-quality memories over more "
         "noisy ones.";
}

namespace {

// Joins with commas and no spaces: "a" and "b" give "a,b", and an empty list gives an empty
// string.
std::string join_tags(const std::vector<std::string>& tags) {
  std::string s;
  for (size_t i = 0; i < tags.size(); ++i) s += (i ? "," : "") + tags[i];
  return s;
}

// Follows the numbered items in the prompt. The reply carries only an action per item, so the text
// of a merged memory is put together in run_extraction, not by the model.
const char* kMergeInstruction =
    "\n\nFor EVERY item decide what to do with the new memory:\n"
    "- \"store\": nothing overlaps enough — keep both, the new one is worth keeping separately.\n"
    "- \"merge\": the new memory says the same thing as one existing memory (or corrects/extends it). Fold the "
    "combined truth into that existing memory and DELETE the new one. Keep the merged memory in the same language as "
    "the existing memory (or the new one if the existing is mostly in a different language).\n"
    "- \"skip\": the new memory is noise, transient, or already fully covered — discard it.\n"
    "In every merged memory, keep proper nouns (companies, products, people, apps, paths, URLs) CHARACTER-FOR-CHARACTER "
    "as they appear in the memories — never translate or transliterate them. Respond with ONLY one JSON object: "
    "{\"decisions\": [{\"i\": <item number>, \"action\": \"store\"|\"merge\"|\"skip\"}]}. Include every item.";

// The reply is not parsed: rebuild_persona trims it, cuts it to length and writes it as the
// profile, which is why a preamble or JSON is ruled out here.
const char* kPersonaPrompt =
    "You write a concise user profile for an AI assistant. From the user's durable memories, synthesize a "
    "four-chapter profile:\n"
    "(1) Who the user is — role, identity, stable facts.\n"
    "(2) Preferences — tools, style, format, language, how they like work done.\n"
    "(3) Values & how to work with them — interaction protocol, tone, what to avoid.\n"
    "(4) Current context — recurring tasks, active projects, open threads.\n"
    "Write only the profile body as Markdown (no preamble, no JSON). Be specific but stay grounded in the memories — "
    "never invent identity details not supported by them.";

// The role prefix is part of the text that the window limit and the minimum size are measured on:
// "user: ok" counts as 8 characters.
std::string render(const models::Message& m) { return m.role + ": " + m.content; }

// The window over eligible messages [from, end): all of them joined with line feeds, or,
// past the limit, the newest whole messages that fit (at least the newest, cut to the limit).
std::string build_window(const std::vector<const models::Message*>& msgs, size_t from) {
  std::vector<std::string> lines;
  size_t chars = 0;
  // Walks from the newest message back and stops at the first that does not fit, so the window is
  // an unbroken run of messages with no gaps.
  for (size_t i = msgs.size(); i > from; --i) {
    std::string line = render(*msgs[i - 1]);
    // The extra 1 is the line feed that will join this line to the newer one. After a newest line
    // of 25,000 characters, one of 14,999 brings the total to exactly 40,000 and fits; one of
    // 15,000 does not.
    size_t add = core::text::char_count(line) + (lines.empty() ? 0 : 1);
    if (chars + add > kWindowLimit) {
      if (lines.empty()) lines.push_back(std::string(core::text::take_chars(line, kWindowLimit)));
      break;
    }
    chars += add;
    lines.push_back(std::move(line));
  }
  std::string out;
  // The lines were gathered newest first, so they are read backwards to restore the order of the
  // conversation.
  for (size_t i = lines.size(); i > 0; --i) {
    if (!out.empty()) out += "\n";
    out += lines[i - 1];
  }
  return out;
}

}  // namespace

// Puts all overlapping memories into one prompt to spend a single model call. The caller indexes
// the result by item, so each fallback returns n absent decisions, which it treats as "store".
std::vector<std::optional<Decision>> Extractor::merge_decisions_batch(const std::vector<MergeItem>& items) {
  const size_t n = items.size();
  auto config = ::wisdom::scribe::resolve_review_llm_config(app_);
  if (!config || n == 0) return std::vector<std::optional<Decision>>(n);
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    std::string cands;
    for (size_t j = 0; j < items[i].candidates.size(); ++j) {
      const auto& e = items[i].candidates[j].first;
      if (j) cands += "\n---\n";
      cands += "[" + std::to_string(j) + "] kind=" + e.kind + " tags=[" + join_tags(e.tags) + "]\n" + e.body;
    }
    if (i) text += "\n\n";
    // Items are numbered from 0, and the model repeats that number as "i" to tie a decision to its
    // item.
    text += "Item " + std::to_string(i) + ":\nExisting similar memories:\n" + cands + "\n\nNew memory (kind " +
            items[i].kind + "): " + items[i].body + "\n";
  }
  std::string prompt = "You manage a memory store. " + std::to_string(n) +
                       " new memories were just extracted from a conversation.\n\n" + text + kMergeInstruction;
  auto reply = call_model(*config, {llm::ChatRequestMessage::simple("user", prompt)}, kMergeDeadline, "merge timeout");
  if (!reply.ok()) return std::vector<std::optional<Decision>>(n);
  return parse_merge_batch(reply.value(), n);
}

core::Status Extractor::run_extraction(const std::string& sid, const std::optional<std::string>& folder) {
  const MemorySettings s = current_settings();

  // Steps 2-4: the eligible messages and the window past the watermark.
  uint64_t n_eligible = 0;
  std::optional<std::string> window;
  app_.sessions.with([&](const stores::sessions::SessionStore& st) {
    auto messages = st.get_messages(sid);
    std::vector<const models::Message*> elig;
    for (const auto& m : messages)
      if (eligible(m)) elig.push_back(&m);
    // The count is taken from the same snapshot as the window. Messages that arrive during the
    // model calls stay above it and are left for a later run.
    n_eligible = elig.size();
    uint64_t w = watermark(sid).extracted;
    if (w >= n_eligible) return;
    // Has to be built inside this callback, since elig points into the local message list.
    window = build_window(elig, static_cast<size_t>(w));
  });
  if (!window) return core::fail("no new turns");
  size_t chars = core::text::char_count(*window);
  // Failing here leaves the watermark alone, so short messages add up until a later window is long
  // enough.
  if (chars < std::max<uint64_t>(s.extract_min_turn_chars, 1))
    return core::fail("window too small (" + std::to_string(chars) + " chars)");

  // Step 6: the model.
  auto config = ::wisdom::scribe::resolve_review_llm_config(app_);
  if (!config) return core::fail("no configured provider");
  std::vector<llm::ChatRequestMessage> msgs{
      llm::ChatRequestMessage::simple("system", extraction_prompt()),
      llm::ChatRequestMessage::simple("user", "Conversation window:\n" + *window +
                                                  "\n\nReturn the durable memories in the JSON schema above.")};
  auto reply = call_model(*config, std::move(msgs), kExtractDeadline, "extract timeout");
  if (!reply.ok()) return std::move(reply).error();

  // Step 7-8.
  auto parsed = parse_memories(reply.value());
  if (!parsed.ok()) return std::move(parsed).error();
  auto memories = std::move(parsed).value();
  size_t keep = static_cast<size_t>(std::max<uint64_t>(s.extract_max_memories, 1));
  // Keeps the first memories in the order the parser returned them, and at least one even when the
  // setting is 0.
  if (memories.size() > keep) memories.resize(keep);
  // Finding nothing worth keeping is a valid outcome. The mark moves on, or the same window would
  // go to the model again at the next trigger.
  if (memories.empty()) {
    advance_watermark(sid, n_eligible);
    return {};
  }

  // Step 9: the session's memory.
  auto session = app_.sessions.with([&](const stores::sessions::SessionStore& st) { return st.get_session(sid); });
  // The channel takes precedence over the folder, and an empty folder string is treated as no
  // folder.
  const fs::path dir = app_.data_dir();
  memory::MemoryService svc =
      session && !session->channel.empty()
          ? memory::MemoryService::for_channel(dir, session->channel)
          : memory::MemoryService::for_workspace(
                dir, folder && !folder->empty() ? std::optional<fs::path>(*folder) : std::nullopt);

  // Step 10: classify.
  std::vector<ExtractedMemory> duplicates, fresh;
  std::vector<MergeItem> merge_items;
  // Nothing is written during this loop, so each memory is compared only with what was stored
  // before the batch. Likeness between two new memories is left to the dedupe flag when they are
  // stored.
  for (auto& m : memories) {
    std::string body(core::text::trim(m.body));
    // Drops bodies of fewer than two characters after trimming; they appear nowhere in the report.
    if (core::text::char_count(body) < 2) continue;
    if (svc.near_duplicate(body)) {
      duplicates.push_back({m.kind, body});
      continue;
    }
    // Asks for up to three stored memories scoring at least 0.35. With merging off, or no such
    // match, the memory is stored without a second model call.
    if (s.merge_enabled) {
      auto cands = svc.merge_candidates(body, 3, 0.35f);
      if (!cands.empty()) {
        merge_items.push_back({m.kind, body, std::move(cands)});
        continue;
      }
    }
    fresh.push_back({m.kind, body});
  }

  // Step 11.
  std::vector<std::optional<Decision>> decisions(merge_items.size());
  if (!merge_items.empty()) decisions = merge_decisions_batch(merge_items);

  // Steps 12-13.
  auto report = memory_report::MemoryChangeReport::make("extract", sid);
  const std::vector<std::string> auto_tag{"auto"};
  // Writes one memory and files it in the report as reinforced or added, depending on what add_ext
  // did. A failed write is left out of the report and does not stop the batch. For a new entry,
  // preview_of_entry chooses between the stored entry's preview and the text as extracted.
  auto store = [&](const std::string& kind, const std::string& body, bool preview_of_entry) {
    auto r = svc.add_ext(kind, auto_tag, body, s.initial_salience, true);
    if (!r.ok()) return;
    const auto& [entry, reinforced] = r.value();
    if (reinforced) ++report.reinforced;
    else if (preview_of_entry) report.added.push_back(memory_report::MemoryChangeItem::of(entry.kind, entry.preview()));
    else report.added.push_back(memory_report::MemoryChangeItem::of(kind, body));
  };
  // Known duplicates go through the same path, where dedupe normally reinforces the stored entry.
  // If that entry has gone since classification, a new one is added instead.
  for (const auto& d : duplicates) store(d.kind, d.body, false);
  for (const auto& f : fresh) store(f.kind, f.body, true);
  for (size_t i = 0; i < merge_items.size(); ++i) {
    const auto& item = merge_items[i];
    // An absent decision equals neither Skip nor Merge, so it falls through to the store call at
    // the end: without an answer from the model the memory is kept.
    if (decisions[i] == Decision::Skip) {
      report.skipped.push_back(memory_report::MemoryChangeItem::of(item.kind, item.body));
      continue;
    }
    if (decisions[i] == Decision::Merge) {
      const auto& target = item.candidates.front().first;
      // The new body is added as a further line to the best-scoring candidate. When update returns
      // nothing, control falls through and the memory is stored as its own entry.
      if (svc.update(target.id, target.body + "\n" + item.body, std::nullopt, std::nullopt)) {
        report.merged.push_back(memory_report::MemoryChangeItem::of(target.kind, target.preview()));
        continue;
      }
    }
    store(item.kind, item.body, true);
  }

  // Steps 14-17.
  advance_watermark(sid, n_eligible);
  // Comes after the writes, so this batch's memories count towards the threshold. The rebuild runs
  // within this task, and the session's running flag stays set until it ends.
  if (s.persona_enabled) maybe_rebuild_persona(sid, s);
  memory_report::record(app_, report);
  // The event goes out only when new entries were added; a batch that only reinforced, merged or
  // skipped is recorded without one.
  if (!report.added.empty()) {
    Json props = Json::object();
    props["session_id"] = sid;
    props["saved"] = report.added.size();
    app_.bus().emit_global("memory.autoloaded", props);
  }
  return {};
}

// ---- the user profile

namespace {

memory::MemoryService company_service(const fs::path& dir, std::string_view company) {
  auto roots = memory::memory_roots_for(dir, company);
  // from_roots needs at least one folder, so the company's own memory folder stands in when the
  // list is empty.
  if (roots.empty()) roots.push_back(companies::company_memory_dir(dir, company));
  return memory::MemoryService::from_roots(std::move(roots));
}

}  // namespace

void Extractor::maybe_rebuild_persona(const std::string& sid, const MemorySettings& s) {
  std::string company = memory::company_for_session(app_, sid);
  size_t count = company_service(app_.data_dir(), company).count_by_tag("auto");
  // At least 5 new automatic memories are needed, counted from the last rebuild. With a setting of
  // 20 and a last count of 35, the rebuild waits for 55; with no earlier rebuild in this process,
  // 20 are enough.
  uint64_t needed = std::max<uint64_t>(s.persona_trigger_every_n, 5);
  if (auto last = watermark(persona::persona_watermark_key(company)).persona_count) needed += *last;
  if (count < needed) return;
  auto r = rebuild_persona(company);
  // Stamps the count taken before the rebuild, so memories added while the model was working count
  // towards the next one. A failure stamps nothing, and the next successful extraction tries
  // again.
  if (r.ok()) stamp_persona_count_for(company, count);
  else std::fprintf(stderr, "[memory] persona rebuild skipped: %s\n", r.error().message.c_str());
}

core::Status Extractor::rebuild_persona(std::string_view company_id) {
  std::string company = companies::normalize_company_id(company_id);
  auto config = ::wisdom::scribe::resolve_review_llm_config(app_);
  if (!config) return core::fail("no configured provider");
  // The limit is at least 500 characters. It is stated in the prompt and enforced again on the
  // reply, since the model may overshoot.
  uint64_t max = std::max<uint64_t>(current_settings().persona_max_chars, 500);
  auto entries = company_service(app_.data_dir(), company).list();
  // Sorted before the cut to 120 entries, so the least salient are the ones left out. The stable
  // sort keeps the order from list() among equals.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const memory::MemoryEntry& a, const memory::MemoryEntry& b) { return a.salience > b.salience; });
  std::string lines;
  for (size_t i = 0; i < entries.size() && i < 120; ++i) {
    if (i) lines += "\n";
    lines += "- (" + entries[i].kind + ") " + entries[i].body;
  }
  // Each entry contributes at least its "- (kind)" prefix, so this is blank only when there are no
  // entries.
  if (core::text::is_blank(lines)) return core::fail("no memories to build a persona from");
  std::vector<llm::ChatRequestMessage> msgs{
      llm::ChatRequestMessage::simple("system", kPersonaPrompt),
      llm::ChatRequestMessage::simple("user", "Current user memories (highest importance first):\n" + lines +
                                                  "\n\nWrite the user profile (≤ " + std::to_string(max) +
                                                  " characters). Keep it dense; omit redundant examples.")};
  auto reply = call_model(*config, std::move(msgs), kPersonaDeadline, "persona rebuild timeout");
  if (!reply.ok()) return std::move(reply).error();
  auto text = core::text::trim(reply.value());
  // Checked before writing, so an empty reply leaves the existing profile in place.
  if (text.empty()) return core::fail("persona rebuild returned empty");
  return persona::write_persona_for(app_.data_dir(), company, core::text::take_chars(text, max));
}

// ---- registration

std::shared_ptr<Extractor> find(app_state::AppState& app) {
  return app.services.get<Extractor>(kServiceName);
}

std::shared_ptr<Extractor> install(app_state::AppState& app, std::shared_ptr<core::Clock> clock) {
  if (auto e = find(app)) return e;
  auto ex = std::make_shared<Extractor>(app, std::move(clock));
  auto reg = app_state::Service::of(std::string(kServiceName), ex);
  fs::path dir = app.data_dir();
  // The hook captures the data folder by value and not the extractor, so building the profile
  // block needs no live extractor.
  reg.contribute = [dir](agent::runner::RunHooks& hooks) {
    hooks.persona_hint = [dir](const std::string& company) { return persona::persona_hint_for(dir, company); };
  };
  // The stop hook holds only a weak reference: it does not prolong the extractor's life and does
  // nothing once the extractor is gone.
  std::weak_ptr<Extractor> weak = ex;
  reg.stop = [weak] {
    if (auto e = weak.lock()) e->stop();
  };
  if (!app.services.add(std::move(reg)).ok()) {
    // Registered meanwhile by another thread, or the process is stopping.
    if (auto e = find(app)) return e;
    // Callers have to be ready for null: the registration was refused and no other extractor is
    // there to use.
    return nullptr;
  }
  return ex;
}

}  // namespace memory_extract
