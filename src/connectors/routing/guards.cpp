/*
 * Decides whether an inbound message should be ignored, either because its key was already seen or
 * because its text repeats something sent from here. For echoes, outgoing texts are stored in a
 * normalized form, and an incoming text goes through the same normalization before it is compared
 * by channel, age, text and then peer. For duplicates, one call both tests the key and records it.
 * The functions ending in _at take the time from the caller, and their shorter namesakes supply
 * the system clock and the data directory.
 */
#include "connectors/routing/guards.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "secretary/manager.hpp"
#include "stores/json_files.hpp"
#include "stores/sessions.hpp"
#include "workflows/dedup.hpp"

namespace connectors::routing {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// load_echo and save_echo take no lock themselves, so a caller that reads, changes and writes must
// hold this one throughout, or a concurrent entry could be lost. It is not recursive:
// record_outbound_at must not be called with it held.
std::mutex g_echo_mu;

fs::path echo_path(const fs::path& d) { return d / "data" / "outbound-echo.json"; }

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool dropped_char(char32_t cp) {
  if (core::text::is_white_space(cp)) return true;
  // These four ranges are the ASCII punctuation around the digits and letters, which are kept.
  if ((cp >= '!' && cp <= '/') || (cp >= ':' && cp <= '@') || (cp >= '[' && cp <= '`') || (cp >= '{' && cp <= '~'))
    return true;
  switch (cp) {
    case 0x060C: case 0x061B: case 0x00AB: case 0x00BB: case 0x061F: case 0x2026: case 0xFF01:
      return true;
    default:
      return false;
  }
}

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// A time in the future gives age 0 instead of wrapping to a huge unsigned number, so such an entry
// counts as fresh.
uint64_t age(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

std::string lower_trim(std::string_view s) { return core::text::to_lower(core::text::trim(s)); }

// A sender id or recorded peer in its two comparison forms: trimmed and lower-cased, and the
// canonical mobile form of that (computed once per id, not once per entry).
struct PeerForms {
  // Must stay declared before mobile, whose initializer reads it; members are initialized in
  // declaration order.
  std::string lower;
  std::string mobile;
  explicit PeerForms(std::string_view id)
      : lower(lower_trim(id)), mobile(stores::sessions::normalize_mobile(lower)) {}
};

bool peers_match(const PeerForms& a, const PeerForms& b) {
  // An entry recorded with a blank peer matches whichever sender it is compared with. Containment
  // in the next test lets a bare id match a longer form that includes it.
  if (a.lower.empty() || b.lower.empty() || a.lower == b.lower) return true;
  if (a.lower.find(b.lower) != std::string::npos || b.lower.find(a.lower) != std::string::npos) return true;
  return !a.mobile.empty() && a.mobile == b.mobile;
}

bool texts_match(const std::string& x, const std::string& in) {
  const std::string& shorter = x.size() <= in.size() ? x : in;
  const std::string& longer = x.size() <= in.size() ? in : x;
  if (longer.empty()) return false;
  if (longer.find(shorter) == std::string::npos) return false;
  // Lengths are in bytes. A 7-byte text inside a 10-byte one gives 0.7 and matches; a 5-byte one
  // gives 0.5 and does not, so a short phrase quoted in a long message is no echo.
  return static_cast<double>(shorter.size()) / static_cast<double>(longer.size()) >= 0.6;
}

bool sender_is_owner(app_state::AppState& app, const std::string& peer, const std::string& peer_title) {
  auto sec = app.services.get<secretary::manager::SecretaryManager>(app_state::service_name::secretary);
  if (!sec) return false;
  const std::string mobile = stores::sessions::normalize_mobile(peer);
  const std::string title(core::text::trim(peer_title));
  for (const auto& company : sec->companies()) {
    const auto cfg = sec->load_for(company);
    // The empty check matters: a company with no mobile set would otherwise match a peer whose
    // normalized mobile is empty too.
    if (!cfg.user_mobile.empty() && cfg.user_mobile == mobile) return true;
    for (const auto& [_, wa] : cfg.webapps) {
      if (wa.manager_matches(peer)) return true;
      const std::string name(core::text::trim(wa.manager_name));
      if (!title.empty() && !name.empty() && title == name) return true;
      if (!title.empty() && wa.manager_matches(title)) return true;
    }
  }
  return false;
}

}  // namespace

std::string normalize_echo_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = core::text::next_code_point(text, i);
    // Maps the digits U+06F0 to U+06F9 to ASCII, so U+06F5 becomes 5 and a number compares equal
    // in either script. With the dropping and lower-casing below, "Hello, World 5!" becomes
    // "helloworld5".
    if (cp >= 0x06F0 && cp <= 0x06F9) cp = U'0' + (cp - 0x06F0);
    if (dropped_char(cp)) continue;
    core::text::append_utf8(kept, cp);
  }
  return core::text::to_lower(kept);
}

std::vector<EchoEntry> load_echo(const fs::path& data_dir) {
  std::vector<EchoEntry> out;
  auto text = read_file(echo_path(data_dir));
  if (!text) return out;
  auto parsed = core::json::parse(*text);
  if (!parsed.ok() || !parsed.value().is_array()) return out;
  for (const auto& e : parsed.value()) {
    // One malformed entry discards the whole list, including those already read, just as an
    // unreadable file gives an empty one. A negative or fractional time counts as malformed.
    if (!e.is_object()) return {};
    auto c = e.find("c"), p = e.find("p"), x = e.find("x"), t = e.find("t");
    if (c == e.end() || p == e.end() || x == e.end() || t == e.end() || !c->is_string() || !p->is_string() ||
        !x->is_string() || !t->is_number_unsigned())
      return {};
    out.push_back({c->get<std::string>(), p->get<std::string>(), x->get<std::string>(), t->get<uint64_t>()});
  }
  return out;
}

