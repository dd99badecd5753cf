/*
 * Obtains, keeps and renews the OAuth access tokens of tool servers. A sign-in has a fixed order:
 * begin_mcp_auth finds the endpoints and prepares the session, then run_mcp_auth_session listens
 * on the callback address, opens the browser, takes the code from the redirect, trades it for a
 * token and stores that as a JSON file. Later get_valid_mcp_token reads the file and refreshes a
 * token close to its expiry, writing the new one back. The token files carry the state between
 * these steps; the one variable shared in memory is the data directory, guarded by a mutex.
 */
#include "mcp/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "mcp/mod.hpp"
#include "net/http.hpp"

namespace mcp::oauth {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Guards data_dir_value, which set_data_dir may change while another thread works out a token
// path.
std::mutex data_dir_mu;
std::optional<fs::path> data_dir_value;

// The folder given to set_data_dir wins, then a non-empty TOLVANE_DATA_DIR, then ".tolvane" under
// HOME, and finally ".tolvane" under the working directory.
fs::path data_dir() {
  {
    std::lock_guard g(data_dir_mu);
    if (data_dir_value) return *data_dir_value;
  }
  if (const char* d = std::getenv("TOLVANE_DATA_DIR"); d && *d) return d;
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".tolvane";
  return fs::path(".") / ".tolvane";
}

// A name usable as one file name inside the folder, else its percent-encoded form.
std::string file_stem(const std::string& name) {
  // A slash would lead into another folder, so "a/b" is stored as "a%2Fb". A leading "%" also
  // forces encoding, which turns "%41" into "%2541" and keeps it apart from encoded names that
  // begin with "%".
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos && name.front() != '%';
  return plain ? name : percent_encode(name);
}

std::string status_text(int status) { return http_status_text(status); }

// Keys and values are encoded before joining, so an "&" or "=" inside a code or token cannot split
// a field.
std::string form_body(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

net::Request form_post(const std::string& url, std::string body) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(30);
  return req;
}

// The members of a token answer: access_token a text, refresh_token a text when present,
// expires_in an unsigned integer when present (null counts as absent).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> scope;  // read only from the code exchange's answer
};

// with_scope is false for a refresh: the scope member is then not even checked for its type, and
// refresh_mcp_token keeps the stored scope. Errors name the offending member, and the callers put
// their own context in front.
core::Result<TokenResponse> parse_token_response(const std::string& body, bool with_scope) {
  auto doc = core::json::parse(body);
  if (!doc.ok()) return std::move(doc).error();
  const Json& j = *doc;
  if (!j.is_object()) return core::fail("expected a JSON object");
  TokenResponse t;
  if (!j.contains("access_token") || !j["access_token"].is_string()) return core::fail("missing field `access_token`");
  t.access_token = j["access_token"].get<std::string>();
  if (j.contains("refresh_token") && !j["refresh_token"].is_null()) {
    if (!j["refresh_token"].is_string()) return core::fail("invalid type for `refresh_token`");
    t.refresh_token = j["refresh_token"].get<std::string>();
  }
  if (j.contains("expires_in") && !j["expires_in"].is_null()) {
    // A negative or fractional lifetime is refused here, as it could not be added to the unsigned
    // clock value later.
    if (!j["expires_in"].is_number_unsigned()) return core::fail("invalid type for `expires_in`: " + core::json::dump_compact(j["expires_in"]));
    t.expires_in = j["expires_in"].get<uint64_t>();
  }
  if (with_scope && j.contains("scope") && !j["scope"].is_null()) {
    if (!j["scope"].is_string()) return core::fail("invalid type for `scope`");
    t.scope = j["scope"].get<std::string>();
  }
  return t;
}

// Prefers the innermost cause, the most specific one, and falls back to a general text when no
// cause was recorded.
std::string transport_text(const net::TransportError& e) {
  return e.causes.empty() ? std::string("transport error") : e.innermost();
}

}  // namespace

void set_data_dir(const fs::path& dir) {
  std::lock_guard g(data_dir_mu);
  data_dir_value = dir;
}

