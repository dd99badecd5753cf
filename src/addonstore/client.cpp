/*
 * Sends requests to the add-on store and turns each outcome into a response for the API's own
 * caller. store_json_call adds the saved token, sends through StoreClient::send and wraps the
 * result: transport errors, oversized answers and statuses outside 200 to 299 become a 502 with ok
 * false, the rest a 200 with the answer under result. store_base chooses and checks the store's
 * address; store_json_call does not repeat that check, so its url should be built on that base.
 * version_gt stands apart and compares dotted version numbers.
 */
#include "addonstore/client.hpp"

#include <cstdlib>

#include "api/state.hpp"
#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/unicode.hpp"

namespace addonstore {

namespace {

// The host of an absolute address, without user information and port.
std::string url_host(std::string_view url) {
  size_t scheme = url.find("://");
  // Text without a scheme gives an empty host, which store_base refuses.
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The path, query and fragment go first, so an @ or a colon in them is not mistaken for user
  // information or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons, so it is cut at the bracket instead. Without a closing
  // bracket, npos + 1 wraps to 0 and the host comes out empty.
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return core::text::ascii_lower(rest.substr(0, rest.find(':')));
}

// The body as text by the character set the answer declares (UTF-8 when none).
std::string decode_body(const std::string& bytes, const net::Headers& headers) {
  std::string charset;
  if (auto ct = net::header_value(headers, "content-type")) {
    std::string lower = core::text::ascii_lower(*ct);
    if (size_t p = lower.find("charset="); p != std::string::npos) {
      charset = lower.substr(p + 8);
      charset = charset.substr(0, charset.find(';'));
      while (!charset.empty() && (charset.front() == '"' || charset.front() == ' ')) charset.erase(0, 1);
      while (!charset.empty() && (charset.back() == '"' || charset.back() == ' ')) charset.pop_back();
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252") {
    std::string out;
    // In Latin-1 the byte value is the code point, so 0xE9 becomes the two UTF-8 bytes of é.
    for (unsigned char c : bytes) core::text::append_utf8(out, c);
    return out;
  }
  return core::text::repair_utf8(bytes);
}

// Joins the causes in their given order, as in "connect failed: timed out".
std::string describe(const net::TransportError& e) {
  std::string out;
  for (const auto& cause : e.causes) {
    if (!out.empty()) out += ": ";
    out += cause;
  }
  return out.empty() ? "no answer" : out;
}

api::Response failure(std::string_view error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(error);
  return api::Response::json(502, j);
}

// Text that is not a plain number counts as 0: "+3" gives 3, but "1-beta" gives 0.
uint64_t version_piece(std::string_view piece) {
  piece = core::text::trim(piece);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently to a small number.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Empty pieces are kept as 0, so "1..2" gives 1, 0, 2, and the result has at least one piece.
std::vector<uint64_t> version_pieces(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    out.push_back(version_piece(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

core::Result<std::string> store_base() {
  std::string base;
  const char* value = std::getenv("TOLVANE_ADDON_STORE_URL");
  // Trailing slashes are dropped so that a path starting with a slash can be appended. An unset or
  // blank variable selects the default address.
  std::string_view text = value ? core::text::trim(value) : std::string_view();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  base = text.empty() ? auth_tolvane::maker_api_base() + "/api/addons" : std::string(text);
  // The default address passes through the same check as one from the environment.
  const std::string scheme = net::url_scheme(base);
  const std::string host = url_host(base);
  if (scheme == "https" && !host.empty()) return base;
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return base;
  return core::fail("the add-on store address must use https (http only on 127.0.0.1 or localhost): " + base);
}

// The string alternative means that no exchange was opened. A failure while reading the body still
// returns a StoreReply, with its status, an empty body and read_error set.
std::variant<StoreReply, std::string> StoreClient::send(net::Request req, size_t max_bytes, bool decode) const {
  req.timeout = timeout_;
  req.max_redirects = 0;  // the token goes to the store's own address only
  auto opened = net::open(req);
  if (!opened.ok()) return describe(opened.error());
  auto& stream = *opened.value();
  StoreReply reply;
  reply.status = stream.status();
  std::string bytes, chunk;
  for (;;) {
    auto r = stream.read(chunk, std::chrono::seconds(1));
    if (r == net::Stream::Read::Chunk) {
      // Checked before appending, so the buffer never grows past max_bytes. The early return
      // leaves the body empty but keeps the status.
      if (bytes.size() + chunk.size() > max_bytes) {
        reply.too_large = true;
        return reply;
      }
      bytes += chunk;
      continue;
    }
    if (r == net::Stream::Read::Idle) continue;  // the exchange's own time limit ends a stalled body
    if (r == net::Stream::Read::Failed) {  // an unreadable body counts as empty
      bytes.clear();
      reply.read_error = describe(stream.error());
    }
    break;
  }
  reply.body = decode ? decode_body(bytes, stream.headers()) : std::move(bytes);
  return reply;
}

StoreClient http_client() { return StoreClient(std::chrono::seconds(60)); }

api::Response store_failure(std::string_view error) { return failure(error); }

api::Response store_unreachable(std::string_view why) { return failure("store unreachable: " + std::string(why)); }

// The store's own text is preferred as the error; a blank body with status 404 gives "store http
// 404".
api::Response store_error(int status, std::string_view body) {
  std::string_view trimmed = core::text::trim(body);
  if (trimmed.empty()) return failure("store http " + std::to_string(status));
  return failure(trimmed);
}

api::Response store_json_call(const api::ApiState& st, const std::string& method, const std::string& url,
                              const std::optional<Json>& body) {
  StoreClient client = http_client();
  auto auth = auth_tolvane::load_auth(st.app->data_dir());
  net::Request req;
  req.method = method;
  req.url = url;
  // Without a saved token the request is sent without an Authorization header.
  if (!auth.api_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + auth.api_token);
  if (body) {
    req.body = core::json::dump_compact(*body);
    req.headers.emplace_back("Content-Type", "application/json");
    req.send_body = true;
  }
  auto sent = client.send(std::move(req));
  if (auto* why = std::get_if<std::string>(&sent)) return store_unreachable(*why);
  auto& reply = std::get<StoreReply>(sent);
  // Comes before the status test, because an oversized answer has no body and an error status
  // would otherwise hide the real cause.
  if (reply.too_large) return failure(kTooLargeAnswer);
  if (reply.status < 200 || reply.status > 299) return store_error(reply.status, reply.body);
  Json out = Json::object();
  out["ok"] = true;
  auto parsed = core::json::parse(reply.body);
  // A successful answer that is not JSON is passed on as a JSON string.
  out["result"] = parsed.ok() ? std::move(*parsed) : Json(reply.body);
  return api::Response::json(200, out);
}

// Pieces are compared as numbers, so 1.10 is greater than 1.9. When all shared pieces are equal
// the longer version is greater: 1.2.1 beats 1.2, and so does 1.2.0. An empty version on either
// side gives false.
bool version_gt(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto pa = version_pieces(a), pb = version_pieces(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  return pa.size() > pb.size();
}

}  // namespace addonstore