void save_echo(const fs::path& data_dir, const std::vector<EchoEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) {
    Json o = Json::object();
    o["c"] = e.c;
    o["p"] = e.p;
    o["x"] = e.x;
    o["t"] = e.t;
    arr.push_back(std::move(o));
  }
  stores::atomic_write_text(echo_path(data_dir), core::json::dump_pretty(arr));
}

void record_outbound_at(const fs::path& data_dir, const std::string& channel_id, const std::string& peer,
                        const std::string& text, uint64_t now) {
  const std::string x = normalize_echo_text(text);
  // Counted in bytes after normalization: "OK!" becomes "ok" and is not recorded, since so short a
  // text could too easily match a genuine reply.
  if (x.size() <= 2) return;
  std::lock_guard g(g_echo_mu);
  auto entries = load_echo(data_dir);
  std::erase_if(entries, [&](const EchoEntry& e) { return age(now, e.t) >= kEchoTtlSecs; });
  entries.push_back({channel_id, std::string(core::text::trim(peer)), x, now});
  // New entries go to the end, so the front holds the earliest recorded. Expired ones are already
  // gone here, and a list of 401 loses its first entry.
  if (entries.size() > kEchoCap) entries.erase(entries.begin(), entries.begin() + (entries.size() - kEchoCap));
  save_echo(data_dir, entries);
}

void record_outbound(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                     const std::string& text) {
  record_outbound_at(app.data_dir(), channel_id, peer, text, unix_now());
}

void retract_outbound(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                      const std::string& text) {
  const std::string x = normalize_echo_text(text);
  if (x.size() <= 2) return;
  // Both peers are normalized like texts, so case, spaces and punctuation do not matter here. The
  // text itself must be equal, without the partial matching used for incoming messages.
  const std::string p = normalize_echo_text(peer);
  std::lock_guard g(g_echo_mu);
  auto entries = load_echo(app.data_dir());
  const size_t before = entries.size();
  std::erase_if(entries, [&](const EchoEntry& e) {
    return e.c == channel_id && normalize_echo_text(e.p) == p && e.x == x;
  });
  // Equal entries all go at once, even if the text was sent twice; with no match the file is left
  // untouched.
  if (entries.size() != before) save_echo(app.data_dir(), entries);
}

bool is_own_echo_at(const fs::path& data_dir, bool owner, const std::string& channel_id, const std::string& peer,
                    const std::string& peer_title, const std::string& text, uint64_t now) {
  std::vector<PeerForms> senders;
  if (!core::text::is_blank(peer)) senders.emplace_back(peer);
  if (!core::text::is_blank(peer_title) && peer_title != peer) senders.emplace_back(peer_title);
  std::vector<EchoEntry> entries;
  {
    std::lock_guard g(g_echo_mu);
    // The lock covers just the load; the comparison below works on this private copy.
    entries = load_echo(data_dir);
  }
  const std::string in = normalize_echo_text(text);
  if (in.empty() || entries.empty()) return false;
  for (const auto& e : entries) {
    // The limit itself is expired: an entry 1799 s old still counts, one of 1800 s does not.
    if (e.c != channel_id || age(now, e.t) >= kEchoTtlSecs) continue;
    if (!texts_match(e.x, in)) continue;
    // For the owner, a matching text in the channel is enough, and the recorded peer is not
    // compared.
    if (owner) return true;
    const PeerForms recorded(e.p);
    if (std::any_of(senders.begin(), senders.end(), [&](const PeerForms& s) { return peers_match(s, recorded); }))
      return true;
  }
  return false;
}

bool is_own_echo(app_state::AppState& app, const std::string& channel_id, const std::string& peer,
                 const std::string& peer_title, const std::string& text) {
  return is_own_echo_at(app.data_dir(), sender_is_owner(app, peer, peer_title), channel_id, peer, peer_title, text,
                        unix_now());
}

bool dedup_ok_at(const fs::path& data_dir, const std::string& key, int64_t now_secs) {
  // The lock and file form are the trigger store's, so both writers share one cycle lock.
  std::lock_guard g(workflows::dedup::file_lock());
  // Load, test and save happen under one lock, so two threads bringing the same key cannot both be
  // told it is new.
  auto map = workflows::dedup::load_pairs(data_dir);
  const std::string cutoff = stores::format_iso((now_secs - kDedupTtlSecs) * 1'000'000'000LL);
  // Times are compared as text, which needs format_iso to give strings that sort in time order.
  // With now at 100000, the cutoff is second 78400, and a key stamped exactly then is removed.
  std::erase_if(map, [&](const auto& kv) { return !(kv.second > cutoff); });
  // A repeat returns before anything is saved, so it does not renew the stamp: the six hours run
  // from the first sighting.
  if (std::any_of(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; })) return false;
  workflows::dedup::add_and_save(data_dir, map, key, stores::format_iso(now_secs * 1'000'000'000LL));
  return true;
}

bool dedup_ok(app_state::AppState& app, const std::string& key) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return dedup_ok_at(app.data_dir(), key, s);
}

}  // namespace connectors::routing
