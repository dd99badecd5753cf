/*
 * Locates the settings file, reads it whole and maps its TOML tables onto Config, turning syntax
 * and mapping errors into the text of a failed Result. load resolves the path, reads the bytes and
 * checks the encoding, then hands the text to parse. parse starts from a default Config and
 * overwrites it table by table, so a table left out keeps its defaults. The getters report a bad
 * value by throwing MapError, which parse catches.
 */
#include "zaz/config.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "core/unicode.hpp"

namespace zaz::conf {

namespace fs = std::filesystem;

FilterConfig FilterConfig::default_config() {
  return {{".git", "node_modules", "target", "__pycache__", ".venv", "vendor"}, {"*.lock", "*.min.js", "*.min.css"}};
}

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  // The strings in pw point into this buffer, so the path is built from pw_dir while buf is still
  // alive. An entry that needs more room makes getpwuid_r fail, and the home is then unknown.
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null res when the user has no entry, so the return value alone
  // does not prove a hit.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return fs::path(res->pw_dir);
  return std::nullopt;
}

namespace {
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A relative value is treated as if it were unset: XDG_CONFIG_HOME=conf gives .config under the
  // home directory.
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> data_local_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

// With no configuration directory known, the path is ./zaz/config.toml, relative to the working
// directory.
fs::path get_config_path() { return config_dir().value_or(fs::path(".")) / "zaz" / "config.toml"; }

namespace {

// Thrown by the mapping helpers and caught in parse; the message is complete, position included.
struct MapError {
  std::string message;
};

// Empty when the node carries no source position, so it can be appended to a message
// unconditionally.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  if (!src.begin) return "";
  return " at line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column);
}

// Null means the table is absent and its defaults stand; a key of that name with another type,
// such as tracking = 1, is an error instead.
const toml::table* table_of(const toml::table& root, std::string_view key) {
  const toml::node* n = root.get(key);
  if (!n) return nullptr;
  if (!n->is_table()) throw MapError{"invalid type for `" + std::string(key) + "`: expected a table" + where(*n)};
  return n->as_table();
}

// Defaults do not fill gaps in a table that is present: a display table with just colors fails
// with a missing `emoji`, reported at the table's own position.
const toml::node& required(const toml::table& t, std::string_view table, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) throw MapError{"missing field `" + std::string(key) + "` in `" + std::string(table) + "`" + where(t)};
  return *n;
}

bool get_bool(const toml::node& n, std::string_view key) {
  if (!n.is_boolean()) throw MapError{"invalid type for `" + std::string(key) + "`: expected a boolean" + where(n)};
  return n.as_boolean()->get();
}

uint64_t get_uint(const toml::node& n, std::string_view key, uint64_t max) {
  if (!n.is_integer()) throw MapError{"invalid type for `" + std::string(key) + "`: expected an integer" + where(n)};
  int64_t v = n.as_integer()->get();
  // The sign is tested before the cast because -1 would become 18446744073709551615, which passes
  // a limit of kU64. With kU32 as the limit, 4294967296 is the first value refused.
  if (v < 0 || static_cast<uint64_t>(v) > max)
    throw MapError{"invalid value for `" + std::string(key) + "`: out of range" + where(n)};
  return static_cast<uint64_t>(v);
}

std::string get_string(const toml::node& n, std::string_view key) {
  if (!n.is_string()) throw MapError{"invalid type for `" + std::string(key) + "`: expected a string" + where(n)};
  return n.as_string()->get();
}

std::vector<std::string> get_strings(const toml::node& n, std::string_view key) {
  if (!n.is_array()) throw MapError{"invalid type for `" + std::string(key) + "`: expected an array" + where(n)};
  std::vector<std::string> out;
  // One element that is not a string rejects the whole list; the message names the array's key but
  // gives the element's position.
  for (const auto& e : *n.as_array()) out.push_back(get_string(e, key));
  return out;
}

// TOML integers are signed 64-bit, so with this limit the sign test alone decides.
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

}  // namespace

