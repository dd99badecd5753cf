/*
 * Turns launch arguments into parsed links, and links into requests to the local API.
 * deep_link_args filters and parses the arguments, handle_tolvane_deep_link walks the parsed
 * links, callback_path picks out and re-encodes the two values it needs, and send_callback
 * delivers the resulting path from a background task. parse_url also serves the check whether a
 * page belongs to the program's own interface. No state is kept between calls.
 */
#include "core/unicode.hpp"
#include "desktop/deep_link.hpp"

#include <chrono>
#include <thread>

#include "core/background.hpp"
#include "manager_process/probe.hpp"

namespace desktop {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) { return core::text::hex_digit_value(c); }

// Both digits must lie inside the text: "%41" becomes "A" (4 * 16 + 1 = 65), while a trailing "%4"
// is copied unchanged.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Host characters a URL parser refuses.
bool forbidden_host_char(char c) {
  static const std::string_view bad = " #%/:<>?@[\\]^|\t\r\n";
  return static_cast<unsigned char>(c) < 0x20 || bad.find(c) != std::string_view::npos;
}

bool valid_authority(std::string_view auth) {
  // The last "@" ends the user part: of "a@b@host" only "host" is checked.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth;
  std::string_view port;
  // A bracketed host has colons of its own, so the port is sought only after the "]": "[::1]:80"
  // gives host "::1" and port "80".
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    for (char c : host) {
      if (!(is_digit(c) || hex_value(c) >= 0 || c == ':' || c == '.')) return false;
    }
  } else {
    if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    for (char c : host) {
      if (forbidden_host_char(c)) return false;
    }
  }
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  // The order matters: at most five digits reach std::stoul, so it cannot overflow, and an empty
  // port is accepted before it could throw. "65536" fails the range.
  return port.size() <= 5 && (port.empty() || std::stoul(std::string(port)) <= 65535);
}

}  // namespace

std::optional<DeepLinkUrl> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  DeepLinkUrl url;
  url.text = std::string(text);
  for (char c : text.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut before the query is sought, so a "?" behind the "#" starts no query:
  // "x?a=1#b?c" leaves "a=1".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view before_query = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    before_query = rest.substr(0, q);
  }
  if (before_query.substr(0, 2) == "//") {
    std::string_view auth = before_query.substr(2);
    if (auto slash = auth.find('/'); slash != std::string_view::npos) auth = auth.substr(0, slash);
    if (!valid_authority(auth)) return std::nullopt;
  }
  return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The bound includes size(), so an empty query or a trailing "&" takes one last pass with an
  // empty part, which is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(part), "");
      } else {
        out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string percent_encode(std::string_view text) { return core::text::percent_encode(text); }

std::optional<std::string> callback_path(const DeepLinkUrl& url) {
  std::optional<std::string> code, state;
  for (auto& [name, value] : form_pairs(url.query)) {
    if (name == "code") code = value;
    if (name == "state") state = value;
  }
  // Only a missing name counts: "code=&state=" has both and gives a path with two empty values.
  if (!code || !state) return std::nullopt;
  // form_pairs has decoded the values, so they are encoded again to keep an "&" or a line break
  // from changing the request: "a%26b" is read as "a&b" and goes out as "a%26b".
  return "/api/tolvane/callback?code=" + percent_encode(*code) + "&state=" + percent_encode(*state);
}

std::vector<DeepLinkUrl> deep_link_args(const std::vector<std::string>& args) {
  std::vector<DeepLinkUrl> out;
  for (const auto& a : args) {
    // This prefix test is case-sensitive, unlike the scheme comparison in is_own_interface_uri,
    // which sees the lower-cased scheme.
    if (a.size() <= 9 || a.rfind("tolvane://", 0) != 0) continue;
    if (auto url = parse_url(a)) out.push_back(std::move(*url));
  }
  return out;
}

bool is_own_interface_uri(std::string_view uri) {
  auto url = parse_url(uri);
  return url && url->scheme == kDeepLinkScheme;
}

bool permission_granted(bool view_grants, std::string_view current_uri) {
  return view_grants && is_own_interface_uri(current_uri);
}

void send_callback(std::string path, uint16_t port) {
  // The task outlives this call, so it owns its path and port. The path enters the request line as
  // it stands and must already be percent-encoded.
  core::background::spawn([path = std::move(path), port] {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    // A link that starts the application arrives while its embedded server may still be
    // binding: retry while nothing accepts the connection (the request was not delivered).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline is looked at only after a failed attempt, so there is at least one attempt, and
    // the last may end after the 10 s.
    while (!manager_process::exchange("127.0.0.1", port, request, std::chrono::seconds(30), std::chrono::seconds(10)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

void handle_tolvane_deep_link(const std::function<void()>& show_main_window, const std::vector<DeepLinkUrl>& urls,
                              const std::function<void(std::string)>& send) {
  show_main_window();
  for (const auto& url : urls) {
    if (auto path = callback_path(url)) send(std::move(*path));
  }
}

}  // namespace desktop
