/*
 * Turns the text of adapter.json into a WebAdapter, checks that against its skill folder and name,
 * and reads script files from the folder. Reading goes top down: slots lays out a record's values
 * in field order, and small typed readers copy them into the struct, with the first error ending
 * the whole read. load wraps read for a folder and reduces an error to none. Neither of them runs
 * validate, so a caller that needs the scripts, name and hosts checked must call it separately.
 * validate and read_script both find scripts through resolve_script, which keeps paths inside the
 * folder.
 */
#include "skills/adapter/adapter.hpp"

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace skills::adapter {

namespace {

using core::json::Json;
using Status = core::Status;
namespace fs = std::filesystem;

core::Error err(std::string m) { return core::Error(std::move(m)); }

// The values of one record in its field order: from an object (unknown keys ignored, a
// repeated key refused) or from an array of values (missing trailing values absent, extra
// values refused). An absent value is a null pointer.
core::Result<std::vector<const Json*>> slots(const Json& v, std::initializer_list<const char*> names,
                                             const char* record) {
  std::vector<const char*> keys(names);
  // The pointers lead into `v`, so the parsed document must outlive them. A JSON null still gives
  // a non-null pointer; only a missing value gives a null one, and the readers rely on that
  // difference.
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (it.key() != keys[i]) continue;
        if (out[i]) return err(std::string("duplicate field `") + keys[i] + "` in " + record);
        out[i] = &it.value();
      }
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > keys.size()) return err(std::string("too many values for ") + record);
    // Position alone decides the field here, so the order of names in each reader is part of the
    // file format. With the names kind, param, route, the array ["a", "b"] gives kind "a", param
    // "b" and no route.
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return err(std::string("invalid type for ") + record);
}

// A missing value leaves `out` at its default, but a JSON null is refused because it is not a
// string.
Status text(const Json* j, std::string& out) {
  if (!j) return {};
  if (!j->is_string()) return err("expected a string");
  out = j->get<std::string>();
  return {};
}

// Null and a missing key both leave `out` empty, while "" is kept as a present, empty string.
// validate depends on this: it skips an interface without an adapter but refuses one whose adapter
// is "".
Status opt_text(const Json* j, std::optional<std::string>& out) {
  if (!j || j->is_null()) return {};
  std::string s;
  TV_CHECK(text(j, s));
  out = std::move(s);
  return {};
}

Status boolean(const Json* j, bool& out) {
  if (!j) return {};
  if (!j->is_boolean()) return err("expected a boolean");
  out = j->get<bool>();
  return {};
}

template <class T>
Status whole(const Json* j, T& out, uint64_t max) {
  if (!j) return {};
  uint64_t v;
  // The parser may hold a non-negative integer as unsigned or signed, so both are accepted.
  // Negative numbers and floating-point values are refused.
  if (j->is_number_unsigned()) v = j->get<uint64_t>();
  else if (j->is_number_integer() && j->get<int64_t>() >= 0) v = static_cast<uint64_t>(j->get<int64_t>());
  else return err("expected a whole number");
  // The limit is tested in 64 bits before the narrowing cast, so `max` must fit in T. For a 16-bit
  // field with limit 65535, 70000 is refused here instead of wrapping to 4464.
  if (v > max) return err("number out of range");
  out = static_cast<T>(v);
  return {};
}

Status texts(const Json* j, std::vector<std::string>& out) {
  if (!j) return {};
  if (!j->is_array()) return err("expected a list");
  for (const auto& e : *j) {
    std::string s;
    // The address of an element is never null, so a null in the list counts as a non-string and
    // fails the read.
    TV_CHECK(text(&e, s));
    out.push_back(std::move(s));
  }
  return {};
}

