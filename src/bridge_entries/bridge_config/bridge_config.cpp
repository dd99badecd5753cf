/*
 * Reads, edits and writes the relay settings as whole JSON records, and derives addresses and a
 * display name from them. Four constant tables tie members to JSON keys; the from_json and to_json
 * methods run through them in both directions, with BridgeConfig's table nesting the other three
 * records. load falls back to a default record instead of failing, save writes the record whole,
 * and update joins the two under one process-wide mutex that creation of the identifier shares. A
 * direct load followed by save stands outside that mutex. The token functions touch neither files
 * nor shared state.
 */
#include "bridge_entries/bridge_config/bridge_config.hpp"

#include <mutex>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/random.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace bridge_config {

namespace fs = std::filesystem;
using core::record::field;

namespace {

// A port: a JSON integer from 0 to 65535 (a quoted, negative or fractional one is refused).
struct PortCodec {
  static core::Status read(const Json& v, uint16_t& out) {
    // The float test also turns away whole-valued floats such as 22.0, and a quoted "8788" fails
    // as no number at all.
    if (!v.is_number_integer() || v.is_number_float()) return core::json::invalid_type(v, "u16");
    // An unsigned value is read as uint64_t because one above the int64_t range could turn
    // negative in a signed read. So 65535 passes, while 65536 and -1 are refused, and the
    // narrowing cast below loses nothing.
    if (v.is_number_unsigned() ? v.get<uint64_t>() > 65535 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535))
      return core::fail("invalid value: " + v.dump() + ", expected u16");
    out = static_cast<uint16_t>(v.get<int64_t>());
    return {};
  }
  static Json write(uint16_t v) { return Json(v); }
};

// The key strings are the stored format, used for reading and writing alike: renaming one orphans
// the value already in users' files. Both ports go through PortCodec to get its range check.
constexpr auto kRemote = core::record::table<RemoteBridge>(
    "RemoteBridge", field<&RemoteBridge::host>("host"), field<&RemoteBridge::ssh_port, PortCodec>("ssh_port"),
    field<&RemoteBridge::ssh_user>("ssh_user"), field<&RemoteBridge::bridge_port, PortCodec>("bridge_port"),
    field<&RemoteBridge::manager_token>("manager_token"), field<&RemoteBridge::service>("service"),
    field<&RemoteBridge::deployed>("deployed"), field<&RemoteBridge::last_error>("last_error"),
    field<&RemoteBridge::endpoints>("endpoints"));

constexpr auto kTolvane = core::record::table<TolvaneBridge>(
    "TolvaneBridge", field<&TolvaneBridge::enabled>("enabled"), field<&TolvaneBridge::service>("service"),
    field<&TolvaneBridge::manager_token>("manager_token"), field<&TolvaneBridge::url>("url"),
    field<&TolvaneBridge::logged_in>("logged_in"), field<&TolvaneBridge::last_error>("last_error"),
    field<&TolvaneBridge::mobile_service>("mobile_service"),
    field<&TolvaneBridge::mobile_manager_token>("mobile_manager_token"),
    field<&TolvaneBridge::manager_mobile_service>("manager_mobile_service"),
    field<&TolvaneBridge::manager_mobile_token>("manager_mobile_token"));

constexpr auto kShare = core::record::table<ShareConfig>(
    "ShareConfig", field<&ShareConfig::enabled>("enabled"), field<&ShareConfig::name>("name"),
    field<&ShareConfig::key>("key"), field<&ShareConfig::api_secret>("api_secret"));

constexpr auto kBridge = core::record::table<BridgeConfig>(
    "BridgeConfig", field<&BridgeConfig::mode>("mode"), field<&BridgeConfig::local_port, PortCodec>("local_port"),
    field<&BridgeConfig::remote>("remote"), field<&BridgeConfig::tolvane>("tolvane"),
    field<&BridgeConfig::system_id>("system_id"), field<&BridgeConfig::device_name>("device_name"),
    field<&BridgeConfig::share>("share"));

std::string trimmed(const std::string& s) { return std::string(core::text::trim(s)); }

// Removes the whole run of slashes, so "a//" becomes "a" and a string of nothing but slashes
// becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// bridge_url and entry_url both choose the relay through this test and the next, which keeps the
// two addresses on the same relay.
bool account_relay_on(const BridgeConfig& c) { return c.tolvane.enabled && !c.tolvane.url.empty(); }
bool self_hosted_on(const BridgeConfig& c) { return c.remote.deployed && !c.remote.host.empty(); }

// Serialises every load–change–save of bridge.json and the first creation of system.json.
std::mutex& settings_lock() {
  // A function-local static is initialised once even when several threads arrive together. The
  // mutex covers this process only and is not recursive.
  static std::mutex mu;
  return mu;
}

