// The comparison key of a tab URL: scheme, host, non-default port and path without trailing
// slashes, parsed the way browsers parse addresses (special schemes lower-case their host and
// drop their default port); text that is not an absolute URL keeps its own letters up to "#".
#include <arpa/inet.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "tools/tools.hpp"

namespace tools::browser {

namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Only "file" needs naming here, since it is the one special scheme without a default port. Being
// special decides in parse_absolute whether a backslash counts as a slash and whether the host is
// lower-cased.
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// One such character makes parse_absolute give up, and the URL then gets the plain-text key. ':'
// is listed because the port is split off at the last colon: "a:b:80" leaves "a:b" as host and
// fails.
bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
}

// Percent-encodes what a browser encodes in a path: controls, space, quote, angle brackets,
// backquote, braces and every non-ASCII byte.
std::string encode_path(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // '%' is left alone, so escapes already in the path are not encoded twice. The loop variable
    // is unsigned so that bytes from 0x80 up compare as large values: "é" becomes "%C3%A9".
    if (c < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "/a/./b/../c" → "/a/c", treating "%2e" as a dot as browsers do.
std::string resolve_dots(std::string_view path) {
  std::vector<std::string> segs;
  // The path must not be empty and must begin with '/'; on an empty one the substr below would
  // throw.
  size_t i = 1;  // past the leading '/'
  while (true) {
    size_t j = path.find('/', i);
    std::string seg(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    std::string low = core::text::ascii_lower(seg);
    bool last = j == std::string_view::npos;
    if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      // ".." at the root has nothing to remove, so "/../x" gives "/x".
      if (!segs.empty()) segs.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // gives "/a/".
      if (last) segs.emplace_back();
    } else if (low == "." || low == "%2e") {
      if (last) segs.emplace_back();
    } else {
      segs.push_back(std::move(seg));
    }
    if (last) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

struct Parsed {
  std::string scheme, host, port, path;
};

std::optional<std::string> parse_ipv6(std::string_view inside) {
  in6_addr addr{};
  std::string text(inside);
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
  // Serialised as browsers do: lower-case hex pieces, the first longest run of two or more
  // zero pieces written "::".
  uint16_t pieces[8];
  for (int k = 0; k < 8; ++k) pieces[k] = static_cast<uint16_t>(addr.s6_addr[2 * k] << 8 | addr.s6_addr[2 * k + 1]);
  // Starting at length 1 keeps a lone zero piece from being shortened, and the strict comparison
  // below keeps the first of equal runs: "1:0:0:2:0:0:3:4" becomes "1::2:0:0:3:4".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[k] != 0) { ++k; continue; }
    int start = k;
    while (k < 8 && pieces[k] == 0) ++k;
    if (k - start > best_len) { best = start; best_len = k - start; }
  }
  std::string out = "[";
  char buf[8];
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // A piece before the run has already written its own ':', so one more completes the "::";
      // only a run at the very start has to write both.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::optional<Parsed> parse_absolute(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A scheme starts with a letter; digits, '+', '-' and '.' may only follow.
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return std::nullopt;
  }
  Parsed p;
  p.scheme = core::text::ascii_lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  // The query is dropped as well, so addresses that differ only after '?' share one key.
  rest = rest.substr(0, rest.find('?'));
  const bool special = is_special(p.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special && p.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    authority = true;
  }
  if (!authority) {
    // An opaque path ("about:blank", "mailto:a@b").
    p.path = rest;
    return p;
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  std::string_view auth = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  // User name and password are left out of the key; the last '@' ends them.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth, port;
  // Brackets are handled before the port is looked for, because an IPv6 address contains colons
  // itself.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = parse_ipv6(auth.substr(1, close - 1));
    if (!v6) return std::nullopt;
    p.host = *v6;
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
    for (unsigned char c : host)
      if (forbidden_host_char(c)) return std::nullopt;
    p.host = special ? core::text::to_lower(host) : std::string(host);
    if (special && p.scheme != "file" && p.host.empty()) return std::nullopt;
  }
  if (!port.empty()) {
    long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      // Checking at each digit keeps n from overflowing however long the port text is.
      if (n > 65535) return std::nullopt;
    }
    auto def = default_port(p.scheme);
    if (!def || *def != n) p.port = std::to_string(n);
  }
  std::string full_path(path);
  // Backslashes must be turned before resolve_dots runs, as it splits at '/' only.
  if (special) {
    for (char& c : full_path)
      if (c == '\\') c = '/';
    if (full_path.empty()) full_path = "/";
  }
  if (!full_path.empty()) full_path = resolve_dots(full_path);
  p.path = encode_path(full_path);
  return p;
}

void drop_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::string normalize_tab_url(std::string_view url) {
  std::string_view t = core::text::trim(url);
  if (auto p = parse_absolute(t)) {
    std::string key = p->scheme + "://" + p->host;
    if (!p->port.empty()) key += ":" + p->port;
    std::string path = p->path;
    drop_trailing_slashes(path);
    return key + path;
  }
  std::string key(t.substr(0, t.find('#')));
  drop_trailing_slashes(key);
  return key;
}

}  // namespace tools::browser