// Maps keep the later of two values for a repeated key.
template <class T, class F>
Status map_of(const Json* j, std::map<std::string, T>& out, F read) {
  if (!j) return {};
  if (!j->is_object()) return err("expected a map");
  for (auto it = j->begin(); it != j->end(); ++it) {
    T v{};
    // `read` gets a non-null pointer even for a JSON null, so it has to decide about null itself:
    // text refuses it, and the interface reader in WebAdapter::read tests for it.
    TV_CHECK(read(&it.value(), v));
    out[it.key()] = std::move(v);
  }
  return {};
}

// Like the other record readers, this dereferences `j` without a test. Its callers, here
// opt_record, must have dealt with a missing value first.
Status read_ref(const Json* j, AdapterRef& r) {
  auto s = TV_TRY(slots(*j, {"adapter"}, "AdapterRef"));
  return text(s[0], r.adapter);
}

Status read_peer(const Json* j, PeerIdSpec& r) {
  auto s = TV_TRY(slots(*j, {"kind", "param", "route"}, "PeerIdSpec"));
  TV_CHECK(text(s[0], r.kind));
  TV_CHECK(text(s[1], r.param));
  return text(s[2], r.route);
}

Status read_markers(const Json* j, OutgoingMarkers& r) {
  auto s = TV_TRY(slots(*j, {"classes", "aria_labels", "data_testids", "note"}, "OutgoingMarkers"));
  TV_CHECK(texts(s[0], r.classes));
  TV_CHECK(texts(s[1], r.aria_labels));
  TV_CHECK(texts(s[2], r.data_testids));
  return text(s[3], r.note);
}

Status read_monitor(const Json* j, MonitorSpec& r) {
  auto s = TV_TRY(slots(*j, {"adapter", "route", "needs_open_chat", "uid"}, "MonitorSpec"));
  TV_CHECK(text(s[0], r.adapter));
  TV_CHECK(text(s[1], r.route));
  TV_CHECK(boolean(s[2], r.needs_open_chat));
  return text(s[3], r.uid);
}

Status read_login(const Json* j, AdapterLogin& r) {
  auto s = TV_TRY(slots(*j, {"kind", "start", "submit"}, "AdapterLogin"));
  TV_CHECK(text(s[0], r.kind));
  TV_CHECK(opt_text(s[1], r.start));
  return opt_text(s[2], r.submit);
}

// A record value that is required to be present when its key is (null refused).
template <class T, class F>
Status record(const Json* j, T& out, F read) {
  // A missing record keeps its defaults and is no error at this stage. A file without "platform",
  // for example, reads well with an empty slug, and validate then refuses it.
  if (!j) return {};
  if (j->is_null()) return err("null where a record is required");
  return read(j, out);
}

// A record value that admits null as absent.
template <class T, class F>
Status opt_record(const Json* j, std::optional<T>& out, F read) {
  if (!j || j->is_null()) return {};
  // Reading into a local keeps `out` empty when the record fails. An empty object still yields a
  // present record with default members, unlike null.
  T v{};
  TV_CHECK(read(j, v));
  out = std::move(v);
  return {};
}

Status read_network(const Json* j, AdapterNetwork& r) {
  auto s = TV_TRY(slots(*j, {"transport", "connect", "login"}, "AdapterNetwork"));
  TV_CHECK(text(s[0], r.transport));
  TV_CHECK(opt_text(s[1], r.connect));
  return opt_record(s[2], r.login, read_login);
}

Status read_arg(const Json* j, AdapterArg& r) {
  auto s = TV_TRY(slots(*j, {"name", "description", "required"}, "AdapterArg"));
  TV_CHECK(text(s[0], r.name));
  TV_CHECK(text(s[1], r.description));
  return boolean(s[2], r.required);
}

Status read_api(const Json* j, ApiTemplate& r) {
  auto s = TV_TRY(slots(*j,
                        {"method", "url_template", "request_headers", "body_template",
                         "expected_status", "response_shape", "arg_placeholders"},
                        "ApiTemplate"));
  TV_CHECK(text(s[0], r.method));
  TV_CHECK(text(s[1], r.url_template));
  TV_CHECK(map_of(s[2], r.request_headers, text));
  TV_CHECK(text(s[3], r.body_template));
  // 65535 is the largest value of the uint16_t member; the limit and the member's type must change
  // together.
  TV_CHECK(whole(s[4], r.expected_status, 65535));
  TV_CHECK(texts(s[5], r.response_shape));
  return texts(s[6], r.arg_placeholders);
}

