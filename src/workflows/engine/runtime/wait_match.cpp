#include "workflows/engine/runtime/wait_match.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "core/background.hpp"
#include "core/board_time.hpp"
#include "core/unicode.hpp"
#include "workflows/engine/runtime/walk.hpp"
#include "workflows/store.hpp"

namespace workflows::waits {

namespace {

std::string text_of(const Json& payload, const char* key) {
  const Json* v = payload.is_object() ? core::json::get(payload, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Skips a JSON string starting at text[i] == '"'; the index after its closing quote, or npos.
size_t skip_string(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Skips one JSON value starting at text[i] (no white space before it); the index after it, or npos.
size_t skip_value(std::string_view text, size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  }
  size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The members the fit reads (kind, channel, peer, pattern, deadline) from a record file's
// top-level object, without building the rest of it (the workflow copy is most of its size).
// False when the text is no object this scan can walk; such a file is no readable record.
bool probe_record(std::string_view text, WaitingRecord& probe) {
  const std::pair<std::string_view, std::string*> wanted[] = {{"wait_kind", &probe.wait_kind},
                                                              {"channel", &probe.channel},
                                                              {"peer", &probe.peer},
                                                              {"pattern", &probe.pattern},
                                                              {"deadline_iso", &probe.deadline_iso}};
  size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') return true;
  while (i < text.size()) {
    if (text[i] != '"') return false;
    const size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return false;
    i = skip_space(text, i + 1);
    const size_t value_end = skip_value(text, i);
    if (value_end == std::string_view::npos) return false;
    for (const auto& [name, field] : wanted) {
      if (key != name || text[i] != '"') continue;
      auto value = nlohmann::json::parse(text.substr(i, value_end - i), nullptr, false);
      if (value.is_string()) *field = value.get<std::string>();
    }
    i = skip_space(text, value_end);
    if (i < text.size() && text[i] == '}') return true;
    if (i >= text.size() || text[i] != ',') return false;
    i = skip_space(text, i + 1);
  }
  return false;
}

// RE2's Perl classes are ASCII; a reply pattern's \\w, \\d and \\s (and their negations outside
// a bracket) are widened to Unicode letters, marks, digits and separators, so "\\w+" fits
// a Persian word as it fits an English one. Escaped backslashes and \\Q…\\E spans are
// left as they are.
std::string unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false, quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (quoted) {
      if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'E') quoted = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= pattern.size()) {
      if (c == '[' && !in_class) {
        in_class = true;
        out += c;
        // A ']' right after '[' or '[^' is a literal member.
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        continue;
      }
      if (c == ']' && in_class) in_class = false;
      out += c;
      continue;
    }
    const char e = pattern[++i];
    const char* members = e == 'w' || e == 'W' ? "\\p{L}\\p{M}\\p{N}_" : e == 'd' || e == 'D' ? "\\p{Nd}"
                          : e == 's' || e == 'S' ? "\\s\\p{Z}\\x{85}" : nullptr;
    if (!members || (in_class && std::isupper(static_cast<unsigned char>(e)))) {
      if (e == 'Q') quoted = true;
      out += c;
      out += e;
      continue;
    }
    if (in_class) out += members;
    else out += std::string(std::isupper(static_cast<unsigned char>(e)) ? "[^" : "[") + members + "]";
  }
  return out;
}

}  // namespace

bool is_due(const WaitingRecord& record, std::chrono::system_clock::time_point now) {
  auto deadline = core::board_time::parse_rfc3339(record.deadline_iso);
  return deadline && now >= *deadline;
}

bool matches_message_full(const WaitingRecord& record, const std::string& channel_id, const std::string& peer,
                          const std::string& sender_uid, const std::string& text) {
  if (record.wait_kind != "wait.reply") return false;
  if (!record.channel.empty() && record.channel != channel_id &&
      record.channel != channel_id.substr(0, channel_id.find('/')))
    return false;
  if (!record.peer.empty() && record.peer != peer && record.peer != sender_uid) return false;
  if (core::text::trim(record.pattern).empty()) return true;
  // Compiled afresh at every test: the records are read from disk each time as well.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(unicode_classes(record.pattern), options);
  return re.ok() && RE2::PartialMatch(text, re);
}

std::vector<WaitingRecord> find_matches(const std::filesystem::path& root, const std::string& channel_id,
                                        const std::string& peer, const std::string& sender_uid,
                                        const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  // Each file is first judged by the few members the fit reads; only a record that fits is
  // read whole (and checked as list() checks it), so a message costs one scan per record and
  // one full read per fitting one. The result is what list() filtered by the fit gives.
  std::vector<WaitingRecord> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(waiting_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto file = read_file(it->path());
    if (!file) continue;
    WaitingRecord probe;
    if (!probe_record(*file, probe)) continue;
    if (is_due(probe, now) || !matches_message_full(probe, channel_id, peer, sender_uid, text)) continue;
    // Judged again whole: the scan reads keys as written, the record reader decodes them.
    if (auto record = read_record(*file);
        record && !is_due(*record, now) && matches_message_full(*record, channel_id, peer, sender_uid, text))
      out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WaitingRecord& a, const WaitingRecord& b) { return a.deadline_iso < b.deadline_iso; });
  return out;
}

std::map<std::string, Json> reply_values(const std::string& channel_id, const Json& payload) {
  const std::string text = text_of(payload, "text");
  const std::string peer = text_of(payload, "peer");
  std::map<std::string, Json> values{{"reply_text", text}, {"reply_peer", peer}, {"reply_channel", channel_id},
                                     {"text", text},       {"peer", peer},       {"channel", channel_id}};
  if (!payload.is_object()) return values;
  if (const Json* title = core::json::get(payload, "peer_title")) {
    values["peer_title"] = *title;
    values["reply_peer_title"] = *title;
  }
  for (const char* key : {"sender_uid", "sender_label"})
    if (const Json* v = core::json::get(payload, key)) values[key] = *v;
  return values;
}

void resume_for_records(app_state::AppState& app, const std::string&, const std::vector<WaitingRecord>& records,
                        const std::map<std::string, Json>& values) {
  for (const auto& record : records) {
    // Due since the search: the sweeper resumes it on "timeout".
    if (is_due(record, std::chrono::system_clock::now())) continue;
    engine::resume_waiting_run(app, record.run_id, "reply", values);
  }
}

void spawn_resume_for_records(std::shared_ptr<app_state::AppState> app, const std::string& channel_id,
                              std::vector<WaitingRecord> records, const Json& payload) {
  if (records.empty() || !app) return;
  core::background::spawn([app = std::move(app), channel_id, records = std::move(records),
                           values = reply_values(channel_id, payload)] {
    resume_for_records(*app, channel_id, records, values);
  });
}

size_t sweep_once(app_state::AppState& app, std::chrono::system_clock::time_point now) {
  size_t resumed = 0;
  for (const auto& record : list(app.data_dir())) {
    if (!is_due(record, now)) continue;
    if (!load(app.data_dir(), record.run_id)) continue;  // taken by another resumption
    engine::resume_waiting_run(app, record.run_id, record.wait_kind == "wait.delay" ? "done" : "timeout", {});
    ++resumed;
  }
  return resumed;
}

void run_sweeper(std::shared_ptr<app_state::AppState> app, std::stop_token stop, scheduler::LoopClock clock) {
  while (clock.clock->sleep_for(kSweepInterval, stop)) sweep_once(*app, clock.wall());
}

}  // namespace workflows::waits
