/*
 * Decides whether the text of a filter file may be used, and hands that text back together with
 * the verdict. check_trust_with_content reads the file once, finds its canonical path in the JSON
 * store loaded by read_store, and compares hashes. The returned content is the same buffer that
 * was hashed, so a change on disk after the read cannot slip in between check and use. An
 * environment override skips the store, but only when a CI variable is set as well. The code here
 * only reads the store.
 */
#include "zaz/trust.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/unicode.hpp"
#include "zaz/config.hpp"

namespace zaz::hooks {

namespace fs = std::filesystem;

// The project path is relative and so depends on the working directory. The global entry is left
// out when there is no config directory.
std::vector<std::pair<std::string, fs::path>> gated_filter_paths_labeled() {
  std::vector<std::pair<std::string, fs::path>> out;
  out.emplace_back("project", fs::path(".zaz/filters.toml"));
  if (auto dir = conf::config_dir()) out.emplace_back("global", *dir / "zaz" / "filters.toml");
  return out;
}

// Writes two lowercase hex digits per byte, high half first, so 0xAF gives "af" and the result has
// 64 characters. Stored hashes are compared as plain strings and must have this same form.
std::string compute_hash_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

::core::Result<fs::path> store_path() {
  auto dir = conf::data_local_dir();
  if (!dir) return ::core::fail("Cannot determine local data directory");
  return *dir / "zaz" / "trusted_filters.json";
}

::core::Result<std::string> canonical_key(const fs::path& path) {
  std::error_code ec;
  // canonical resolves symbolic links and dot components, so one file has one key however it is
  // reached. It fails for a path that does not exist.
  fs::path canon = fs::canonical(path, ec);
  if (ec) return ::core::fail("Cannot resolve path: " + path.string());
  return ::core::text::repair_utf8(canon.string());
}

namespace {

std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file sets the fail bit on ss, not on in, so it yields an empty string and not
  // nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// nlohmann keeps the last of two equal keys; the store treats them as a fault.
bool has_duplicate_keys(const std::string& text) {
  bool dup = false;
  // One list of keys per open object, innermost last. {"a":{"a":1}} is therefore accepted, while
  // {"a":1,"a":2} is a duplicate.
  std::vector<std::vector<std::string>> seen;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) seen.emplace_back();
    else if (ev == E::object_end && !seen.empty()) seen.pop_back();
    else if (ev == E::key && !seen.empty()) {
      const std::string k = parsed.get<std::string>();
      for (const auto& s : seen.back()) dup = dup || s == k;
      seen.back().push_back(k);
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, which the return line reports as
  // a fault too.
  auto j = nlohmann::json::parse(text, cb, false);
  return dup || j.is_discarded();
}

// Only the presence of a variable counts, not what it says.
bool ci_detected() {
  for (const char* var : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "JENKINS_URL", "BUILDKITE"}) {
    const char* v = std::getenv(var);
    if (v && ::core::text::is_valid_utf8(v)) return true;
  }
  return false;
}

}  // namespace

::core::Result<TrustStore> read_store() {
  auto path = store_path();
  if (!path.ok()) return path.error();
  struct stat st;
  // No store file yet is the normal first state and gives an empty store, which trusts nothing.
  if (::stat(path->c_str(), &st) != 0) return TrustStore{};
  auto bytes = read_bytes(*path);
  if (!bytes || !::core::text::is_valid_utf8(*bytes)) return ::core::fail("Failed to read trust store: " + path->string());
  auto bad = ::core::fail("Failed to parse trust store: " + path->string());
  if (has_duplicate_keys(*bytes)) return bad;
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j.contains("trusted")) return bad;
  const auto& v = j["version"];
  // The range is checked before the cast below, which would otherwise turn 4294967296 into 0.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) return bad;
  if (!j["trusted"].is_object()) return bad;
  TrustStore store;
  store.version = static_cast<uint32_t>(v.get<uint64_t>());
  // A single malformed entry rejects the whole store; no partial store is returned.
  for (const auto& [key, e] : j["trusted"].items()) {
    if (!e.is_object() || !e.contains("sha256") || !e.contains("trusted_at") || !e["sha256"].is_string() ||
        !e["trusted_at"].is_string())
      return bad;
    store.trusted[key] = {e["sha256"].get<std::string>(), e["trusted_at"].get<std::string>()};
  }
  return store;
}

::core::Result<TrustCheck> check_trust_with_content(const fs::path& path) {
  using K = TrustStatus::Kind;
  // Only the exact value "1" asks for the override. Outside CI it prints a warning and the normal
  // check goes on.
  const char* override_var = std::getenv("ZAZ_TRUST_PROJECT_FILTERS");
  if (override_var && std::string_view(override_var) == "1") {
    if (ci_detected()) {
      auto bytes = read_bytes(path);
      if (!bytes || !::core::text::is_valid_utf8(*bytes)) return ::core::fail("Failed to read filter: " + path.string());
      return TrustCheck{{K::EnvOverride, {}, {}}, std::move(*bytes)};
    }
    std::fputs("[zaz] WARNING: ZAZ_TRUST_PROJECT_FILTERS=1 ignored (CI environment not detected)\n", stderr);
  }
  auto bytes = read_bytes(path);
  // A file that cannot be read is reported as Untrusted without content, not as an error.
  if (!bytes) return TrustCheck{};
  auto key = canonical_key(path);
  if (!key.ok()) return key.error();
  TrustStore store;
  auto read = read_store();
  if (read.ok()) {
    store = std::move(*read);
  } else {
    // The check continues with the empty store, so the lookup below finds nothing and the file
    // stays untrusted.
    std::fprintf(stderr, "[zaz] WARNING: trust store unreadable (%s), treating all filters as untrusted\n",
                 read.error().message.c_str());
  }
  auto it = store.trusted.find(*key);
  if (it == store.trusted.end()) return TrustCheck{};
  std::string actual = compute_hash_bytes(*bytes);
  if (actual != it->second.sha256) return TrustCheck{{K::ContentChanged, it->second.sha256, actual}, std::nullopt};
  // Runs after the hash comparison, so an edited file is reported as ContentChanged even if its
  // new bytes are not valid UTF-8.
  if (!::core::text::is_valid_utf8(*bytes)) {
    std::fprintf(stderr, "[zaz] WARNING: trusted filter %s is not valid UTF-8 \xE2\x80\x94 treating as untrusted\n",
                 path.string().c_str());
    return TrustCheck{};
  }
  return TrustCheck{{K::Trusted, {}, {}}, std::move(*bytes)};
}

}  // namespace zaz::hooks
