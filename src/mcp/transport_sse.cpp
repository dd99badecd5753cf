// The legacy event-stream transport (type "sse"): one long-lived GET whose event stream first
// announces the POST endpoint and then carries the server's messages; every client message is
// POSTed to the latest announced endpoint, and an answer to a POST (a JSON message or an event
// stream of its own) joins the same incoming queue.
//
// Choices: the stream is decoded as UTF-8 across chunk boundaries (a character split between
// two chunks is kept whole); `receive` keeps waiting after the stream ended, because the POST
// path still works, and returns nothing only after close; a line or an event above 16 MiB
// ends that reading; background readers are owned threads that close joins after cancelling.
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "mcp/mod.hpp"
#include "mcp/transport.hpp"
#include "net/http.hpp"

namespace mcp::transport {

namespace {

using namespace std::chrono_literals;

// Bounds two things separately: the unfinished line left in the buffer, and the data lines
// gathered so far for one event.
constexpr size_t kMaxEventBytes = 16u << 20;
const std::string kEventTooLarge = "failed reading SSE stream: event larger than 16 MiB";

// The length of the longest prefix of `s` that ends on a whole UTF-8 sequence, holding back
// at most three trailing bytes that may start a character completed by the next chunk.
size_t complete_prefix(std::string_view s) {
  // For "a" followed by E2 82, the first two bytes of a three-byte character, the loop steps back
  // over 82, finds that E2 needs 3 bytes but has 2, and returns 1. With the third byte present
  // nothing is held back.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // ASCII and invalid lead bytes count as length 1, so they are never held back; broken input
    // goes on to the repair step instead of waiting for bytes that will not come.
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// One event-stream reader: lines, fields and events, with the size bound.
class EventReader {
 public:
  using Dispatch = std::function<core::Status(const std::optional<std::string>& event, const std::string& data)>;
  explicit EventReader(Dispatch d) : dispatch_(std::move(d)) {}

  // Events are dispatched from inside this call, on the caller's thread. The first error from a
  // line or a callback stops the work and becomes the result.
  core::Status feed(std::string_view bytes) {
    undecoded_.append(bytes);
    const size_t whole = complete_prefix(undecoded_);
    // Only whole characters may be repaired here: half a character would be treated as damage, and
    // its other half in the next chunk as well.
    buffer_ += core::text::repair_utf8(std::string_view(undecoded_).substr(0, whole));
    undecoded_.erase(0, whole);
    // Lines are taken by position and the buffer is trimmed once, so a chunk of many short
    // events costs one pass over it.
    size_t at = 0, nl;
    core::Status status;
    while (status.ok() && (nl = buffer_.find('\n', at)) != std::string::npos) {
      std::string_view line(buffer_.data() + at, nl - at);
      at = nl + 1;
      // Accepts CRLF as well as LF endings; a carriage return elsewhere in the line stays in it.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      status = take_line(line);
    }
    // Must come after the loop, because each `line` is a view into `buffer_` and `at` counts from
    // its old start.
    buffer_.erase(0, at);
    if (!status.ok()) return status;
    // What remains here is a line without its line feed. Without this check a server that never
    // ends a line could grow the buffer without limit.
    if (buffer_.size() > kMaxEventBytes) return core::fail(kEventTooLarge);
    return {};
  }

  // The stream may end without a last line feed or blank line, so the remaining text is taken as
  // one more line and the pending event is dispatched anyway.
  core::Status finish() {
    buffer_ += core::text::repair_utf8(undecoded_);
    undecoded_.clear();
    if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
    if (!buffer_.empty()) {
      std::string last = std::move(buffer_);
      buffer_.clear();
      if (auto s = field(last); !s.ok()) return s;
    }
    return dispatch();
  }

 private:
  core::Status take_line(std::string_view line) {
    // A blank line ends an event; until then the fields only collect.
    if (line.empty()) return dispatch();
    return field(line);
  }

  core::Status field(std::string_view line) {
    // The line must not be empty, which both callers check first. A leading colon marks a comment,
    // often sent as a keep-alive.
    if (line.front() == ':') return {};
    const size_t colon = line.find(':');
    // Without a colon the whole line is the name and the value is empty, so a bare "data" line
    // adds an empty data line.
    const std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one space belongs to the syntax: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
      // The extra 1 stands for the joining line feed, and it makes a flood of empty data lines
      // reach the limit too.
      data_bytes_ += value.size() + 1;
      if (data_bytes_ > kMaxEventBytes) return core::fail(kEventTooLarge);
      data_.emplace_back(value);
    } else if (name == "event") {
      event_ = std::string(value);
    }
    return {};
  }

  core::Status dispatch() {
    // Repeated blank lines have nothing pending and are ignored, but an event with a name and no
    // data is still passed on, with empty data.
    if (!event_ && data_.empty()) return {};
    std::string data;
    if (data_.size() == 1) {
      data = std::move(data_[0]);
    } else {
      data.reserve(data_bytes_);
      for (size_t i = 0; i < data_.size(); ++i) {
        if (i) data += '\n';
        data += data_[i];
      }
    }
    // The pending fields are cleared even when the callback fails, so nothing from this event can
    // leak into a later one.
    auto s = dispatch_(event_, data);
    event_.reset();
    data_.clear();
    data_bytes_ = 0;
    return s;
  }

  Dispatch dispatch_;
  std::string undecoded_, buffer_;
  std::optional<std::string> event_;
  std::vector<std::string> data_;
  size_t data_bytes_ = 0;
};

// Reads `stream` to its end through `reader`; cancelled readings end quietly.
core::Status read_events(net::Stream& stream, EventReader& reader, const std::stop_token& stop) {
  std::string chunk;
  // The short read timeout lets the loop look at `stop` about ten times a second on a quiet
  // stream. Leaving this way skips `finish`, so a half-received event is dropped.
  while (!stop.stop_requested()) {
    chunk.clear();
    switch (stream.read(chunk, 100ms)) {
      case net::Stream::Read::Chunk:
        if (auto s = reader.feed(chunk); !s.ok()) return s;
        break;
      case net::Stream::Read::Idle: break;
      case net::Stream::Read::End: return reader.finish();
      case net::Stream::Read::Failed:
        if (stream.error().cancelled) return {};
        return core::fail("failed reading SSE stream: " + stream.error().message());
    }
  }
  return {};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Visible ASCII, spaces and tabs only.
bool plain_header_text(std::string_view s) {
  // Any byte from 0x80 up or any other control character gives false; empty text passes.
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return false;
  return true;
}

// The scheme of an absolute URL ("http" of "http://..."), or empty.
std::string scheme_of(std::string_view s) {
  // A character that cannot be in a scheme before the first colon means there is none, so "/a:b"
  // gives an empty result.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return "";
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return std::string(s.substr(0, i));
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  return "";
}

// Removes "." and ".." segments from a path.
std::string remove_dot_segments(const std::string& path) {
  // "/a/b/../c" collects a and b, drops b at "..", adds c and gives "/a/c". A ".." at the root has
  // nothing to drop and is ignored.
  std::vector<std::string> out;
  size_t i = 1;  // path starts with "/"
  std::string seg;
  bool trailing = false;
  // The `<=` lets a path ending in "/" yield one last empty segment, which keeps its final slash:
  // "/a/" stays "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    seg = path.substr(i, j - i);
    trailing = j == path.size() && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" rather than "/a".
  if (trailing || r.empty()) r += "/";
  return r;
}

}  // namespace

core::Result<std::string> resolve_legacy_endpoint(const std::string& base, const std::string& data) {
  const std::string ref(core::text::trim(data));
  if (ref.empty()) return core::fail("legacy SSE endpoint event did not include a POST endpoint");
  if (!scheme_of(ref).empty()) return ref;
  const std::string scheme = scheme_of(base);
  const size_t auth_at = scheme.size() + 3;
  if (scheme.empty() || base.compare(scheme.size(), 3, "://") != 0 || auth_at >= base.size())
    return core::fail("invalid legacy SSE base URL '" + base + "': relative URL without a base");
  // `min` turns "not found" into the end of the string, so a base with only a host gets an empty
  // path here and "/" below.
  const size_t path_at = std::min(base.find_first_of("/?#", auth_at), base.size());
  const std::string origin = base.substr(0, path_at);
  std::string base_path = base.substr(path_at, std::min(base.find_first_of("?#", path_at), base.size()) - path_at);
  if (base_path.empty()) base_path = "/";
  // Must precede the path case, since it also starts with a slash: "//h2/x" replaces the host and
  // keeps only the scheme.
  if (ref.starts_with("//")) return scheme + ":" + ref;
  // A query alone keeps the base path and replaces the base query; a fragment alone, next, keeps
  // both path and query.
  if (ref.front() == '?') return origin + base_path + ref;
  if (ref.front() == '#') return base.substr(0, std::min(base.find('#'), base.size())) + ref;
  const size_t q = std::min(ref.find_first_of("?#"), ref.size());
  std::string path = ref.substr(0, q);
  if (path.front() != '/') path = base_path.substr(0, base_path.rfind('/') + 1) + path;
  return origin + remove_dot_segments(path) + ref.substr(q);
}

namespace {

class LegacySseTransport final : public Transport {
 public:
  LegacySseTransport(std::string name, std::string url, std::optional<std::string> authorization)
      : name_(std::move(name)), url_(std::move(url)), authorization_(std::move(authorization)),
        cancel_(std::make_shared<std::atomic<bool>>(false)) {}
  // The reader threads use this object's members, so they must be joined before any member is
  // destroyed.
  ~LegacySseTransport() override { close(); }

