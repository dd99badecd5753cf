#include "browser/page_fetch.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include "browser/text.hpp"
#include "core/http_status.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/encoding.hpp"

namespace browser {

namespace {

constexpr int kFetchRedirects = 8;
constexpr std::chrono::seconds kFetchTimeout{30};

// Only absolute http and https addresses are fetched; nothing is guessed for a bare host.
std::optional<std::string> address_problem(const std::string& url) {
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0;
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) has_scheme = false;
  }
  if (!has_scheme) return "invalid address: relative URL without a base";
  std::string scheme = core::text::ascii_lower(std::string_view(url).substr(0, colon));
  if (scheme != "http" && scheme != "https") return "invalid address: the scheme \"" + scheme + "\" is not http or https";
  return std::nullopt;
}

// The charset parameter of a lower-cased content type, quotes removed.
std::string charset_of(std::string_view content_type) {
  auto at = content_type.find("charset=");
  if (at == std::string_view::npos) return {};
  std::string_view v = content_type.substr(at + 8);
  v = v.substr(0, v.find(';'));
  v = core::text::trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// A Content-Type of visible ASCII and tabs, lower-cased; anything else counts as none.
std::string content_type_of(const net::Headers& headers) {
  auto v = net::header_value(headers, "content-type");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return core::text::ascii_lower(*v);
}

bool is_utf8_label(std::string_view charset) {
  if (charset.empty()) return true;
  auto canonical = dozavu::shared::encoding::for_label(charset);
  return !canonical || *canonical == "utf-8";
}

}  // namespace

core::Result<std::string> fetch_text(const std::string& url, const net::Cancel& cancel,
                                     std::function<std::optional<std::string>(const sockaddr*)> connect_check) {
  if (auto problem = address_problem(url)) return core::fail(*problem);
  net::Request req;
  if (connect_check) {
    // Every connection is judged on the address it really goes to, redirects included; a
    // proxy would hide that address, so none is used.
    req.connect_check = std::move(connect_check);
    req.no_proxy = true;
  }
  req.method = "GET";
  req.url = url;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"},
      {"Accept-Language", "en-US,en;q=0.9,fa;q=0.8"},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
  req.timeout = kFetchTimeout;
  req.max_redirects = kFetchRedirects;
  auto opened = net::open(req, cancel);
  if (!opened.ok()) return core::fail(opened.error().innermost());
  auto& stream = *opened.value();
  int status = stream.status();
  if (status < 200 || status > 299) {
    std::string d = "HTTP " + std::to_string(status);
    if (auto r = core::http_status::reason_phrase(status); !r.empty()) d += " " + std::string(r);
    return core::fail(d);
  }
  std::string content_type = content_type_of(stream.headers());
  std::string charset = charset_of(content_type);
  const bool utf8 = is_utf8_label(charset);
  // The limit holds for the decoded text. A UTF-8 body is its own text, so it is refused as
  // soon as it passes the limit; another charset can shrink by half at most when decoded
  // (UTF-16), so reading stops at twice the limit and the decoded text is checked after.
  const size_t read_cap = utf8 ? kFetchByteLimit : 2 * kFetchByteLimit;
  // The chunks are kept apart until the end: a growing string would at times hold twice
  // its size while it moves, and a page refused at the limit never needs joining.
  std::vector<std::string> chunks;
  size_t total = 0;
  for (std::string chunk;;) {
    auto r = stream.read(chunk, std::chrono::milliseconds(250));
    if (r == net::Stream::Read::End) break;
    if (r == net::Stream::Read::Failed) return core::fail(stream.error().innermost());
    if (r == net::Stream::Read::Chunk) {
      if (total + chunk.size() > read_cap) return core::fail("Page exceeds the 10 MB fetch limit");
      total += chunk.size();
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  std::string body;
  body.reserve(total);
  for (auto& c : chunks) {
    body += c;
    std::string().swap(c);
  }
  std::string text;
  if (utf8) {
    text = core::text::is_valid_utf8(body) ? std::move(body) : core::text::repair_utf8(body);
  } else {
    auto decoded = dozavu::shared::encoding::decode(body, charset);
    text = decoded ? std::move(*decoded) : core::text::repair_utf8(body);
  }
  if (text.size() > kFetchByteLimit) return core::fail("Page exceeds the 10 MB fetch limit");
  return content_type.find("html") != std::string::npos ? html_to_text(text) : collapse(text);
}


}  // namespace browser