Status read_interface(const Json* j, AdapterInterface& r) {
  auto s = TV_TRY(slots(*j, {"title", "args", "api", "server", "adapter", "verify"}, "AdapterInterface"));
  TV_CHECK(text(s[0], r.title));
  if (s[1]) {
    // Only a missing key means no arguments; an explicit null is not a list and is refused.
    if (!s[1]->is_array()) return err("expected a list");
    for (const auto& e : *s[1]) {
      if (e.is_null()) return err("null where a record is required");
      AdapterArg a;
      TV_CHECK(read_arg(&e, a));
      r.args.push_back(std::move(a));
    }
  }
  TV_CHECK(opt_record(s[2], r.api, read_api));
  TV_CHECK(opt_text(s[3], r.server));
  TV_CHECK(opt_text(s[4], r.adapter));
  return text(s[5], r.verify);
}

Status read_platform(const Json* j, AdapterPlatform& r) {
  auto s = TV_TRY(slots(*j, {"slug", "home", "family", "routes", "api_hosts"}, "AdapterPlatform"));
  TV_CHECK(text(s[0], r.slug));
  TV_CHECK(text(s[1], r.home));
  TV_CHECK(text(s[2], r.family));
  TV_CHECK(map_of(s[3], r.routes, text));
  return texts(s[4], r.api_hosts);
}

Status read_identity(const Json* j, AdapterIdentity& r) {
  auto s = TV_TRY(slots(*j, {"self", "session", "peer_id", "outgoing_markers"}, "AdapterIdentity"));
  TV_CHECK(opt_record(s[0], r.self, read_ref));
  TV_CHECK(opt_record(s[1], r.session, read_ref));
  TV_CHECK(opt_record(s[2], r.peer_id, read_peer));
  // Unlike its three neighbours, this member is not optional, so null is an error, and a missing
  // key leaves empty lists and an empty note.
  return record(s[3], r.outgoing_markers, read_markers);
}

Status read_monitors(const Json* j, AdapterMonitors& r) {
  auto s = TV_TRY(slots(*j, {"inbox", "history"}, "AdapterMonitors"));
  TV_CHECK(opt_record(s[0], r.inbox, read_monitor));
  return opt_record(s[1], r.history, read_monitor);
}

