#include "secretary/send/checks.hpp"

#include <chrono>
#include <map>

#include "core/unicode.hpp"
#include "secretary/keys.hpp"
#include "secretary/login/register.hpp"
#include "secretary/ops/state.hpp"

namespace secretary::send {

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

core::Status ensure_enabled(app_state::AppState& state, const connectors::Channel& channel) {
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  const auto [company, app_id] = channel_owner(state, channel);
  if (!m->load_for(company).enabled) return core::fail(std::string(kSwitchedOff));
  return {};
}

core::Result<webapp::WebApp> channel_app(app_state::AppState& state, const connectors::Channel& channel) {
  const auto [company, app_id] = channel_owner(state, channel);
  if (app_id.empty()) return core::fail("secretary channel is missing its 'webapp' config");
  auto m = manager_of(state);
  std::optional<webapp::WebApp> app;
  if (m) app = m->webapp_for(company, app_id);
  if (!app) return core::fail("unknown web app '" + app_id + "' \u2014 it may have been removed");
  return std::move(*app);
}

std::optional<std::string> resolve_send_recipient(const webapp::WebApp& app, std::string_view target) {
  const std::string_view handle = core::text::trim(app.manager_name);
  if (handle.empty()) return std::nullopt;
  const std::string peer = login::normalize_mobile(app.manager_peer);
  if (!peer.empty() && login::normalize_mobile(target) == peer) return std::string(handle);
  const std::string_view mine = core::text::trim(app.manager_peer);
  if (!mine.empty() && iequals_ascii(core::text::trim(target), mine)) return std::string(handle);
  return std::nullopt;
}

std::string guess_mime(const std::filesystem::path& path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"txt", "text/plain"},       {"log", "text/plain"},        {"md", "text/plain"},
      {"htm", "text/html"},        {"html", "text/html"},        {"json", "application/json"},
      {"pdf", "application/pdf"},  {"zip", "application/zip"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"svg", "image/svg+xml"},     {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"}};
  // path::extension treats a leading dot as part of the name (".bashrc" has none).
  const std::string ext = path.filename().extension().string();
  if (ext.size() < 2 || !core::text::is_valid_utf8(ext)) return "application/octet-stream";
  const std::string lower = core::text::to_lower(std::string_view(ext).substr(1));
  auto it = kTypes.find(lower);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

const webapp::WebAppAction* analyzed_action(const webapp::WebApp& app, std::string_view name) {
  for (const auto& a : app.actions)
    if (a.name == name) return &a;
  return nullptr;
}

bool office_recently_active(app_state::AppState& state, std::string_view company_id, std::string_view app_id) {
  if (app_id.empty()) return false;
  const int64_t now = now_secs();
  const std::string key = app_scope_key(company_id, app_id);
  return state.office_activity.with([&](std::map<std::string, int64_t>& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    const int64_t elapsed = now > it->second ? now - it->second : 0;
    return elapsed < kOfficeWindowSecs;
  });
}

core::Status require_connected(const webapp::WebApp& app) {
  if (app.status != "connected")
    return core::fail("app '" + app.id + "' is not connected (status: " + app.status + ")");
  return {};
}

}  // namespace secretary::send
