/*
 * Asks the update feed whether a newer version exists and remembers the answer in a small JSON
 * state file. check_for_update is the main path: it either contacts the feed and stores the
 * result, or answers from the stored one while the check interval has not passed. The state
 * document holds two independent keys, the time of the last check and its result, and each change
 * rereads the whole document under one lock. Stored and fresh offers alike are compared with the
 * running version before check_for_update returns them.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "auth_tolvane/maker.hpp"
#include "core/http_status.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "file_download/download.hpp"
#include "net/http.hpp"
#include "stores/json_files.hpp"
#include "upgrade/upgrade.hpp"

namespace updater {

namespace {

// The check and the installation load, change and save the state file under this one lock,
// so overlapping calls never drop each other's key.
std::mutex& state_lock() {
  static std::mutex mu;
  return mu;
}

// A missing key and a value of another type give the same empty result, so one odd field in the
// feed does not spoil the rest of the answer.
std::optional<std::string> text_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

bool true_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

UpdateInfo up_to_date() {
  UpdateInfo i;
  i.platform = kPlatform;
  i.status = "up-to-date";
  return i;
}

// Turns an offer the running version already covers into "up-to-date". This matters most for
// stored results: an offer saved before an update is still on disk when the new version starts.
// Notes, URL and assets are left as they were.
void apply_already_applied(AppHandle& app, UpdateInfo& info) {
  if (info.available && update_already_applied(app, info)) {
    info.available = false;
    info.version.reset();
    info.status = "up-to-date";
  }
}

template <class F>
void change_state(const fs::path& path, F change) {
  // The lock spans load, change and save. load_state and save_state take no lock themselves, and
  // the mutex is not recursive, so `change` must not call mark_checked, save_result, should_check
  // or cached_result: that would lock it a second time in the same thread.
  std::lock_guard g(state_lock());
  Json doc = load_state(path);
  change(doc);
  save_state(path, doc);
}

}  // namespace

// ---- the record ----

Json to_json(const UpdateInfo& i) {
  Json j = Json::object();
  j["available"] = i.available;
  // Absent values are written as null rather than left out, so the record has the same keys each
  // time; from_json reads null back as absent.
  j["version"] = i.version ? Json(*i.version) : Json(nullptr);
  j["notes"] = i.notes ? Json(*i.notes) : Json(nullptr);
  j["url"] = i.url ? Json(*i.url) : Json(nullptr);
  Json assets = Json::object();
  for (const auto& [k, v] : i.assets) assets[k] = v;
  j["assets"] = assets;
  j["force"] = i.force;
  j["platform"] = i.platform;
  j["downloadProgress"] = i.download_progress ? Json(*i.download_progress) : Json(nullptr);
  j["status"] = i.status;
  return j;
}

// Reads what to_json writes, but strictly: a missing key keeps the default of UpdateInfo, while a
// value of the wrong type rejects the whole record. cached_result then has no result to offer, and
// its callers go on as if none had been stored.
std::optional<UpdateInfo> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  UpdateInfo i;
  auto get = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  // The three readers return false only for a wrong type. This one also takes null as absent; the
  // other two reject null, since their fields have no empty state.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    const Json* v = get(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto boolean = [&](const char* key, bool& out) {
    const Json* v = get(key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  auto text = [&](const char* key, std::string& out) {
    const Json* v = get(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!boolean("available", i.available) || !opt_text("version", i.version) || !opt_text("notes", i.notes) ||
      !opt_text("url", i.url) || !boolean("force", i.force) || !text("platform", i.platform) || !text("status", i.status))
    return std::nullopt;
  if (const Json* a = get("assets")) {
    if (!a->is_object()) return std::nullopt;
    for (const auto& [k, v] : a->items()) {
      if (!v.is_string()) return std::nullopt;
      i.assets[k] = v.get<std::string>();
    }
  }
  if (const Json* p = get("downloadProgress"); p && !p->is_null()) {
    if (!p->is_number()) return std::nullopt;
    i.download_progress = p->get<double>();
  }
  return i;
}

// ---- the state file ----

fs::path state_path(AppHandle& app) {
  auto folder = app.state_folder();
  // Without a state folder the file name is relative, so the state lands in the current working
  // directory.
  if (!folder) return "update_state.json";
  std::error_code ec;
  fs::create_directories(*folder, ec);
  return *folder / "update_state.json";
}

// Returns an object in every case: a missing file, unreadable JSON or a document that is not an
// object all give an empty one. Callers can therefore look up and add keys without checking first,
// and a damaged file is replaced at the next save.
Json load_state(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = core::json::parse(text);
  return j.ok() && j->is_object() ? *j : Json::object();
}

// If the document cannot be turned into text, the earlier file is left untouched and the caller is
// not told. The text is complete before the write begins.
void save_state(const fs::path& path, const Json& doc) {
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception&) {
    return;
  }
  stores::atomic_write_text(path, text);
}

void mark_checked(AppHandle& app, const fs::path& path) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(app.utc_now().time_since_epoch()).count();
  // The text must stay readable for parse_rfc3339, because should_check treats an unreadable time
  // as no time and would then ask the feed on each call.
  change_state(path, [&](Json& doc) { doc["last_check_at"] = stores::format_iso(nanos); });
}

bool should_check(AppHandle& app, const fs::path& path) {
  Json doc;
  {
    std::lock_guard g(state_lock());
    doc = load_state(path);
  }
  auto at = text_member(doc, "last_check_at");
  // No record of an earlier check, or one that cannot be read, means a check is due.
  if (!at) return true;
  auto then = parse_rfc3339(*at);
  if (!then) return true;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(app.utc_now() - *then);
  return elapsed >= kCheckInterval;
}

void save_result(const fs::path& path, const UpdateInfo& info) {
  change_state(path, [&](Json& doc) { doc["last_result"] = to_json(info); });
}

std::optional<UpdateInfo> cached_result(const fs::path& path) {
  Json doc;
  {
    std::lock_guard g(state_lock());
    doc = load_state(path);
  }
  auto it = doc.find("last_result");
  if (it == doc.end()) return std::nullopt;
  return from_json(*it);
}

// Accepts a full date and time with an optional fraction and a required zone, and returns the
// instant in UTC. Anything left over after the zone makes the whole text invalid.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  char t;
  int used = 0;
  // `%n` is not counted among the seven conversions. It must give 19, the length of
  // "2024-05-01T10:20:30", which turns away fields written with fewer digits.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &t, &h, &mi, &s, &used) != 7 || used != 19)
    return std::nullopt;
  if ((t != 'T' && t != 't' && t != ' ') || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits past the ninth are read but dropped, as nanoseconds hold no more. Shorter fractions
      // are scaled up below: ".25" gives 25, and seven multiplications by ten make it 250000000.
      if (digits < 9) frac_ns = frac_ns * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = std::min(digits, 9); k < 9; ++k) frac_ns *= 10;
  }
  int offset_min = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    // The offset must be exactly the last six characters, such as "+02:30". That length test comes
    // first, so the index of the colon lies within the text.
    if (text.size() != i + 6 || std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2 || text[i + 3] != ':' ||
        oh > 23 || om > 59)
      return std::nullopt;
    // A zone ahead of UTC is positive: "+02:30" is 150 minutes, which are subtracted below, so
    // 10:00 there becomes 07:30 UTC.
    offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The range test above lets days up to 31 through for each month; this one rejects dates such as
  // 30 February. A second of 60 is allowed and simply runs into the next minute.
  if (!ymd.ok()) return std::nullopt;
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) - minutes(offset_min);
  return time_point_cast<system_clock::duration>(tp);
}

// Reads up to three dot-separated numbers, and missing ones stay 0: "1.4" gives {1, 4, 0}.
// Trailing non-digits are cut from each part, so "3-beta" counts as 3. A part that still holds
// another character after that, or that exceeds 64 bits, counts as 0.
VersionTuple parse_version_tuple(const std::string& text) {
  uint64_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    size_t dot = text.find('.', start);
    std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    while (!part.empty() && !std::isdigit(static_cast<unsigned char>(part.back()))) part.pop_back();
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint64_t n = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      // The bound is tested before multiplying, so `n * 10 + digit` cannot wrap around.
      if (!std::isdigit(static_cast<unsigned char>(c)) || n > (UINT64_MAX - (c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    parts[k] = ok ? n : 0;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

// Tuples compare from the first number on, so 1.10.0 is newer than 1.9.5, which a text comparison
// would get wrong. Equal versions count as applied; an offer without a version never does.
bool update_already_applied(AppHandle& app, const UpdateInfo& info) {
  if (!info.version) return false;
  return parse_version_tuple(app.version()) >= parse_version_tuple(*info.version);
}

// ---- the check ----

core::Result<UpdateInfo> check_linux(AppHandle& app) {
  net::Request req;
  req.url = upgrade::feed_url(app.version());
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kCheckLimit;
  auto opened = net::open(req);
  if (!opened.ok()) return core::fail("update check failed: " + opened.error().innermost());
  auto& answer = *opened.value();
  // A 204 answer has no body and means there is nothing to offer, so it must be caught before the
  // JSON is parsed.
  if (answer.status() == 204) return up_to_date();
  auto body = answer.read_all();
  if (!body.ok()) return core::fail("bad update json: " + body.error().innermost());
  auto parsed = core::json::parse(body.value());
  if (!parsed.ok()) return core::fail("bad update json: " + parsed.error().message);
  const Json& feed = *parsed;
  if (!feed.is_object()) return core::fail("bad update json: the answer is not a JSON object");
  UpdateInfo i;
  // An offer needs a real JSON `true`; a string "true" or a number counts as no update.
  i.available = true_member(feed, "update_available");
  i.version = text_member(feed, "version");
  i.notes = text_member(feed, "notes");
  i.url = text_member(feed, "url");
  if (auto it = feed.find("assets"); it != feed.end() && it->is_object())
    for (const auto& [k, v] : it->items())
      if (v.is_string()) i.assets[k] = v.get<std::string>();
  i.force = true_member(feed, "force");
  i.platform = kPlatform;
  i.status = i.available ? "available" : "up-to-date";
  return i;
}

// The second parameter is ignored. `force` skips the interval test only; a forced check is
// recorded and stored like any other.
core::Result<UpdateInfo> check_for_update(AppHandle& app, std::optional<std::string>, std::optional<bool> force) {
  const fs::path path = state_path(app);
  if (force.value_or(false) || should_check(app, path)) {
    // Recorded before the request, so an unreachable feed is not asked again until the interval
    // has passed. A failed check returns its error and leaves the earlier stored result in place.
    mark_checked(app, path);
    auto fresh = check_linux(app);
    if (!fresh.ok()) return fresh;
    UpdateInfo info = std::move(*fresh);
    apply_already_applied(app, info);
    save_result(path, info);
    return info;
  }
  auto cached = cached_result(path);
  // A check was made recently but no readable result exists, for instance because it failed.
  // "throttled" tells the caller that the question is open, unlike "up-to-date".
  if (!cached) {
    UpdateInfo t;
    t.platform = kPlatform;
    t.status = "throttled";
    return t;
  }
  UpdateInfo info = std::move(*cached);
  apply_already_applied(app, info);
  info.platform = kPlatform;
  // Marks an offer that comes from the file and not from the feed. "up-to-date" is kept, including
  // when apply_already_applied has just set it.
  if (info.status != "up-to-date") info.status = "cached";
  return info;
}

}  // namespace updater