  // Opens the stream, gives it to a reader thread and waits for that thread to hand over the first
  // endpoint or the reason there is none.
  core::Status start(core::Clock& clock) {
    net::Request req;
    req.url = url_;
    req.headers = {{"Accept", "text/event-stream"}};
    if (authorization_) req.headers.emplace_back("Authorization", *authorization_);
    auto opened = net::open(req, net::Cancel{{}, cancel_});
    if (!opened.ok())
      return core::fail("MCP server '" + name_ + "': failed to open legacy SSE stream '" + url_ + "': " +
                        opened.error().message());
    std::unique_ptr<net::Stream> stream = std::move(opened.value());
    if (stream->status() < 200 || stream->status() > 299) {
      auto body = stream->read_all();
      return core::fail("MCP server '" + name_ + "': legacy SSE stream returned HTTP " + http_status_text(stream->status()) +
                        ": " + (body.ok() ? body.value() : std::string()));
    }
    {
      std::lock_guard g(task_mu_);
      // The thread's function owns the stream, which therefore lives as long as its reader.
      tasks_.emplace_back([this, s = std::shared_ptr<net::Stream>(std::move(stream))](std::stop_token stop) {
        listen(*s, stop);
      });
    }
    std::unique_lock lk(handover_mu_);
    // The result stays in `handover_`, so an announcement made before this wait begins is not
    // lost.
    const bool arrived = clock.wait_for(handover_cv_, lk, {}, 10s, [&] { return handover_.has_value(); });
    if (!arrived) return core::fail("MCP server '" + name_ + "': timed out waiting for legacy SSE endpoint event");
    if (!handover_->ok()) return handover_->error();
    return {};
  }

