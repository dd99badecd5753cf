/*
 * Extracts the host from a URL and brings it to one normal form, following the WHATWG URL rules.
 * whatwg_host trims the text, splits off scheme, credentials and port, and passes what is left to
 * parse_host. That picks one of three routes: a bracketed IPv6 address, an opaque host for
 * non-special schemes, or a domain that is decoded, converted to ASCII and, if it ends in a
 * number, read as IPv4. No result means the URL is refused, whereas an empty string means a valid
 * URL without a host, so callers must keep the two apart.
 */
#include "stores/url_host.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <vector>
#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

#include "core/unicode.hpp"

namespace stores::url {
namespace {

// Plain ASCII ranges are used because std::isalpha depends on the locale and is undefined for
// negative char values, which bytes of UTF-8 text can be.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that passed is_hex. Setting bit 0x20 folds upper case onto lower, so 'F'
// becomes 'f' and gives 5 + 10 = 15.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than opaque hosts. A '%' still present after decoding was not a valid
// escape and makes the domain fail here, while an opaque host may keep it.
bool forbidden_domain_cp(char32_t c) { return forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the text. Otherwise the '%' is copied unchanged, so "a%4"
    // stays as it is while "%41" becomes "A".
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> ipv6_host(std::string_view inside) {
  in6_addr a{};
  std::string z(inside);
  if (inet_pton(AF_INET6, z.c_str(), &a) != 1) return std::nullopt;
  uint16_t pieces[8];
  // The address bytes are in network order, so the first byte of each pair is the high half.
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Starting best_len at 1 means a single zero piece is not compressed, and the strict
    // comparison keeps the earlier of two equal runs.
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written one colon, so one more completes "::". Only a
      // run at the start has to write both. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with
      // length 5, giving "2001:db8:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here, and it counts as zero. A lone "0" has length 1 and was left to the
  // decimal branch.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_val(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate; anything this big fails anyway
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] | 0x20) == 'x';
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave over: four parts leave it 8 bits,
  // two parts 24, one part 32. "1.256" is therefore 1 << 24 plus 256, printed as 1.0.1.0.
  uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(addr >> 24 & 255),
                static_cast<unsigned>(addr >> 16 & 255), static_cast<unsigned>(addr >> 8 & 255),
                static_cast<unsigned>(addr & 255));
  return std::string(buf);
}

// Domain to ASCII: ASCII input is lower-cased; other input is mapped (NFKC with case
// folding, the ideographic full stops as "."), and each non-ASCII label becomes "xn--" +
// its Punycode.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return core::text::ascii_lower(domain);
  if (domain.find('\0') != std::string::npos) return std::nullopt;  // a forbidden code point either way
  // The deviation characters (sharp s, final sigma, the two joiners) are kept as they
  // are, as non-transitional IDNA processing does; case folding would change them.
  std::string m;
  std::string segment;
  auto flush = [&]() -> bool {
    if (segment.empty()) return true;
    // The function reads up to a NUL, which is why domains containing one were turned away above.
    // It returns a malloc'd buffer that has to be freed here, or null on failure.
    utf8proc_uint8_t* mapped = utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(segment.c_str()));
    if (!mapped) return false;
    m += reinterpret_cast<char*>(mapped);
    std::free(mapped);
    segment.clear();
    return true;
  };
  for (size_t i = 0; i < domain.size();) {
    size_t at = i;
    char32_t c = core::text::next_code_point(domain, i);
    // Text collected so far is flushed first so that the output keeps the order of the input.
    if (c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D) {
      if (!flush()) return std::nullopt;
      m.append(domain, at, i - at);
    } else {
      segment.append(domain, at, i - at);
    }
  }
  if (!flush()) return std::nullopt;
  std::u32string cps;
  for (size_t i = 0; i < m.size();) {
    char32_t c = core::text::next_code_point(m, i);
    if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    cps.push_back(c);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dot = cps.find(U'.', start);
    std::u32string label = cps.substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start);
    // The test runs on the mapped label, so full-width Latin letters that NFKC turned into ASCII
    // are copied directly and get no "xn--" prefix.
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : label) out += static_cast<char>(c);
    } else {
      out += "xn--" + punycode_encode(label);
    }
    if (dot == std::u32string::npos) break;
    out += '.';
    start = dot + 1;
  }
  // The mapping can remove ignorable characters, so a non-empty input may end up with nothing
  // left.
  if (out.empty()) return std::nullopt;
  return out;
}