// bridge.json holds secrets: a file left readable by others (an older build wrote it so) is
// narrowed to its owner.
void narrow_to_owner(const fs::path& path) {
  struct stat st{};
  // Keeps just the owner's bits, so mode 0644 becomes 0600. A failed stat or chmod is ignored and
  // loading goes on.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

// Equality whose time does not depend on where two secrets of one length first differ.
bool same_text(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. Two empty texts compare equal.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

core::Result<RemoteBridge> RemoteBridge::from_json(const Json& v) {
  // The non-empty member defaults are cleared before the read, because keys missing from the block
  // leave the record's values as they are: a block with only "host" ends with ssh_port 0, not 22.
  RemoteBridge r;
  r.ssh_port = 0;
  r.ssh_user.clear();
  r.bridge_port = 0;
  r.service.clear();
  r.endpoints = nullptr;
  TV_CHECK(kRemote.read_into(v, r));
  return r;
}
Json RemoteBridge::to_json() const { return kRemote.write(*this); }
core::Result<TolvaneBridge> TolvaneBridge::from_json(const Json& v) { return kTolvane.read(v); }
Json TolvaneBridge::to_json() const { return kTolvane.write(*this); }
core::Result<ShareConfig> ShareConfig::from_json(const Json& v) { return kShare.read(v); }
Json ShareConfig::to_json() const { return kShare.write(*this); }
core::Result<BridgeConfig> BridgeConfig::from_json(const Json& v) { return kBridge.read(v); }
Json BridgeConfig::to_json() const { return kBridge.write(*this); }

std::string default_mode() { return "local"; }

fs::path config_path(const fs::path& data_dir) { return data_dir / "config" / "bridge.json"; }

BridgeConfig BridgeConfig::load(const fs::path& data_dir) {
  fs::path path = config_path(data_dir);
  // Narrowed before the read, so a damaged file that ends in the defaults has its permissions
  // reduced too.
  narrow_to_owner(path);
  auto text = stores::read_store_text(path);
  // A file that is missing or cannot be read gives the defaults without being noted as damaged;
  // only text that was read but fails to parse or to fit the record is noted.
  if (text.state != stores::FileState::Ok) return BridgeConfig{};
  auto parsed = core::json::parse_strict(text.text);
  if (!parsed) {
    stores::note_damaged(path);
    return BridgeConfig{};
  }
  auto rec = from_json(*parsed);
  if (!rec) {
    stores::note_damaged(path);
    return BridgeConfig{};
  }
  return std::move(*rec);
}

void BridgeConfig::save(const fs::path& data_dir) const {
  stores::atomic_write_text(config_path(data_dir), core::json::dump_pretty(to_json()), stores::WriteMode::OwnerOnly);
}

std::optional<std::string> BridgeConfig::bridge_url() const {
  // Any mode other than exactly "remote", an unknown one included, means the local relay. In
  // remote mode the account relay wins when both relays are usable.
  if (mode != "remote") return "ws://127.0.0.1:" + std::to_string(local_port);
  if (account_relay_on(*this)) return without_trailing_slashes(tolvane.url);
  if (self_hosted_on(*this)) return "ws://" + remote.host + ":" + std::to_string(remote.bridge_port);
  return std::nullopt;
}

std::string BridgeConfig::entry_url() const {
  if (mode == "remote" && account_relay_on(*this)) {
    std::string u = without_trailing_slashes(trimmed(tolvane.url));
    if (u.rfind("wss://", 0) == 0) return "https://" + u.substr(6);
    if (u.rfind("ws://", 0) == 0) return "http://" + u.substr(5);
    return u;
  }
  if (mode == "remote" && self_hosted_on(*this))
    return "http://" + remote.host + ":" + std::to_string(remote.bridge_port);
  // Also reached in remote mode with no usable relay, where bridge_url answers none; a caller
  // cannot tell from this address whether a relay is configured.
  return "http://127.0.0.1:" + std::to_string(local_port);
}

std::string BridgeConfig::display_device_name() const {
  if (auto d = trimmed(device_name); !d.empty()) return d;
  if (auto n = trimmed(share.name); !n.empty()) return n;
  if (tolvane.enabled && !tolvane.service.empty()) return tolvane.service;
  // This member defaults to "tolvane", so the last line is reached only when the stored remote
  // block left the service empty.
  if (!remote.service.empty()) return remote.service;
  return "tolvane";
}

BridgeConfig update(const fs::path& data_dir, const std::function<bool(BridgeConfig&)>& change) {
  // The lock is held while `change` runs, so `change` must not call update or
  // load_or_create_system_id: either would lock the same mutex again on this thread.
  std::lock_guard g(settings_lock());
  BridgeConfig cfg = BridgeConfig::load(data_dir);
  // When `change` answers false the file stays as it was, yet the returned record still carries
  // whatever edits it made.
  if (change(cfg)) cfg.save(data_dir);
  return cfg;
}

std::string load_or_create_system_id(const fs::path& data_dir) {
  std::lock_guard g(settings_lock());
  fs::path path = data_dir / "config" / "system.json";
  auto text = stores::read_store_text(path);
  // A file that does not parse, is no object or has no non-empty string identifier counts as
  // absent and is replaced below.
  if (text.state == stores::FileState::Ok) {
    if (auto v = core::json::parse(text.text); v && v->is_object()) {
      auto it = v->find("system_id");
      if (it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    }
  }
  // Four random bytes give eight digits, as in "s03af91c2".
  std::string id = "s" + core::random_hex(4);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  Json doc = Json::object();
  doc["system_id"] = id;
  // The outcome of the write is not checked, so the identifier is returned even if it could not be
  // stored, and a later call would then make a different one.
  stores::atomic_write_text(path, core::json::dump_compact(doc));
  return id;
}

std::string generate_token() { return core::random_hex(24); }

bool token_compare(const std::string& presented, const std::string& expected) {
  std::string_view p = core::text::trim(presented);
  static constexpr std::string_view kPrefix = "sha256:";
  // A presented value with this prefix is compared only as a digest. A stored token that itself
  // begins with "sha256:" is therefore not matched by presenting it literally.
  if (p.size() >= kPrefix.size() && p.substr(0, kPrefix.size()) == kPrefix) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), digest);
    std::string hex = core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    // The digest is 32 bytes, so only 64 digits can match, and upper-case digits do not, as the
    // comparison is exact.
    return same_text(core::text::trim(p.substr(kPrefix.size())), hex);
  }
  return same_text(p, core::text::trim(expected));
}

}  // namespace bridge_config