// TOLVANE_MCP_TOKENS_DIR replaces the whole folder, so neither the data directory nor "mcp-tokens"
// is added to it. Reading and storing both come through here and therefore agree on the file.
fs::path token_path(const std::string& server_name) {
  fs::path dir;
  if (const char* d = std::getenv("TOLVANE_MCP_TOKENS_DIR")) dir = d;
  else dir = data_dir() / "mcp-tokens";
  return dir / (file_stem(server_name) + ".json");
}

// Absent members are written as null, which parse_token_json reads back as absent. expires_at is
// an absolute time in Unix seconds, unlike the relative expires_in of a server's answer.
std::string token_json(const McpToken& t) {
  Json j = Json::object();
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token ? Json(*t.refresh_token) : Json(nullptr);
  j["expires_at"] = t.expires_at ? Json(*t.expires_at) : Json(nullptr);
  j["scope"] = t.scope ? Json(*t.scope) : Json(nullptr);
  j["server_name"] = t.server_name;
  return j.dump(2);
}

core::Result<McpToken> parse_token_json(const std::string& text) {
  auto doc = core::json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  const Json& j = *doc;
  if (!j.is_object()) return core::fail("not an object");
  McpToken t;
  // Returns false only for a wrong type; a missing or null member leaves out empty and counts as
  // success.
  auto text_member = [&](const char* k, std::optional<std::string>& out) -> bool {
    if (!j.contains(k) || j[k].is_null()) return true;
    if (!j[k].is_string()) return false;
    out = j[k].get<std::string>();
    return true;
  };
  if (!j.contains("access_token") || !j["access_token"].is_string()) return core::fail("access_token");
  if (!j.contains("server_name") || !j["server_name"].is_string()) return core::fail("server_name");
  t.access_token = j["access_token"].get<std::string>();
  t.server_name = j["server_name"].get<std::string>();
  if (!text_member("refresh_token", t.refresh_token) || !text_member("scope", t.scope)) return core::fail("type");
  if (j.contains("expires_at") && !j["expires_at"].is_null()) {
    if (!j["expires_at"].is_number_unsigned()) return core::fail("expires_at");
    t.expires_at = j["expires_at"].get<uint64_t>();
  }
  return t;
}

// Missing, unreadable and malformed files all look the same to the caller: no token. That leads to
// a connection without a token, or to a new sign-in, rather than to an error.
std::optional<McpToken> get_mcp_token(const std::string& server_name) {
  std::error_code ec;
  const fs::path p = token_path(server_name);
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 1 MiB has been collected, which bounds the memory a misplaced
    // file can use.
    if (text.size() > (1u << 20)) break;  // no token file is this large
  }
  ::close(fd);
  // n is still positive after the size break, so a negative value here means that a read failed.
  if (n < 0) return std::nullopt;
  auto t = parse_token_json(text);
  if (!t.ok()) return std::nullopt;
  return std::move(t).value();
}