// Strips ASCII white space only and returns a copy, so the result does not depend on the viewed
// text. Text made up of blanks becomes empty.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (a < b && ws(s[a])) ++a;
  while (b > a && ws(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Folds only A to Z; other bytes, including those of multi-byte UTF-8 letters, must be identical.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> read_utf8_file(const fs::path& p) {
  // Binary mode keeps line endings as stored, so the text and its UTF-8 check see the file's own
  // bytes.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets the fail state on `ss`, not on `in`, so it comes back as an empty string
  // and not as none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = ss.str();
  if (!core::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

Status script_check(const fs::path& dir, const std::string& label, const std::string& path) {
  auto resolved = resolve_script(dir, path);
  auto head = "adapter.json: " + label + " '" + path + "' ";
  if (!resolved) return err(head + "escapes the skill dir");
  std::error_code ec;
  // A folder also resolves to an existing path, so this test is what refuses it as a script.
  if (!fs::is_regular_file(*resolved, ec)) return err(head + "not found");
  auto size = fs::file_size(*resolved, ec);
  // The limit is inclusive: 65,536 bytes pass and 65,537 are refused, the same bound as in
  // read_script.
  if (!ec && size > kMaxScriptBytes) return err(head + "exceeds 64 KB");
  return {};
}

}  // namespace

std::string OutgoingMarkers::to_json() const {
  Json j = Json::object();
  j["classes"] = classes;
  j["aria_labels"] = aria_labels;
  j["data_testids"] = data_testids;
  j["note"] = note;
  return core::json::dump_compact(j);
}

core::Result<WebAdapter> WebAdapter::read(std::string_view text_in) {
  Json doc = TV_TRY(core::json::parse_strict(text_in));
  WebAdapter a;
  // `s` points into `doc`, which therefore has to stay alive to the end of the function. The
  // readers copy what they take, so the returned adapter does not need it.
  auto s = TV_TRY(slots(doc, {"format", "platform", "identity", "monitors", "observer", "interfaces", "network"},
                        "WebAdapter"));
  // The limit is the largest uint32_t. Any format number that fits is read; validate is what
  // insists on 1, so a missing format, left at 0, fails there.
  TV_CHECK(whole(s[0], a.format, 4294967295ull));
  TV_CHECK(record(s[1], a.platform, read_platform));
  TV_CHECK(record(s[2], a.identity, read_identity));
  TV_CHECK(record(s[3], a.monitors, read_monitors));
  TV_CHECK(opt_record(s[4], a.observer, read_ref));
  TV_CHECK(map_of(s[5], a.interfaces, [](const Json* j, AdapterInterface& r) {
    // map_of passes null values through, so they are caught here with the same message that record
    // gives.
    if (j->is_null()) return Status(err("null where a record is required"));
    return read_interface(j, r);
  }));
  TV_CHECK(opt_record(s[6], a.network, read_network));
  return a;
}

std::optional<WebAdapter> WebAdapter::load(const fs::path& skill_dir) {
  auto text = read_utf8_file(skill_dir / "adapter.json");
  if (!text) return std::nullopt;
  auto a = read(*text);
  // The reason for the failure is dropped here; a caller that wants to report it has to use read
  // on the text.
  if (!a.ok()) return std::nullopt;
  return std::move(a.value());
}

std::vector<std::string> WebAdapter::allowed_origins() const {
  std::vector<std::string> out;
  // The home address comes first, so it also leads the result, followed by the API hosts in file
  // order.
  std::vector<std::string> sources{platform.home};
  sources.insert(sources.end(), platform.api_hosts.begin(), platform.api_hosts.end());
  for (const auto& src : sources) {
    std::string t = trim(src);
    if (t.empty()) continue;
    // An entry without a scheme counts as https, and a port stays with the host: "host:8443/app"
    // has the host "host:8443" and gets the https scheme. Blank entries and those without a host
    // add nothing.
    std::string scheme = "https", rest = t;
    if (auto p = t.find("://"); p != std::string::npos) {
      scheme = t.substr(0, p);
      rest = t.substr(p + 3);
    }
    std::string host = trim(rest.substr(0, rest.find('/')));
    if (host.empty()) continue;
    std::string origin = scheme + "://" + host;
    if (std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(origin);
  }
  return out;
}

core::Status WebAdapter::validate(const fs::path& dir, std::string_view skill_name) const {
  if (format != 1) return err("adapter.json: unsupported format " + std::to_string(format));
  std::string slug = trim(platform.slug);
  if (slug.empty()) return err("adapter.json: platform.slug is required");
  // The folder's skill name must be the slug with this prefix, ignoring ASCII case: the slug
  // "chat" accepts "webapp-chat" and "WebApp-Chat", but not "chat".
  std::string expected = "webapp-" + slug;
  if (!iequals_ascii(skill_name, expected))
    return err("adapter.json: platform.slug '" + platform.slug + "' does not match skill name '" +
               std::string(skill_name) + "' (expected '" + expected + "')");
  // Gathers the single script references with their labels so that one loop checks them in a fixed
  // order; the label becomes part of the error text.
  const std::pair<const std::optional<std::string>, const char*> refs[] = {
      {identity.self ? std::optional(identity.self->adapter) : std::nullopt, "identity.self adapter"},
      {identity.session ? std::optional(identity.session->adapter) : std::nullopt, "identity.session adapter"},
      {monitors.inbox ? std::optional(monitors.inbox->adapter) : std::nullopt, "monitors.inbox adapter"},
      {monitors.history ? std::optional(monitors.history->adapter) : std::nullopt, "monitors.history adapter"},
      {observer ? std::optional(observer->adapter) : std::nullopt, "observer adapter"},
  };
  for (const auto& [path, label] : refs)
    if (path && !path->empty()) TV_CHECK(script_check(dir, label, *path));
  for (const auto& [name, itf] : interfaces) {
    // Here the path itself is optional, so only a missing one is skipped; an empty one reaches
    // resolve_script, which gives none, and fails.
    if (itf.adapter) TV_CHECK(script_check(dir, "interface '" + name + "' adapter", *itf.adapter));
    if (itf.api && !itf.api->url_template.empty()) {
      const std::string& t = itf.api->url_template;
      bool ok = false;
      for (const auto& o : allowed_origins()) {
        if (t.compare(0, o.size(), o) != 0) continue;
        // The origin must end where the template's host ends. Otherwise an origin ending in
        // "host.com" would also admit a template that goes on as "host.com.other". The length test
        // comes first so that the index stays inside the text. A relative template matches no
        // origin and is refused.
        if (t.size() == o.size() || t[o.size()] == '/' || t[o.size()] == '?' || t[o.size()] == '#') ok = true;
      }
      if (!ok)
        return err("adapter.json: interface '" + name +
                   "' api.url_template host not in platform.home/api_hosts");
    }
  }
  if (network) {
    // Endpoints are given by bare name: " ping " becomes "server/endpoints/ping.js".
    auto endpoint = [](const std::string& n) { return "server/endpoints/" + trim(n) + ".js"; };
    // Only the "socket" transport needs a connect script; when none is named, the file is
    // connect.js.
    if (network->transport == "socket")
      TV_CHECK(script_check(dir, "network.connect endpoint", endpoint(network->connect.value_or("connect"))));
    // A login with an empty kind counts as no login. Otherwise both steps need a script, by
    // default login_start.js and login_submit.js.
    if (network->login && !network->login->kind.empty()) {
      TV_CHECK(script_check(dir, "network.login.start endpoint",
                            endpoint(network->login->start.value_or("login_start"))));
      TV_CHECK(script_check(dir, "network.login.submit endpoint",
                            endpoint(network->login->submit.value_or("login_submit"))));
    }
  }
  return {};
}

std::optional<fs::path> resolve_script(const fs::path& dir, std::string_view rel_in) {
  std::string rel = trim(rel_in);
  // Joining an absolute path to `dir` would discard `dir` altogether, so a leading slash is
  // refused before the join.
  if (rel.empty() || rel[0] == '/') return std::nullopt;
  // This is a plain text test, so it also refuses two dots within a name, such as "a..b.js".
  if (rel.find("..") != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // canonical follows symbolic links and fails for a path that does not exist, so the comparison
  // below sees where the file really lies, and a link leading out of the folder is caught.
  fs::path target = fs::canonical(dir / rel, ec);
  if (ec) return std::nullopt;
  auto r = root.begin();
  auto t = target.begin();
  // Compares whole path components, not characters: the root /skills/a does not accept
  // /skills/ab/x, which a text prefix test would. The root itself passes, so callers still test
  // for a regular file.
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return std::nullopt;
  return target;
}

// Repeats the path, file type and size checks on each read, so a script changed after validate is
// still held to them. Every failure, including text that is not valid UTF-8, gives none without a
// reason.
std::optional<std::string> read_script(const fs::path& dir, std::string_view rel) {
  auto p = resolve_script(dir, rel);
  if (!p) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return std::nullopt;
  auto size = fs::file_size(*p, ec);
  if (!ec && size > kMaxScriptBytes) return std::nullopt;
  return read_utf8_file(*p);
}

}  // namespace skills::adapter
