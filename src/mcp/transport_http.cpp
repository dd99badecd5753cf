/*
 * Carries each outgoing message as an HTTP POST and turns the reply into incoming messages. send
 * reads the whole reply itself, as one body or as an event stream, and pushes what it finds to
 * queue_, where a receive waiting on another thread picks it up. There is no background reader, so
 * nothing arrives except through a send. mu_ guards the queue, the closed flag, the session id and
 * the versions, and is not held during network calls. close sets cancel_, which the requests
 * opened by send share, and wakes the receiver.
 */
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/json.hpp"
#include "mcp/transport.hpp"
#include "net/http.hpp"

namespace mcp::transport {

namespace {

// A status outside the list gives an empty phrase, which send leaves out: 418 with no body reads
// "HTTP status 418", while 404 with body "x" reads "HTTP status 404 Not Found: x".
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string url, std::optional<std::string> authorization)
      : url_(std::move(url)), authorization_(std::move(authorization)), cancel_(std::make_shared<std::atomic<bool>>(false)) {}
  ~HttpTransport() override { close(); }

  core::Status send(const std::string& message) override {
    if (cancel_->load()) return core::fail("the transport is closed");
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = message;
    req.headers = base_headers();
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    remember_version(message);
    auto opened = net::open(req, net::Cancel{{}, cancel_});
    if (!opened.ok()) return core::fail(opened.error().message());
    net::Stream& s = *opened.value();
    // Taken before the status is looked at, so a reply with an error status can set the id too.
    if (auto sid = net::header_value(s.headers(), "mcp-session-id")) {
      std::lock_guard g(mu_);
      session_id_ = *sid;
    }
    const int status = s.status();
    const std::string ctype = lower_ascii(net::header_value(s.headers(), "content-type").value_or(""));
    if (status < 200 || status >= 300) {
      std::string body;
      (void)read_bounded(s, body);  // a body cut short still explains the status
      std::string phrase = reason_phrase(status);
      return core::fail("HTTP status " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase) +
                        (body.empty() ? "" : ": " + body));
    }
    if (ctype.starts_with("text/event-stream")) return read_event_stream(s);
    std::string body;
    if (auto r = read_bounded(s, body); !r.ok()) return r;
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {};  // 202 Accepted and the like
    push(std::move(body));
    return {};
  }

  core::Result<std::optional<std::string>> receive() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    // Queued messages come out before the end is reported, so what arrived ahead of close can
    // still be read.
    if (!queue_.empty()) {
      std::string m = std::move(queue_.front());
      queue_.pop_front();
      return std::optional<std::string>(std::move(m));
    }
    return std::optional<std::string>();
  }

  // Ends the session on the server (best effort) and wakes the receiver.
  void close() override {
    std::optional<std::string> sid;
    {
      // The lock must be released before base_headers is called below, because that takes the same
      // non-recursive mutex.
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      sid = session_id_;
    }
    cancel_->store(true);
    cv_.notify_all();
    if (sid) {
      // This request goes out without cancel_, which is already set; the two-second limits keep
      // close, and so the destructor, from waiting long on a server that does not reply.
      net::Request req;
      req.method = "DELETE";
      req.url = url_;
      req.headers = base_headers();
      req.timeout = std::chrono::milliseconds(2000);
      req.connect_timeout = std::chrono::milliseconds(2000);
      (void)net::perform(req);
    }
  }

 private:
  net::Headers base_headers() {
    net::Headers h;
    if (authorization_) h.emplace_back("Authorization", *authorization_);
    std::lock_guard g(mu_);
    if (session_id_) h.emplace_back("Mcp-Session-Id", *session_id_);
    if (protocol_version_) h.emplace_back("MCP-Protocol-Version", *protocol_version_);
    return h;
  }

  // Every request after the initialize carries the protocol version it offered.
  void remember_version(const std::string& message) {
    // The substring test spares other messages the parse; the parsed method then decides, since
    // the word may also appear in a request's arguments.
    if (message.find("\"initialize\"") == std::string::npos) return;
    auto j = core::json::parse(message);
    if (!j.ok() || !j->is_object() || j->value("method", "") != "initialize") return;
    const auto& p = (*j)["params"];
    std::lock_guard g(mu_);
    if (p.is_object() && p.contains("protocolVersion") && p["protocolVersion"].is_string())
      pending_version_ = p["protocolVersion"].get<std::string>();
    protocol_version_.reset();
    after_init_ = true;
  }

  void push(std::string m) {
    {
      std::lock_guard g(mu_);
      // The version offered in initialize becomes the header value with the first message queued
      // afterwards, not when it is sent; until then the header is left out.
      if (after_init_ && pending_version_) {
        protocol_version_ = pending_version_;
        after_init_ = false;
      }
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
  }

  // The size is checked after each chunk is added, so body can pass the limit by up to one chunk.
  // On failure body keeps what was read, which send puts into its error text for a bad status.
  core::Status read_bounded(net::Stream& s, std::string& body) {
    std::string chunk;
    while (true) {
      switch (s.read(chunk, std::chrono::milliseconds(3600000))) {
        case net::Stream::Read::Chunk:
          body += chunk;
          if (body.size() > kMaxMessageBytes) return core::fail(kTooLarge);
          break;
        case net::Stream::Read::End:
          return {};
        case net::Stream::Read::Failed:
          return core::fail(s.error().message());
        case net::Stream::Read::Idle:
          break;
      }
    }
  }

  // Each event's data (lines joined with line feeds) is one message.
  core::Status read_event_stream(net::Stream& s) {
    std::string buf, data, chunk;
    bool has_data = false;
    auto dispatch = [&] {
      // An event without data, such as one made only of comments, brings no message.
      if (has_data && !data.empty()) push(std::move(data));
      data.clear();
      has_data = false;
    };
    auto line = [&](std::string_view l) -> core::Status {
      if (l.empty()) {
        dispatch();
        return {};
      }
      if (l.starts_with(":")) return {};
      // A line without a colon is a field name with an empty value; otherwise just one space after
      // the colon is dropped.
      std::string_view field = l, value;
      if (size_t c = l.find(':'); c != std::string_view::npos) {
        field = l.substr(0, c);
        value = l.substr(c + 1);
        if (value.starts_with(" ")) value.remove_prefix(1);
      }
      if (field == "data") {
        // The lines "data: [1," and "data: 2]" become one message with a line feed in the middle,
        // which JSON reads as white space.
        if (has_data) data += "\n";
        data += value;
        has_data = true;
        if (data.size() > kMaxMessageBytes) return core::fail(kTooLarge);
      }
      return {};
    };
    while (true) {
      auto r = s.read(chunk, std::chrono::milliseconds(3600000));
      if (r == net::Stream::Read::Idle) continue;
      if (r == net::Stream::Read::Failed) return core::fail(s.error().message());
      if (r == net::Stream::Read::End) {
        // The stream may end without a last line feed or blank line; the leftover line is handled
        // and the open event delivered all the same.
        if (!buf.empty()) {
          if (buf.back() == '\r') buf.pop_back();
          if (auto st = line(buf); !st.ok()) return st;
        }
        dispatch();
        return {};
      }
      buf += chunk;
      size_t start = 0, nl;
      // Only lines ended by a line feed are taken. A chunk holding "data: 1", a blank line and
      // "da" delivers 1 and leaves "da" for the next chunk to complete.
      while ((nl = buf.find('\n', start)) != std::string::npos) {
        std::string_view l(buf.data() + start, nl - start);
        if (l.ends_with("\r")) l.remove_suffix(1);
        if (auto st = line(l); !st.ok()) return st;
        start = nl + 1;
      }
      // Erased only after the loop, because the views passed to line point into buf. What remains
      // is one unfinished line, so the check below bounds a line that does not end, while line
      // itself bounds the collected data.
      buf.erase(0, start);
      if (buf.size() > kMaxMessageBytes) return core::fail(kTooLarge);
    }
  }

  const std::string url_;
  const std::optional<std::string> authorization_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::optional<std::string> pending_version_;
  // True from an initialize until push queues the first message after it with a version pending.
  bool after_init_ = false;
};

}  // namespace

std::unique_ptr<Transport> streamable_http(std::string url, std::optional<std::string> authorization) {
  return std::make_unique<HttpTransport>(std::move(url), std::move(authorization));
}

}  // namespace mcp::transport