// Expects the host alone, without credentials or port. `special` selects domain handling; brackets
// are tested first because IPv6 is accepted for both kinds of scheme.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  if (!special) {  // opaque host
    std::string out;
    for (size_t i = 0; i < input.size();) {
      size_t at = i;
      char32_t c = core::text::next_code_point(input, i);
      if (forbidden_host_cp(c)) return std::nullopt;
      // Characters outside printable ASCII are escaped byte by byte from the input, so "é" in
      // UTF-8 becomes "%C3%A9". The buffer holds exactly '%', two digits and the terminator.
      if (c <= 0x1F || c > 0x7E) {
        for (size_t k = at; k < i; ++k) {
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(input[k]));
          out += buf;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  std::string decoded = core::text::repair_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  // The check has to follow decoding and mapping, since both can produce forbidden characters:
  // "a%2Fb" looks harmless before decoding and contains a slash after it.
  for (unsigned char c : *ascii)
    if (forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

}  // namespace

// Encodes one label as in RFC 3492, without the "xn--" prefix that domain_to_ascii adds. ASCII
// characters are written first, then the others in rising code point order as gaps between
// insertion positions. For "bücher", "bcher-" is written, delta becomes (252 - 128) * 6 = 744,
// plus 1 for the "b" before the "ü", and 745 comes out as "kva".
std::string punycode_encode(const std::u32string& label) {
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  auto adapt = [&](uint32_t delta, uint32_t numpoints, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  uint32_t b = static_cast<uint32_t>(out.size()), h = b;
  if (b > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72;
  while (h < label.size()) {
    // One past the largest code point, so that any remaining character compares lower and the
    // search finds the smallest not yet handled.
    uint32_t m = 0x10FFFF + 1;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Each skipped code point value stands for h + 1 possible insertion positions, which the
    // decoder counts through in the same way.
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = base;; k += base) {
          // The threshold is held between tmin and tmax. A digit below it ends the number, so no
          // separator is needed between consecutive numbers.
          uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        // The new bias depends on the count including this character, hence h + 1, and the first
        // non-ASCII character is damped more strongly than later ones.
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> whatwg_host(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;  // no scheme: relative, and there is no base
  const std::string scheme = core::text::ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  const bool special = is_special(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Special schemes accept any number of slashes or backslashes, even none, so "http:example.com"
  // has the host example.com. Only file insists on exactly two before a host.
  if (special) {
    size_t i = 0;
    if (scheme == "file") {
      // Without two slashes a file URL still has a host: the empty one.
      if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::string();
      i = 2;
    } else {
      while (i < rest.size() && is_slash(rest[i])) ++i;
    }
    rest.remove_prefix(i);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return std::nullopt;  // opaque or path-only
    rest.remove_prefix(2);
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view host_port = authority;
  bool at_seen = false;
  if (scheme != "file") {
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      host_port = authority.substr(at + 1);
      at_seen = true;
    }
  }
  if (at_seen && host_port.empty()) return std::nullopt;

  // The port starts at the first ":" outside brackets.
  std::string_view host = host_port, port;
  // Colons within an IPv6 literal are skipped, so "[::1]:80" splits into "[::1]" and "80".
  bool in_brackets = false;
  for (size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      host = host_port.substr(0, i);
      port = host_port.substr(i + 1);
      break;
    }
  }
  if (scheme == "file") {
    if (host_port.size() == 2 && is_alpha(host_port[0]) && (host_port[1] == ':' || host_port[1] == '|'))
      return std::string();  // a drive letter, not a host
    host = host_port;
    port = {};
    if (host.empty()) return std::string();
    auto h = parse_host(host, true);
    if (!h) return std::nullopt;
    return *h == "localhost" ? std::string() : *h;
  }
  if (special && host.empty()) return std::nullopt;
  if (port.size() > 0) {
    uint64_t v = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 65535) return std::nullopt;
    }
  }
  if (host.empty()) return std::string();
  return parse_host(host, special);
}

}  // namespace stores::url
