/*
 * Runs HTTP exchanges on libcurl, which is loaded at run time, with one multi handle and one easy
 * handle for each exchange. open() sets up the handles from a Request and pumps the transfer until
 * the final response head is in; the Stream it returns goes on pumping the same handles from
 * read(), on the thread that calls it. The curl callbacks run inside that pump and leave status,
 * headers and body chunks in Stream::Impl, which read() then takes from, so Impl needs no lock.
 * perform() is open() followed by read_all(). Failures travel as TransportError values.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>

#include "core/random.hpp"
#include "core/unicode.hpp"

namespace net {

namespace {

// libcurl is opened on the first transfer instead of being linked: its dependencies (TLS,
// LDAP and Kerberos libraries, some with load-time initialisers) would otherwise cost every
// start of the program milliseconds and megabytes, also in modes that never fetch anything.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlLib {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  time_t (*getdate)(const char*, const time_t*);
};

struct CurlLoad {
  CurlLib lib{};
  std::string error;  // empty once every function was found and libcurl is initialised
};

// The static local is built once, under the language's own guard when several threads arrive
// together, and its outcome lasts for the life of the process: a failed load is not tried again,
// and the library is not closed.
const CurlLoad& curl_load() {
  static const CurlLoad loaded = [] {
    CurlLoad l;
    void* h = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      l.error = std::string("the HTTP client library cannot be loaded (install the Debian package libcurl4): ") +
                (e ? e : kCurlLibrary);
      return l;
    }
    bool all = true;
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
      if (!fn && all) {
        all = false;
        l.error = std::string("the HTTP client library ") + kCurlLibrary + " lacks " + name;
      }
    };
    CurlLib& c = l.lib;
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_getinfo, "curl_easy_getinfo");
    get(c.easy_strerror, "curl_easy_strerror");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.multi_init, "curl_multi_init");
    get(c.multi_add_handle, "curl_multi_add_handle");
    get(c.multi_remove_handle, "curl_multi_remove_handle");
    get(c.multi_perform, "curl_multi_perform");
    get(c.multi_poll, "curl_multi_poll");
    get(c.multi_info_read, "curl_multi_info_read");
    get(c.multi_cleanup, "curl_multi_cleanup");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    get(c.getdate, "curl_getdate");
    // global_init is called only when every lookup succeeded, since it may itself be one of the
    // null pointers.
    if (all && c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) l.error = "the HTTP client library could not be initialised";
    return l;
  }();
  return loaded;
}

// Only called where a handle exists, so the library loaded.
const CurlLib& curl() { return curl_load().lib; }

// How often a waiting exchange looks at its cancellation, at the longest.
constexpr int kPollSliceMs = 25;

std::string rtrim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Our own wording for the failure classes, so callers that turn transport failures into
// sentences find the usual words ("connection refused", "timed out", "dns", ...).
TransportError make_error(CURL* easy, CURLcode code, const char* errbuf) {
  TransportError e;
  std::string outer = curl().easy_strerror(code);
  std::string inner = (errbuf && *errbuf) ? rtrim_crlf(errbuf) : outer;
  // The system's own reason ("Connection refused", "No route to host") is the most telling.
  long os_errno = 0;
  if (easy && curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
    std::string reason = std::strerror(static_cast<int>(os_errno));
    // Appended only when the text lacks it: with errno ECONNREFUSED, "Failed to connect" becomes
    // "Failed to connect: Connection refused".
    if (inner.find(reason) == std::string::npos) inner += ": " + reason;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      inner = "dns error: " + inner;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.timed_out = true;
      if (core::text::to_lower(inner).find("timed out") == std::string::npos)
        inner = "timed out: " + inner;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      inner = "connection closed before the response was complete: " + inner;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (core::text::to_lower(inner).find("reset") == std::string::npos)
        inner = "connection closed: " + inner;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      inner = "tls handshake failed: " + inner;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      e.cancelled = true;
      inner = "request cancelled";
      break;
    default:
      break;
  }
  e.causes = {outer, inner};
  return e;
}

TransportError cancelled_error() {
  TransportError e;
  e.cancelled = true;
  e.causes = {"request cancelled"};
  return e;
}

}  // namespace

const std::string& TransportError::message() const {
  static const std::string empty;
  return causes.empty() ? empty : causes.front();
}

const std::string& TransportError::innermost() const {
  static const std::string empty;
  return causes.empty() ? empty : causes.back();
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers)
    if (core::text::iequals_ascii(k, name)) found = v;
  return found;
}

// State of one exchange. curl keeps raw pointers to this object and to errbuf, so it must stay at
// one address until the handles are gone; it is held by unique_ptr, and moving the owner leaves
// the object where it is.
struct Stream::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Cancel cancel;

  int status = 0;
  Headers headers;
  bool head_done = false;
  bool follows_redirects = false;
  bool has_location = false;
  std::deque<std::string> chunks;
  bool done = false;
  CURLcode result = CURLE_OK;
  TransportError error;
  std::function<std::optional<std::string>(const sockaddr*)> connect_check;
  std::string refused;  // why the last refused connection was refused

  // The easy handle is detached from the multi handle before either is freed, as libcurl asks. The
  // header list goes last because curl does not copy it and the easy handle refers to it until its
  // cleanup. The null tests serve an open() that got only some of the handles.
  ~Impl() {
    if (multi && easy) curl().multi_remove_handle(multi, easy);
    if (easy) curl().easy_cleanup(easy);
    if (multi) curl().multi_cleanup(multi);
    if (header_list) curl().slist_free_all(header_list);
  }

  // curl calls this once for each complete header line, the status line and the closing blank line
  // included. Returning any other count than the one received would make curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new head (after a 1xx answer or a redirect): start over.
      self->headers.clear();
      self->has_location = false;
      auto sp = line.find(' ');
      // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200; "HTTP/2
      // 204" works the same from 7. Without a space the status is 0.
      self->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // A redirect that the client follows is not the answer's head.
      bool followed = self->follows_redirects && self->has_location && self->status >= 300 && self->status < 400;
      // Only a final status ends the wait. With redirects on, a 302 with a Location keeps open()
      // waiting for the next head, while a 302 without one is the answer itself; a 100 is passed
      // over either way.
      if (self->status >= 200 && !followed) self->head_done = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        if (core::text::iequals_ascii(name, "location")) self->has_location = true;
        std::string value(core::text::trim(rtrim_crlf(line.substr(colon + 1))));
        self->headers.emplace_back(std::move(name), std::move(value));
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    self->head_done = true;
    if (size * n > 0) self->chunks.emplace_back(data, size * n);
    return size * n;
  }

  static curl_socket_t on_open_socket(void* self_, curlsocktype, curl_sockaddr* a) {
    auto* self = static_cast<Impl*>(self_);
    // Runs before the socket exists, so nothing is sent to a refused address. curl only sees a bad
    // socket; the reason is kept in refused for pump() to add to the error.
    if (self->connect_check)
      if (auto why = self->connect_check(&a->addr)) {
        self->refused = std::move(*why);
        return CURL_SOCKET_BAD;
      }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  static int on_progress(void* self_, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(self_);
    // A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, so a cancellation also
    // takes effect inside a multi_perform call.
    return self->cancel.requested() ? 1 : 0;
  }

  // Drives the transfer until `until()` holds, the transfer ends, the deadline passes or
  // the exchange is cancelled.
  template <class Pred>
  void pump(Pred until, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      // A transfer that has already ended keeps its own result even when the cancellation comes
      // later. Otherwise the exchange is ended here without a word to curl; the handles are
      // detached in the destructor.
      if (!done && cancel.requested()) {
        done = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        error = cancelled_error();
        return;
      }
      int running = 0;
      curl().multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
          if (result != CURLE_OK) error = make_error(easy, result, errbuf);
          if (result != CURLE_OK && !refused.empty()) error.causes.push_back(refused);
        }
      }
      if (until() || done) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // The added 1 rounds the cut-off fraction up: with 0.4 ms left the count is 0 and the poll
      // waits 1 ms instead of spinning. With 400 ms left the slice is 25, so cancellation is
      // looked at again soon; the cap also lets a deadline of time_point::max() fit into an int.
      int slice = static_cast<int>(std::min<long long>(remaining + 1, kPollSliceMs));
      curl().multi_poll(multi, nullptr, 0, slice, nullptr);
    }
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

int Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }
const TransportError& Stream::error() const { return impl_->error; }
// An empty Cancel has no flag and a token without a source, so requested() is false in both pump()
// and on_progress from now on.
void Stream::ignore_cancel() { impl_->cancel = Cancel{}; }

Stream::Read Stream::read(std::string& out, std::chrono::milliseconds wait) {
  auto& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The transfer is driven only when the queue is empty, so a slow reader holds it back instead of
  // piling up chunks.
  if (s.chunks.empty() && !s.done) s.pump([&] { return !s.chunks.empty(); }, deadline);
  // Queued chunks go out before the end or a failure is reported, so bytes that came before a
  // break are still delivered.
  if (!s.chunks.empty()) {
    out = std::move(s.chunks.front());
    s.chunks.pop_front();
    return Read::Chunk;
  }
  if (s.done) return s.result == CURLE_OK ? Read::End : Read::Failed;
  return Read::Idle;
}

Outcome<std::string> Stream::read_all() {
  std::string body, chunk;
  while (true) {
    switch (read(chunk, std::chrono::milliseconds(1000))) {
      case Read::Chunk: body += chunk; break;
      case Read::End: return body;
      case Read::Failed: return impl_->error;
      case Read::Idle: break;
    }
  }
}

std::optional<std::string> trusted_roots_file() {
  const char* v = std::getenv("TOLVANE_CA_FILE");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  return core::text::ascii_lower(url.substr(0, colon));
}

Outcome<std::unique_ptr<Stream>> open(const Request& req, Cancel cancel) {
  if (req.https_only) {
    std::string scheme = url_scheme(req.url);
    if (scheme != "https") {
      TransportError e;
      e.causes = {scheme.empty() ? std::string("only https addresses are allowed, and this one names no scheme")
                                 : "only https addresses are allowed, not " + scheme};
      return e;
    }
  }
  if (const auto& load = curl_load(); !load.error.empty()) {
    TransportError e;
    e.causes = {load.error};
    return e;
  }
  auto impl = std::make_unique<Stream::Impl>();
  impl->cancel = std::move(cancel);
  impl->multi = curl().multi_init();
  impl->easy = curl().easy_init();
  if (!impl->multi || !impl->easy) {
    TransportError e;
    e.causes = {"could not start an HTTP client"};
    return e;
  }
  CURL* h = impl->easy;
  // curl copies string options, so req need not outlive this call; errbuf, the callback data and
  // the header list are used in place.
  curl().easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (req.no_proxy) curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf);
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &Stream::Impl::on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, impl.get());
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Stream::Impl::on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  // curl calls the progress function only when this is off, and cancellation inside curl depends
  // on it.
  curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Stream::Impl::on_progress);
  curl().easy_setopt(h, CURLOPT_XFERINFODATA, impl.get());
  if (!req.only_given_headers) curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  if (auto roots = trusted_roots_file()) curl().easy_setopt(h, CURLOPT_CAINFO, roots->c_str());
  if (!req.verify_tls) {
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (req.connect_check) {
    impl->connect_check = req.connect_check;
    curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Stream::Impl::on_open_socket);
    curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, impl.get());
  }
  if (req.max_redirects > 0) {
    impl->follows_redirects = true;
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Past this number curl fails the transfer. The last redirect did not set head_done, so open()
    // then returns the error rather than that redirect's response.
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  }
  if (req.timeout.count() > 0) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  // A GET with a body fails both tests below and takes the last branch, where the custom verb
  // "GET" is paired with the body; a DELETE without one gets the verb alone.
  const bool with_body = req.send_body || req.method == "POST" || !req.body.empty();
  if (req.method == "GET" && !with_body) {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !with_body) {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
  } else {
    if (req.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (with_body) {
      // The size must be set before the copy is asked for: curl copies that many bytes, zero bytes
      // among them, where it would otherwise measure up to the first one.
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().easy_setopt(h, CURLOPT_COPYPOSTFIELDS, req.body.c_str());
    }
  }
  // No "Expect: 100-continue" round trip for large bodies.
  impl->header_list = curl().slist_append(impl->header_list, "Expect:");
  if (req.only_given_headers) {
    // An empty value takes curl's own header out; the caller's, when given, comes below.
    for (const char* own : {"Accept", "Content-Type"})
      if (!header_value(req.headers, own)) {
        const std::string removal = std::string(own) + ":";
        impl->header_list = curl().slist_append(impl->header_list, removal.c_str());
      }
  }
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    impl->header_list = curl().slist_append(impl->header_list, line.c_str());
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, impl->header_list);
  curl().multi_add_handle(impl->multi, h);

  auto& s = *impl;
  s.pump([&] { return s.head_done; }, std::chrono::steady_clock::time_point::max());
  if (!s.head_done) {
    if (s.done && s.result == CURLE_OK) {
      s.head_done = true;  // a body-less answer
    } else {
      return s.error;
    }
  }
  return std::make_unique<Stream>(std::move(impl));
}

Outcome<Response> perform(const Request& req, Cancel cancel) {
  auto opened = open(req, std::move(cancel));
  if (!opened.ok()) return opened.error();
  auto& stream = *opened.value();
  Response r;
  r.status = stream.status();
  r.headers = stream.headers();
  auto body = stream.read_all();
  if (!body.ok()) return body.error();
  r.body = std::move(body.value());
  return r;
}

FormBody multipart_body(const std::vector<FormField>& fields) {
  // Keeps a name from ending its quoted string or its header line: a"b is sent as a%22b.
  auto quoted = [](const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  std::string boundary;
  // Draws again until no part's content holds the boundary, since a match inside the content would
  // end that part early.
  while (true) {
    boundary = "----tolvane" + core::random_hex(24);
    bool clash = false;
    for (const auto& f : fields) clash = clash || f.content.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  FormBody out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& f : fields) {
    // A text field "a" with content "x" gives the delimiter line, the disposition line, an empty
    // line and then x; the empty line has to be there even without a Content-Type, because it ends
    // the part's headers.
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(f.name) + "\"";
    if (f.filename) out.body += "; filename=\"" + quoted(*f.filename) + "\"";
    out.body += "\r\n";
    if (f.content_type) out.body += "Content-Type: " + *f.content_type + "\r\n";
    out.body += "\r\n";
    out.body += f.content;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

std::optional<int64_t> parse_http_date(const std::string& text) {
  // Parsing is curl's, so this call may be the one that loads libcurl. The caller cannot tell a
  // library that failed to load from a text that is no date: both give nullopt.
  if (!curl_load().error.empty()) return std::nullopt;
  time_t t = curl().getdate(text.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<std::string> load_client_library() {
  const auto& load = curl_load();
  if (load.error.empty()) return std::nullopt;
  return load.error;
}

}  // namespace net