  core::Status send(const std::string& message) override {
    std::optional<std::string> endpoint;
    {
      // The endpoint is copied so that the lock is not held during the request; an endpoint
      // announced meanwhile applies from the next send.
      std::lock_guard g(endpoint_mu_);
      endpoint = endpoint_;
    }
    if (!endpoint) return core::fail("MCP server '" + name_ + "': legacy SSE POST endpoint has not been discovered");
    net::Request req;
    req.method = "POST";
    req.url = *endpoint;
    req.body = message;
    req.headers = {{"Content-Type", "application/json"}};
    if (authorization_) req.headers.emplace_back("Authorization", *authorization_);
    auto opened = net::open(req, net::Cancel{{}, cancel_});
    if (!opened.ok())
      return core::fail("MCP server '" + name_ + "': legacy SSE POST request failed: " + opened.error().message());
    std::unique_ptr<net::Stream> s = std::move(opened.value());
    const int status = s->status();
    // Accepted without an answer: the reply, if any, arrives on the long-lived stream.
    if (status == 202) return {};
    if (status < 200 || status > 299) {
      // The body only enriches the error message, so a failed read is ignored and whatever arrived
      // before it is used.
      std::string body;
      (void)read_bounded(*s, body);
      return core::fail("MCP server '" + name_ + "': HTTP " + http_status_text(status) + " from legacy SSE transport: " + body);
    }
    const std::string ctype = net::header_value(s->headers(), "content-type").value_or("");
    // A substring test, so parameters such as "; charset=utf-8" do not matter. Any other type is
    // read whole as one JSON message.
    if (plain_header_text(ctype) && ctype.find("text/event-stream") != std::string::npos) {
      std::lock_guard g(task_mu_);
      // Checked under the same lock that `close` uses to take the list; a thread added after that
      // would be missed by its stop and join.
      if (closed_tasks_) return {};
      tasks_.emplace_back([this, st = std::shared_ptr<net::Stream>(std::move(s))](std::stop_token stop) {
        // Event names are ignored on this path, so an "endpoint" event here does not change the
        // endpoint.
        EventReader reader([this](const std::optional<std::string>&, const std::string& data) { return deliver(data); });
        if (auto r = read_events(*st, reader, stop); !r.ok())
          std::fprintf(stderr, "mcp: legacy SSE POST stream closed with error (%s): %s\n", name_.c_str(),
                       r.error().message.c_str());
      });
      return {};
    }
    std::string body;
    if (auto r = read_bounded(*s, body); !r.ok())
      return core::fail("MCP server '" + name_ + "': failed to read legacy SSE HTTP response body: " + r.error().message);
    return deliver(body);
  }

