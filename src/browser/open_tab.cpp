/*
 * Turns an address or a local path into a filled-in Tab. open_tab_for branches on the app name:
 * "document" reads or converts a file on disk, while other apps with kind "url" go through
 * fetch_page_snapshot, which sends the request from new_client, reads the body in chunks, decodes
 * it and reduces it with page_title and page_text. A page that cannot be fetched still gives a
 * tab; a file that cannot be read gives an error.
 */
#include "browser/open_tab.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "browser/text.hpp"
#include "core/unicode.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/shared/encoding.hpp"
#include "stores/json_files.hpp"

namespace browser {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
constexpr const char* kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9,fa;q=0.8";

// Compiled once, on the first call. The flags ignore case and let "." cross line breaks; the lazy
// group ends at the first closing tag.
const RE2& title_re() {
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}
// RE2 has no back-references, so the closing tag lists the three names again.
const RE2& hidden_re() {
  static const RE2 re("(?is)<(script|style|noscript)[^>]*>.*?</(script|style|noscript)>");
  return re;
}

// The charset parameter of a Content-Type, lower-cased and unquoted; empty when none.
std::string charset_of(const net::Headers& headers) {
  auto ct = net::header_value(headers, "content-type");
  if (!ct) return {};
  std::string lower = core::text::ascii_lower(*ct);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string v = lower.substr(at + 8);
  if (auto end = v.find(';'); end != std::string::npos) v.resize(end);
  v = std::string(core::text::trim(v));
  // The size test keeps a lone quote from being taken for a pair. A header ending in
  // charset="UTF-8"; x=1 gives "utf-8"; x=1 after the 8 characters of "charset=", then "utf-8"
  // with its quotes, then the bare label.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// The body bytes as text in the declared charset (UTF-8 when none); undecodable bytes are
// replaced rather than losing the page.
std::string decode_body(const std::string& body, const std::string& charset) {
  auto canonical = charset.empty() ? std::nullopt : dozavu::shared::encoding::for_label(charset);
  // When for_label or decode gives nothing, the bytes fall through to the UTF-8 path below.
  if (canonical && *canonical != "utf-8")
    if (auto decoded = dozavu::shared::encoding::decode(body, charset)) return std::move(*decoded);
  return core::text::is_valid_utf8(body) ? body : core::text::repair_utf8(body);
}

bool is_http_address(const std::string& url) {
  std::string head = core::text::ascii_lower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

// The whole file as UTF-8 text, or the read error's message.
core::Result<std::string> read_utf8_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A failed open need not set errno; EIO then stands in, so the message never reads as success.
  if (!in) return core::fail(std::string(std::strerror(errno ? errno : EIO)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return core::fail("read error");
  // An empty file inserts nothing and sets the failbit of ss, but str() still gives the empty
  // text, which is a valid result.
  std::string text = ss.str();
  if (!core::text::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  return text;
}

bool is_regular_file(const std::string& p) {
  // stat follows symbolic links, so a link to a file passes, while directories and pipes do not.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

net::Request new_client() {
  net::Request req;
  req.method = "GET";
  req.headers = {{"User-Agent", kUserAgent}, {"Accept", kAccept}, {"Accept-Language", kAcceptLanguage}};
  req.timeout = std::chrono::seconds(15);
  req.max_redirects = 5;
  return req;
}

std::string page_title(const std::string& html) {
  std::string group;
  if (!RE2::PartialMatch(html, title_re(), &group)) return {};
  // Entities are decoded first, so white space they stand for is collapsed too.
  return collapse(unescape(group));
}

std::string page_text(const std::string& html) {
  std::string body = html;
  // These elements go with their contents, since removing tags alone would leave code in the text.
  // The space keeps the words on either side apart.
  RE2::GlobalReplace(&body, hidden_re(), " ");
  return truncate(collapse(strip_tags(body)), kPageTextChars);
}

PageSnapshot fetch_page_snapshot(const std::string& url) {
  PageSnapshot failed{std::string(), url};
  // Only web pages: a file: or other address must never put local content into a tab.
  if (!is_http_address(url)) return failed;
  net::Request req = new_client();
  req.url = url;
  auto opened = net::open(req);
  if (!opened.ok()) return failed;
  auto& stream = *opened.value();
  std::string charset = charset_of(stream.headers());
  std::string body, chunk;
  for (;;) {
    auto r = stream.read(chunk, std::chrono::milliseconds(250));
    if (r == net::Stream::Read::End) break;
    // The cleared body still passes through the reductions below, so the result is an empty title
    // and empty text, not `failed`.
    if (r == net::Stream::Read::Failed) {
      // A body that breaks off (the time-out included) counts as unreadable.
      body.clear();
      break;
    }
    if (r == net::Stream::Read::Chunk) {
      // The body is below the limit here, so the subtraction cannot wrap. With 9,999,000 bytes
      // held and a chunk of 4,096, 1,000 are appended and reading stops at exactly 10,000,000. A
      // character split by the cut is left to decode_body.
      if (body.size() + chunk.size() >= kPageByteLimit) {
        body.append(chunk, 0, kPageByteLimit - body.size());
        break;  // keep what arrived; the rest of the answer is not read
      }
      body += chunk;
    }
  }
  std::string html = decode_body(body, charset);
  return PageSnapshot{page_title(html), page_text(html)};
}

core::Result<Tab> open_tab_for(const OpenTabInput& in) {
  std::string app(core::text::trim(in.app));
  if (app.empty()) app = default_app();
  Tab tab;
  tab.id = stores::new_id();
  tab.created_at = stores::now_iso();
  tab.updated_at = tab.created_at;
  tab.title = in.title.value_or("");
  tab.app = app;
  // A "document" ignores the kind asked for; the HTML branch below replaces both app and kind.
  tab.kind = app == "document" ? "markdown" : in.kind.value_or("url");
  tab.url = in.url;
  tab.html = in.content.value_or("");
  tab.text = in.content.value_or("");
  tab.status = "ready";

  if (app != "document") {
    if (tab.kind == "url") {
      PageSnapshot page = fetch_page_snapshot(in.url);
      // The page fills only what the caller left empty: a given title wins, then the page's, then
      // the address.
      if (tab.title.empty()) tab.title = page.title.empty() ? in.url : page.title;
      if (tab.text.empty()) tab.text = page.text;
    }
    if (tab.title.empty()) tab.title = in.url;
    return tab;
  }

  std::string p = in.path && !core::text::is_blank(*in.path) ? *in.path : in.url;
  if (!is_regular_file(p)) return core::fail("Document not found: " + p);
  fs::path path(p);
  std::string file_name = path.filename().string();
  std::string name = !file_name.empty() && core::text::is_valid_utf8(file_name) ? file_name : p;
  std::string ext = path.extension().string();
  // extension() keeps the dot: "Page.HTML" gives ".HTML", then "HTML", then "html". A file named
  // just ".html" has no extension and is not treated as HTML here.
  if (!ext.empty()) ext.erase(0, 1);
  ext = core::text::is_valid_utf8(ext) ? core::text::ascii_lower(ext) : std::string();

  std::string text;
  if (ext == "htm" || ext == "html") {
    auto read = read_utf8_file(path);
    if (!read) return core::fail("Failed to read document " + p + ": " + read.error().message);
    tab.app = "browser";
    tab.kind = "html";
    tab.url = p;
    tab.html = *read;
    tab.text = strip_tags(*read);
    if (tab.title.empty()) tab.title = name;
    return tab;
  }
  // A path without a known format is taken as plain text and must be valid UTF-8.
  if (!dozavu::Format::from_path(path)) {
    auto read = read_utf8_file(path);
    if (!read) return core::fail("Failed to read document " + p + ": " + read.error().message);
    text = std::move(*read);
  } else {
    auto md = dozavu::to_markdown(path);
    if (!md)
      return core::fail("Failed to read document " + p + ": " + md.error().display() +
                        " (fall back to read_document / read_file if it is not a supported format)");
    text = std::move(*md);
  }
  tab.url = p;
  // Copied before the next line moves `text` away; in the other order the Markdown would be lost.
  tab.markdown = text;
  tab.text = std::move(text);
  if (tab.title.empty()) tab.title = name;
  return tab;
}

}  // namespace browser