// The token's server_name picks the file, so it must be set before the call; an existing file for
// that server is overwritten.
core::Status store_mcp_token(const McpToken& token) {
  const fs::path p = token_path(token.server_name);
  if (p.has_parent_path()) {
    // Each missing folder is made owner-only.
    fs::path built;
    for (const auto& part : p.parent_path()) {
      built /= part;
      // The path is built up one part at a time, as mkdir creates a single level. EEXIST is the
      // normal case for the parts already there, and their permissions are left alone.
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(std::strerror(errno));
    }
  }
  // The mode given to open applies only when the file is created. The fchmod that follows narrows
  // a file that already existed, and it does so before the token is written.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(std::strerror(errno));
  ::fchmod(fd, 0600);
  const std::string body = token_json(token);
  size_t off = 0;
  // write may accept fewer bytes than asked, so off moves on by what was taken, and an interrupted
  // call is simply repeated.
  while (off < body.size()) {
    ssize_t w = ::write(fd, body.data() + off, body.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      return core::fail(why);
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result decides whether the store
  // succeeded.
  if (::close(fd) != 0) return core::fail(std::strerror(errno));
  return {};
}

// Three bytes become four characters of 6 bits each: "Man" gives "TWFu". The alphabet ends in "-"
// and "_" instead of "+" and "/", so the result can stand in a URL without encoding.
std::string base64url_no_pad(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One byte left over gives two characters ("M" gives "TQ") and two give three ("Ma" gives
  // "TWE"). The missing low bits are zero and no "=" is added.
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

// Hashes the verifier's characters, not the random bytes behind them, and encodes the 32 raw
// digest bytes rather than their hex form, as the S256 method requires.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// 32 bytes give 43 characters: ten groups of three make 40, and the two bytes left make 3 more.
// That is also the shortest length PKCE allows for a verifier, so fewer bytes would break the
// sign-in.
std::string random_url_safe_token() { return base64url_no_pad(core::random_bytes(32)); }

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char and index
  // outside hex. "/" becomes "%2F" and "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only the challenge goes into the URL; the verifier is held back until exchange_code. The
// challenge needs no encoding because its alphabet is already URL-friendly. The endpoint must not
// have a query of its own, as "?" is always added.
std::string build_mcp_auth_url(const std::string& authorization_endpoint, const std::string& redirect_uri,
                               const std::string& code_verifier, const std::string& state) {
  return authorization_endpoint + "?client_id=tolvane&redirect_uri=" + percent_encode(redirect_uri) +
         "&response_type=code&code_challenge=" + pkce_challenge(code_verifier) +
         "&code_challenge_method=S256&state=" + percent_encode(state);
}

std::string normalized_server_url(const std::string& url) {
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

McpOAuthMetadata fallback_oauth_metadata(const std::string& server_url) {
  const std::string b = normalized_server_url(server_url);
  return {b + "/oauth/authorize", b + "/oauth/token"};
}

// A failed request or a status outside 200 to 299 means that the server publishes no metadata, and
// the fallback endpoints are returned. A successful answer that is not JSON is an error instead.
// Members that are missing or not strings keep their fallback one by one.
core::Result<McpOAuthMetadata> fetch_oauth_metadata(const std::string& server_url) {
  const std::string b = normalized_server_url(server_url);
  McpOAuthMetadata m = fallback_oauth_metadata(server_url);
  net::Request req;
  req.url = b + "/.well-known/oauth-authorization-server";
  req.timeout = std::chrono::seconds(10);
  auto r = net::perform(req);
  if (!r.ok() || r.value().status < 200 || r.value().status > 299) return m;
  auto doc = core::json::parse(r.value().body);
  if (!doc.ok()) return core::fail("OAuth metadata parse error: " + doc.error().message);
  const Json& j = *doc;
  if (j.is_object()) {
    if (j.contains("authorization_endpoint") && j["authorization_endpoint"].is_string())
      m.authorization_endpoint = j["authorization_endpoint"].get<std::string>();
    if (j.contains("token_endpoint") && j["token_endpoint"].is_string())
      m.token_endpoint = j["token_endpoint"].get<std::string>();
  }
  return m;
}

// A system clock set before 1970 gives 0 instead of wrapping round to a huge unsigned time.
uint64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// redirect_uri must be the same text that went into the authorization URL, because OAuth servers
// compare the two. The returned token has no server_name yet; run_mcp_auth_session fills it in
// before storing.
core::Result<McpToken> exchange_code(const std::string& token_endpoint, const std::string& code,
                                     const std::string& code_verifier, const std::string& redirect_uri) {
  auto r = net::perform(form_post(token_endpoint, form_body({{"grant_type", "authorization_code"},
                                                             {"code", code},
                                                             {"code_verifier", code_verifier},
                                                             {"redirect_uri", redirect_uri}})));
  if (!r.ok()) return core::fail("exchange_code: request failed: " + transport_text(r.error()));
  const auto& resp = r.value();
  if (resp.status < 200 || resp.status > 299)
    return core::fail("exchange_code: HTTP " + status_text(resp.status) + " — " + resp.body);
  auto t = parse_token_response(resp.body, true);
  if (!t.ok()) return core::fail("exchange_code: bad JSON: " + t.error().message);
  McpToken out;
  out.access_token = t->access_token;
  out.refresh_token = t->refresh_token;
  // The lifetime becomes an absolute time: 3600 seconds received at 1000 expire at 4600. Without
  // expires_in the token has no expiry, and get_valid_mcp_token uses it as it is.
  if (t->expires_in) out.expires_at = now_unix() + *t->expires_in;
  out.scope = t->scope;
  return out;
}

core::Result<McpToken> refresh_mcp_token(const std::string& server_name, const std::string& token_endpoint) {
  auto stored = get_mcp_token(server_name);
  if (!stored) return core::fail("No stored token for " + server_name);
  if (!stored->refresh_token) return core::fail("Token for " + server_name + " has no refresh token");
  auto r = net::perform(
      form_post(token_endpoint, form_body({{"grant_type", "refresh_token"}, {"refresh_token", *stored->refresh_token}})));
  if (!r.ok()) return core::fail("refresh: request failed: " + transport_text(r.error()));
  const auto& resp = r.value();
  if (resp.status < 200 || resp.status > 299)
    return core::fail("refresh: HTTP " + status_text(resp.status) + " — " + resp.body);
  auto t = parse_token_response(resp.body, false);
  if (!t.ok()) return core::fail("error decoding response body: " + t.error().message);
  McpToken out;
  out.access_token = t->access_token;
  // A server may issue a new refresh token or leave it out, in which case the old one remains in
  // use. Dropping it here would make the next expiry require a new sign-in.
  out.refresh_token = t->refresh_token ? t->refresh_token : stored->refresh_token;
  if (t->expires_in) out.expires_at = now_unix() + *t->expires_in;
  out.scope = stored->scope;
  out.server_name = server_name;
  // Stored before it is returned, since the server may have retired the old refresh token. If the
  // store fails, the caller gets the error and not the token.
  if (auto s = store_mcp_token(out); !s.ok()) return std::move(s).error();
  return out;
}

// An empty optional means that there is no usable token and a sign-in is needed, while an error
// means that a refresh was tried and failed. The time is a parameter so that a caller can choose
// it.
core::Result<std::optional<std::string>> get_valid_mcp_token(const std::string& server_name, const std::string& url,
                                                             uint64_t now) {
  auto t = get_mcp_token(server_name);
  if (!t) return std::optional<std::string>();
  if (!t->expires_at) return std::optional<std::string>(t->access_token);
  // The 60 seconds keep a token from expiring while a request is on its way. At time 1000 a token
  // that expires at 1061 is still used, but one that expires at 1060 is refreshed.
  if (now + 60 < *t->expires_at) return std::optional<std::string>(t->access_token);
  if (!t->refresh_token) return std::optional<std::string>();
  auto meta = fetch_oauth_metadata(url);
  if (!meta.ok()) return std::move(meta).error();
  auto fresh = refresh_mcp_token(server_name, meta->token_endpoint);
  if (!fresh.ok()) return std::move(fresh).error();
  return std::optional<std::string>(fresh->access_token);
}

core::Result<std::optional<std::string>> get_valid_mcp_token(const std::string& server_name, const std::string& url) {
  return get_valid_mcp_token(server_name, url, now_unix());
}

}  // namespace mcp::oauth

// ---- The interactive sign-in ----

namespace mcp::oauth {

namespace {

using namespace std::chrono_literals;

// There is no Content-Length, so closing the connection marks the end of the body. The text says
// "finished" and not "succeeded" because it is sent before the callback has been checked.
constexpr const char* kCallbackAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "MCP OAuth authentication finished. You can close this tab.\r\n";

// host keeps the brackets of an IPv6 address, query comes without its "?", and port is empty when
// the URL names none.
struct SimpleUrl {
  std::string scheme, host, path, query;
  std::optional<uint16_t> port;
};

// "scheme://host[:port][/path][?query][#fragment]"; the error says what is wrong.
core::Result<SimpleUrl> parse_url(const std::string& text) {
  SimpleUrl u;
  const size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return core::fail("relative URL without a base");
  u.scheme = text.substr(0, colon);
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = colon + 3;
  const size_t end_auth = std::min(text.find_first_of("/?#", at), text.size());
  std::string authority = text.substr(at, end_auth - at);
  // Drops a "user:password@" part, whose colon would otherwise be mistaken for the one before the
  // port.
  if (auto a = authority.rfind('@'); a != std::string::npos) authority.erase(0, a + 1);
  const size_t pc = authority.rfind(':');
  // A colon followed by "]" lies inside an IPv6 address: "[::1]" has no port, whereas "[::1]:80"
  // has port 80.
  if (pc != std::string::npos && authority.find(']', pc) == std::string::npos) {
    const std::string port = authority.substr(pc + 1);
    authority.erase(pc);
    if (!port.empty()) {
      // The length test comes before std::stoul, so the number cannot overflow; 65535 passes and
      // 65536 is refused.
      if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
        return core::fail("invalid port number");
      u.port = static_cast<uint16_t>(std::stoul(port));
    }
  }
  if (authority.find_first_of(" \t\r\n<>\\^|") != std::string::npos) return core::fail("invalid domain character");
  u.host = authority;
  const size_t frag = std::min(text.find('#', end_auth), text.size());
  // Limited by the fragment's start, because a "?" after "#" belongs to the fragment and does not
  // open a query.
  const size_t q = std::min(text.find('?', end_auth), frag);
  u.path = text.substr(end_auth, q - end_auth);
  if (q < frag) u.query = text.substr(q + 1, frag - q - 1);
  if (u.path.empty() && (u.scheme == "http" || u.scheme == "https")) u.path = "/";
  return u;
}

std::optional<uint16_t> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "+" means a space in form encoding. A "%" without two hex digits behind it is kept as
    // written, so "a%2" stays "a%2".
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a form-encoded query.
std::optional<std::string> first_pair(const std::string& query, const std::string& key) {
  size_t i = 0;
  // Splitting at "&" and "=" happens before decoding, so a value holding "%26" stays whole. A key
  // without "=" gives an empty value, which differs from nullopt for a missing key. After the last
  // pair i becomes size + 1 and the loop ends.
  while (i <= query.size()) {
    size_t amp = std::min(query.find('&', i), query.size());
    std::string_view pair(query.data() + i, amp - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string k = form_decode(pair.substr(0, eq));
      if (k == key) return form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    i = amp + 1;
  }
  return std::nullopt;
}

// Waits for `fd` to become readable until `deadline` on `clock`, polling in short slices so
// a manual clock drives the limit.
enum class Ready { Yes, TimedOut, Failed };
Ready wait_readable(int fd, core::Clock& clock, core::Clock::time_point deadline) {
  while (true) {
    // The deadline is tested first, so once it has passed the answer is TimedOut even if data is
    // waiting.
    if (clock.now() >= deadline) return Ready::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r > 0) return Ready::Yes;
    // An interrupted poll goes round again; other failures leave errno set for the caller's
    // message.
    if (r < 0 && errno != EINTR) return Ready::Failed;
  }
}

// Closes its descriptor when the scope ends, including the early error returns. Keep it in place:
// a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

CallbackListener::~CallbackListener() {
  // A negative fd means that there is nothing to close, as after wait_for_authorization_code has
  // closed the socket early.
  if (fd >= 0) ::close(fd);
}

core::Status open_with_xdg_open(const std::string& url) {
  core::process::Options opts;
  opts.argv = {"xdg-open", url};
  opts.in = core::process::Stdio::Null;
  opts.out = core::process::Stdio::Inherit;
  opts.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(opts);
  if (!child) return std::move(child).error();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for up to five seconds so that a quick failure is reported. A launcher still running
  // after that counts as success.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = child->try_wait()) {
      if (st->success()) return {};
      return core::fail("xdg-open ended with " + st->describe());
    }
    std::this_thread::sleep_for(20ms);
  }
  child->detach();  // a browser kept in the foreground is left to the user
  return {};
}

// Prepares a sign-in without opening the browser. The port has to be known first, because the
// redirect address contains it and the authorization URL contains the redirect address.
core::Result<McpAuthSession> begin_mcp_auth(const std::string& server_name, const std::string& server_url) {
  auto meta = fetch_oauth_metadata(server_url);
  if (!meta.ok()) return std::move(meta).error();
  uint16_t port = 0;
  {
    // sin_port is zero, which asks the kernel for a free port, and getsockname then reads the one
    // it chose. The probe closes at the end of this block so that bind_callback_listener can bind
    // the same port.
    Fd probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (probe.fd < 0 || ::bind(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(probe.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return core::fail(std::string("Failed to allocate OAuth redirect port: ") + std::strerror(errno));
    port = ntohs(a.sin_port);
  }
  McpAuthSession s;
  s.server_name = server_name;
  s.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  // Two independent values: state travels through the browser and comes back in the redirect,
  // while the verifier goes only to the token endpoint.
  s.code_verifier = random_url_safe_token();
  s.state = random_url_safe_token();
  s.auth_url = build_mcp_auth_url(meta->authorization_endpoint, s.redirect_uri, s.code_verifier, s.state);
  // Moved out last, since the line above still reads the authorization endpoint.
  s.endpoints = std::move(meta).value();
  return s;
}

core::Result<CallbackListener> bind_callback_listener(const std::string& redirect_uri) {
  auto u = parse_url(redirect_uri);
  if (!u.ok()) return core::fail("Failed to parse redirect URI '" + redirect_uri + "': " + u.error().message);
  if (u->host.empty()) return core::fail("Redirect URI '" + redirect_uri + "' is missing host");
  // A redirect address without a port uses the default of its scheme: 80 for http, 443 for https.
  auto port = u->port ? u->port : default_port(u->scheme);
  if (!port) return core::fail("Redirect URI '" + redirect_uri + "' is missing port");
  CallbackListener l;
  l.host = u->host;
  l.path = u->path.empty() ? "/callback" : u->path;
  std::string host = u->host;
  // getaddrinfo expects "::1" and not "[::1]", so the brackets come off for the lookup, while
  // l.host keeps them for rebuilding a URL.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string where = u->host + ":" + std::to_string(*port);
  if (::getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &res) != 0 || !res)
    return core::fail("Failed to bind OAuth callback listener on " + where + ": could not resolve to any address");
  std::string last = "could not resolve to any address";
  // A name such as "localhost" may resolve to several addresses. The first one that can be bound
  // and listened on is used, and if none can, the last failure is reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // Lets the port be bound again while old connections on it are still in the TIME_WAIT state.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      l.fd = fd;
      break;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (l.fd < 0) return core::fail("Failed to bind OAuth callback listener on " + where + ": " + last);
  return l;
}

// Takes over the listener and serves one connection, whatever it turns out to be: a stray request
// uses up the attempt and ends in an error. The user has 180 seconds to finish in the browser
// before that connection must arrive.
core::Result<std::string> wait_for_authorization_code(CallbackListener listener, const std::string& expected_state,
                                                      core::Clock& clock) {
  switch (wait_readable(listener.fd, clock, clock.now() + 180s)) {
    case Ready::TimedOut: return core::fail("Timeout waiting for OAuth callback");
    case Ready::Failed: return core::fail(std::string("Failed to accept OAuth callback connection: ") + std::strerror(errno));
    case Ready::Yes: break;
  }
  Fd conn{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  if (conn.fd < 0) return core::fail(std::string("Failed to accept OAuth callback connection: ") + std::strerror(errno));
  ::close(std::exchange(listener.fd, -1));  // only this first connection is served

  // The request head, within 10 seconds and 8 KiB.
  const auto deadline = clock.now() + 10s;
  std::string head;
  bool line_done = false, head_done = false, eof = false;
  while (!head_done && !eof) {
    const Ready r = wait_readable(conn.fd, clock, deadline);
    // Picks the message by progress: until the first line feed arrives the request line is being
    // read, after that the headers.
    const char* stage = line_done ? "Failed to read OAuth callback headers: " : "Failed to read OAuth callback request: ";
    if (r == Ready::TimedOut) return core::fail(std::string(stage) + "timed out");
    if (r == Ready::Failed) return core::fail(std::string(stage) + std::strerror(errno));
    char buf[1024];
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::fail(std::string(stage) + std::strerror(errno));
    }
    // A client that closes early ends the loop without a blank line; whatever arrived is still
    // parsed below.
    if (n == 0) eof = true;
    head.append(buf, static_cast<size_t>(n));
    if (head.find('\n') != std::string::npos) line_done = true;
    // A blank line (after trimming) ends the head.
    size_t start = head.find('\n');
    // Looks at each complete line after the request line. In "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    // the last line is just "\r", which counts as blank. The scan restarts from the beginning
    // after each read, so a line split between two reads is still found.
    while (start != std::string::npos && !head_done) {
      size_t next = head.find('\n', start + 1);
      if (next == std::string::npos) break;
      std::string_view l(head.data() + start + 1, next - start - 1);
      if (l.find_first_not_of(" \t\r") == std::string_view::npos) head_done = true;
      start = next;
    }
    if (head.size() > 8192)
      return core::fail(std::string(line_done ? "Failed to read OAuth callback headers: " : "Failed to read OAuth callback request: ") +
                        "request head larger than 8 KiB");
  }
  const std::string request_line = head.substr(0, head.find('\n'));
  std::string target;
  {
    // Takes the second word of the request line: "GET /callback?code=x HTTP/1.1" gives
    // "/callback?code=x". With fewer than two words the target stays empty and later fails the
    // path comparison.
    size_t a = request_line.find_first_not_of(" \t\r");
    size_t b = a == std::string::npos ? a : request_line.find_first_of(" \t\r", a);
    size_t c = b == std::string::npos ? b : request_line.find_first_not_of(" \t\r", b);
    if (c != std::string::npos) target = request_line.substr(c, request_line.find_first_of(" \t\r", c) - c);
  }
  // The target is only a path and query, so the listener's host is put in front to make a full URL
  // that parse_url accepts.
  auto url = parse_url("http://" + listener.host + target);
  if (!url.ok()) return core::fail("Failed to parse OAuth callback URL '" + target + "': " + url.error().message);
  const std::string answer = kCallbackAnswer;
  size_t off = 0;
  while (off < answer.size()) {
    // MSG_NOSIGNAL turns a browser that has already closed the connection into an error return;
    // otherwise SIGPIPE would by default end the process.
    ssize_t w = ::send(conn.fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::string("Failed to write OAuth callback response: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(w);
  }
  if (url->path != listener.path)
    return core::fail("OAuth callback path mismatch: expected '" + listener.path + "', got '" + url->path + "'");
  auto state = first_pair(url->query, "state");
  // Compared before the code is read, so a code from a redirect that does not belong to this
  // session is never exchanged.
  if (!state || *state != expected_state) return core::fail("OAuth state mismatch — possible CSRF attack");
  auto code = first_pair(url->query, "code");
  // A redirect that reports a refusal instead of a code ends here, provided it carries the right
  // state.
  if (!code) return core::fail("OAuth callback did not contain an authorization code");
  return *code;
}

core::Result<McpAuthOutcome> run_mcp_auth_session(const McpAuthSession& s, const BrowserOpener& open, core::Clock& clock) {
  // Listening must begin before the browser opens, or a fast redirect would find the port closed.
  auto listener = bind_callback_listener(s.redirect_uri);
  if (!listener.ok()) return std::move(listener).error();
  if (auto o = open(s.auth_url); !o.ok()) return core::fail("Failed to open browser for OAuth: " + o.error().message);
  auto code = wait_for_authorization_code(std::move(listener).value(), s.state, clock);
  if (!code.ok()) return std::move(code).error();
  auto token = exchange_code(s.endpoints.token_endpoint, *code, s.code_verifier, s.redirect_uri);
  if (!token.ok()) return std::move(token).error();
  // exchange_code leaves the name empty, and store_mcp_token derives the file name from it, so it
  // has to be set between the two.
  token->server_name = s.server_name;
  if (auto st = store_mcp_token(*token); !st.ok())
    return core::fail("Failed to store MCP token for '" + s.server_name + "': " + st.error().message);
  return McpAuthOutcome{s.server_name, s.auth_url, s.redirect_uri, token_path(s.server_name)};
}

// Prepares and runs a sign-in in one call. The session is local, so its verifier and state are
// gone on return and a retry starts with new ones.
core::Result<McpAuthOutcome> run_mcp_auth_flow(const std::string& server_name, const std::string& server_url,
                                               const BrowserOpener& open, core::Clock& clock) {
  auto s = begin_mcp_auth(server_name, server_url);
  if (!s.ok()) return std::move(s).error();
  return run_mcp_auth_session(*s, open, clock);
}

}  // namespace mcp::oauth
