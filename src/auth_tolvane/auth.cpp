/*
 * Maps the account record to and from its JSON file and decides whether a base URL belongs to the
 * maker's service. One field table drives both directions, with a codec for each member that
 * substitutes a default instead of failing. Loading therefore yields a usable record whatever the
 * file holds, and an empty one reads as signed out. The URL test is also handed to agent runs as a
 * hook through the service registration.
 */
#include "auth_tolvane/auth.hpp"

#include <limits>

#include "agent/runner/types.hpp"
#include "app_state/services.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace auth_tolvane {

namespace fs = std::filesystem;
using namespace core::record;

namespace {

// Codecs that never fail: a value of another type reads as the field's default, so one
// bad member never costs the others.
struct LenientText {
  static core::Status read(const Json& v, std::string& out) {
    out = v.is_string() ? v.get<std::string>() : std::string();
    return {};
  }
  static Json write(const std::string& v) { return Json(v); }
};

// Unlike LenientText, this keeps "absent" apart from an empty text: null or a value of another
// type clears the optional, while "" is stored as a set value.
struct LenientOptionalText {
  static core::Status read(const Json& v, std::optional<std::string>& out) {
    if (v.is_string()) out = v.get<std::string>();
    else out.reset();
    return {};
  }
  static Json write(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
};

// A JSON integer that fits a signed 64-bit number; a float (42.0), a text ("42") or a
// larger integer is no id.
struct LenientUserId {
  static core::Status read(const Json& v, std::optional<int64_t>& out) {
    out.reset();
    // Unsigned values also count as integers, so they are excluded here and range-checked in the
    // next branch. -5 is taken directly, 9223372036854775807 passes the check, and
    // 9223372036854775808 leaves the id unset.
    if (v.is_number_integer() && !v.is_number_unsigned()) out = v.get<int64_t>();
    else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  static Json write(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
};

// The keys are the file format: renaming one makes the value in existing files read as its
// default. The order of the entries is the order in which they are written.
constexpr auto kAuth = table<TolvaneAuth>("TolvaneAuth",
    field<&TolvaneAuth::base_url, LenientText>("base_url"),
    field<&TolvaneAuth::api_token, LenientText>("api_token"),
    field<&TolvaneAuth::refresh_token, LenientText>("refresh_token"),
    field<&TolvaneAuth::phone, LenientText>("phone"),
    field<&TolvaneAuth::user_id, LenientUserId>("user_id"),
    field<&TolvaneAuth::logged_in_at, LenientOptionalText>("logged_in_at"),
    field<&TolvaneAuth::language, LenientText>("language"),
    field<&TolvaneAuth::display_name, LenientText>("display_name"),
    field<&TolvaneAuth::email, LenientText>("email"));

}  // namespace

Json TolvaneAuth::to_json() const { return kAuth.write(*this); }

// A failed walk may already have filled some fields, so a fresh record is returned instead of the
// partly filled one.
TolvaneAuth TolvaneAuth::from_json(const Json& v) {
  TolvaneAuth out;
  // Only a non-object or a repeated key fails the walk; either gives the empty record.
  if (!kAuth.read_into(v, out).ok()) return TolvaneAuth{};
  return out;
}

fs::path auth_path(const fs::path& data_dir) { return data_dir / "config" / "auth.json"; }

TolvaneAuth load_auth(const fs::path& data_dir) {
  auto doc = stores::read_store_json(auth_path(data_dir));
  if (!doc) return TolvaneAuth{};
  return TolvaneAuth::from_json(*doc);
}

// For callers with no way to report a failure; the cast discards the status on purpose.
void save_auth(const fs::path& data_dir, const TolvaneAuth& auth) { (void)write_auth(data_dir, auth); }

core::Status write_auth(const fs::path& data_dir, const TolvaneAuth& auth) {
  const fs::path path = auth_path(data_dir);
  auto written =
      stores::write_text_atomically(path, core::json::dump_pretty(auth.to_json()), stores::WriteMode::OwnerOnly);
  if (!written.ok()) return written;
  std::error_code ec;
  // Sets the mode to exactly 0600. The error_code overload does not throw, and the record is
  // already stored by now, so the result stays a success.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return {};
}

bool is_tolvane_base(std::string_view base_url) {
  std::string_view text = core::text::trim(base_url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return false;
  const std::string lowered = core::text::ascii_lower(text);
  const std::string base = maker_api_base();
  if (lowered == base) return true;
  // The character after the base must be "/", so that a longer host name or a port is not mistaken
  // for a path: the base plus "/v1" matches, the base plus ".org" or ":8080" does not. Both sides
  // are lower case by this point.
  return lowered.size() > base.size() && lowered.compare(0, base.size(), base) == 0 && lowered[base.size()] == '/';
}

app_state::Service registration() {
  app_state::Service s;
  s.name = "maker-account";
  // Sets just this one hook and leaves the others in the struct as they are.
  s.contribute = [](agent::runner::RunHooks& hooks) { hooks.is_tolvane_base = &is_tolvane_base; };
  return s;
}

}  // namespace auth_tolvane