::core::Result<Config> Config::parse(std::string_view text, const std::string& source) {
  Config c;
  try {
    toml::table root = toml::parse(text, source);
    if (const auto* t = table_of(root, "tracking")) {
      c.tracking.enabled = get_bool(required(*t, "tracking", "enabled"), "enabled");
      c.tracking.history_days = static_cast<uint32_t>(get_uint(required(*t, "tracking", "history_days"), "history_days", kU32));
      if (const auto* n = t->get("database_path")) c.tracking.database_path = fs::path(get_string(*n, "database_path"));
    }
    if (const auto* t = table_of(root, "display")) {
      c.display.colors = get_bool(required(*t, "display", "colors"), "colors");
      c.display.emoji = get_bool(required(*t, "display", "emoji"), "emoji");
      c.display.max_width = get_uint(required(*t, "display", "max_width"), "max_width", kU64);
    }
    if (const auto* t = table_of(root, "filters")) {
      // A list from the file replaces the default list and is not added to it: ignore_dirs =
      // ["out"] no longer holds ".git".
      c.filters.ignore_dirs = get_strings(required(*t, "filters", "ignore_dirs"), "ignore_dirs");
      c.filters.ignore_files = get_strings(required(*t, "filters", "ignore_files"), "ignore_files");
    }
    if (const auto* t = table_of(root, "tee")) {
      c.tee.enabled = get_bool(required(*t, "tee", "enabled"), "enabled");
      const toml::node& m = required(*t, "tee", "mode");
      std::string mode = get_string(m, "mode");
      // The comparison is exact, so "Always" is refused as an unknown variant.
      if (mode == "failures") c.tee.mode = TeeMode::Failures;
      else if (mode == "always") c.tee.mode = TeeMode::Always;
      else if (mode == "never") c.tee.mode = TeeMode::Never;
      else throw MapError{"unknown variant `" + mode + "`, expected one of `failures`, `always`, `never`" + where(m)};
      c.tee.max_files = get_uint(required(*t, "tee", "max_files"), "max_files", kU64);
      c.tee.max_file_size = get_uint(required(*t, "tee", "max_file_size"), "max_file_size", kU64);
      if (const auto* n = t->get("directory")) c.tee.directory = fs::path(get_string(*n, "directory"));
    }
    if (const auto* t = table_of(root, "telemetry")) {
      c.telemetry.enabled = get_bool(required(*t, "telemetry", "enabled"), "enabled");
      // Left empty when the key is absent, which keeps "not answered" distinct from an explicit
      // false.
      if (const auto* n = t->get("consent_given")) c.telemetry.consent_given = get_bool(*n, "consent_given");
      if (const auto* n = t->get("consent_date")) c.telemetry.consent_date = get_string(*n, "consent_date");
    }
    // Both keys are optional here, so an empty hooks table is accepted, unlike an empty limits
    // table.
    if (const auto* t = table_of(root, "hooks")) {
      if (const auto* n = t->get("exclude_commands")) c.hooks.exclude_commands = get_strings(*n, "exclude_commands");
      if (const auto* n = t->get("transparent_prefixes")) c.hooks.transparent_prefixes = get_strings(*n, "transparent_prefixes");
    }
    if (const auto* t = table_of(root, "limits")) {
      c.limits.grep_max_results = get_uint(required(*t, "limits", "grep_max_results"), "grep_max_results", kU64);
      c.limits.grep_max_per_file = get_uint(required(*t, "limits", "grep_max_per_file"), "grep_max_per_file", kU64);
      c.limits.status_max_files = get_uint(required(*t, "limits", "status_max_files"), "status_max_files", kU64);
      c.limits.status_max_untracked = get_uint(required(*t, "limits", "status_max_untracked"), "status_max_untracked", kU64);
      c.limits.passthrough_max_chars = get_uint(required(*t, "limits", "passthrough_max_chars"), "passthrough_max_chars", kU64);
    }
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
    return ::core::fail(msg.str());
  } catch (const MapError& e) {
    // The partly filled c is abandoned on either error, so a caller gets a complete Config or a
    // message.
    return ::core::fail(e.message);
  }
  return c;
}

::core::Result<Config> Config::load() {
  fs::path path = get_config_path();
  struct stat st;
  // A failing stat yields the defaults without an error, while a file that is there but cannot be
  // opened is reported below.
  if (::stat(path.c_str(), &st) != 0) return Config{};
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ::core::fail("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  // Opening a directory as a stream can succeed, hence the separate test; the ec overload keeps it
  // from throwing. The test looks at `in` and not at ss, because copying an empty file sets the
  // fail bit on ss. An empty file therefore parses as an empty document and gives the defaults.
  if (in.bad() || fs::is_directory(path, ec)) return ::core::fail("cannot read " + path.string() + ": is a directory or unreadable");
  std::string text = ss.str();
  if (!::core::text::is_valid_utf8(text)) return ::core::fail("stream did not contain valid UTF-8");
  return parse(text, path.string());
}

}  // namespace zaz::conf