  // Blocks until a message or close. Messages queued before close are still handed out; only then
  // does the empty result come.
  core::Result<std::optional<std::string>> receive() override {
    std::lock_guard one_receiver(receive_mu_);
    std::unique_lock lk(queue_mu_);
    queue_cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::optional<std::string>();
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::string>(std::move(m));
  }

  void close() override {
    {
      std::lock_guard g(queue_mu_);
      // Set under the queue lock so that a receiver which has just found the queue empty cannot
      // miss the wake-up.
      closed_ = true;
    }
    queue_cv_.notify_all();
    // One flag is shared by all requests, so this also cancels a POST in progress. It must be set
    // before the joins below, which would otherwise wait for quiet streams.
    cancel_->store(true);
    // The threads are moved out so that they are joined without `task_mu_` held. A second close
    // finds an empty list. A reader thread must not call this, as it would join itself.
    std::list<std::jthread> tasks;
    {
      std::lock_guard g(task_mu_);
      closed_tasks_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.request_stop();
    // Leaving the scope joins them; each ends at its next read (cancelled at once).
  }

 private:
  static core::Status read_bounded(net::Stream& s, std::string& out) {
    std::string chunk;
    while (true) {
      chunk.clear();
      // An idle wait simply tries again; the size is checked after each chunk, so `out` can pass
      // the limit by at most one chunk before this fails.
      switch (s.read(chunk, 30s)) {
        case net::Stream::Read::Chunk:
          out += chunk;
          if (out.size() > kMaxMessageBytes) return core::fail(kTooLarge);
          break;
        case net::Stream::Read::Idle: break;
        case net::Stream::Read::End: return {};
        case net::Stream::Read::Failed: return core::fail(s.error().message());
      }
    }
  }

  // Parses one server message and queues it; blank data delivers nothing.
  core::Status deliver(const std::string& data) {
    if (blank(data)) return {};
    auto msg = core::json::parse(data);
    if (!msg.ok()) return core::fail("MCP server '" + name_ + "': failed to parse legacy SSE JSON payload: " + msg.error().message);
    // Arrays are let through as well as objects, because JSON-RPC allows batches.
    if (!msg->is_object() && !msg->is_array())
      return core::fail("MCP server '" + name_ + "': failed to parse legacy SSE JSON payload: not a JSON-RPC message");
    {
      std::lock_guard g(queue_mu_);
      if (closed_) return {};
      queue_.push_back(core::json::dump_compact(*msg));
    }
    // One wake-up is enough, as `receive_mu_` lets at most one thread wait.
    queue_cv_.notify_one();
    return {};
  }

  // The first result wins: once an endpoint was handed over, a later endpoint or the end of the
  // stream cannot change what `start` sees.
  void hand_over(core::Result<std::string> r) {
    {
      std::lock_guard g(handover_mu_);
      if (handover_) return;
      handover_ = std::move(r);
    }
    handover_cv_.notify_all();
  }

  void listen(net::Stream& stream, const std::stop_token& stop) {
    EventReader reader([this](const std::optional<std::string>& event, const std::string& data) -> core::Status {
      if (event && *event == "endpoint") {
        auto ep = resolve_legacy_endpoint(url_, data);
        // An endpoint that cannot be resolved ends the whole reading and, if it was the first,
        // makes `start` fail with this error.
        if (!ep.ok()) return std::move(ep).error();
        {
          std::lock_guard g(endpoint_mu_);
          endpoint_ = *ep;
        }
        // Comes after `endpoint_` is stored, so a send right after a successful start finds it.
        hand_over(*ep);
        return {};
      }
      return deliver(data);
    });
    auto r = read_events(stream, reader, stop);
    if (!r.ok()) {
      std::fprintf(stderr, "mcp: legacy SSE stream closed with error (%s): %s\n", name_.c_str(), r.error().message.c_str());
      hand_over(core::Error(r.error().message));
    } else {
      // Has an effect only if no endpoint came; it spares `start` the rest of its ten seconds.
      hand_over(core::Error("legacy SSE stream closed before announcing endpoint"));
    }
  }

  const std::string name_, url_;
  const std::optional<std::string> authorization_;
  std::shared_ptr<std::atomic<bool>> cancel_;

  std::mutex endpoint_mu_;
  std::optional<std::string> endpoint_;

  std::mutex handover_mu_;
  std::condition_variable_any handover_cv_;
  std::optional<core::Result<std::string>> handover_;

  // Taken before `queue_mu_` and held through the wait, so receivers take turns.
  std::mutex receive_mu_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;

  std::mutex task_mu_;
  std::list<std::jthread> tasks_;
  // Guarded by `task_mu_`, apart from `closed_`, which belongs to the queue lock.
  bool closed_tasks_ = false;
};

}  // namespace

core::Result<std::unique_ptr<Transport>> legacy_sse(const std::string& name, const std::string& url,
                                                   std::optional<std::string> authorization, core::Clock& clock) {
  auto t = std::make_unique<LegacySseTransport>(name, url, std::move(authorization));
  // Returning here destroys the transport, whose destructor cancels and joins the reader already
  // started.
  if (auto s = t->start(clock); !s.ok()) return std::move(s).error();
  return std::unique_ptr<Transport>(std::move(t));
}

}  // namespace mcp::transport
