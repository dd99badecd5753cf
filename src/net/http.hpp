// The one HTTP client of the program: a small wrapper over libcurl with a total time-out,
// bodies read whole or as a stream of byte chunks, cancellation and plain transport errors.
// Every outgoing HTTP exchange (model providers, web services, tool servers) goes through
// here; only http.cpp sees libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Cancellation of one exchange: a stop token, a shared flag, or both. Checked while
// connecting, while waiting for the head and while waiting for body bytes.
struct Cancel {
  std::stop_token token;
  std::shared_ptr<const std::atomic<bool>> flag;
  bool requested() const {
    return token.stop_requested() || (flag && flag->load(std::memory_order_relaxed));
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // in order; values of secret headers are never logged
  std::string body;
  std::chrono::milliseconds timeout{0};          // total, from the start; 0 = none
  std::chrono::milliseconds connect_timeout{30000};
  bool no_proxy = false;  // never go through a proxy set in the environment
  // Redirects followed (http and https targets only); 0 answers the redirect itself.
  int max_redirects = 0;
  // Sends `body` whatever the method, an empty one included (as Content-Length: 0); without
  // it a body goes out only when it is not empty, and a POST always has one.
  bool send_body = false;
  // Sends no header of the client's own beyond Host and the body's length: no Accept,
  // Accept-Encoding or form Content-Type that the caller did not put in `headers`.
  bool only_given_headers = false;
  // Asked before every connection the exchange makes (each redirect's too) with the address
  // about to be connected; a text refuses that connection and becomes the exchange's
  // innermost error.
  std::function<std::optional<std::string>(const sockaddr* address)> connect_check;
  // Speaks HTTPS alone: an address of another scheme, the first one or one a redirect
  // leads to, is refused before anything is sent to it, in words that name the scheme.
  bool https_only = false;
  // False accepts any server certificate for any host name (a caller that asked for it).
  bool verify_tls = true;
};

// The scheme of an address ("https"), lower-cased; "" when it names none.
std::string url_scheme(std::string_view url);

// The file of trusted certificate roots that every HTTPS exchange verifies servers
// against: the value of TOLVANE_CA_FILE when set and not empty (it then replaces the
// system's bundle), else none (the system's bundle).
std::optional<std::string> trusted_roots_file();

// What went wrong below HTTP. `causes` runs from the outermost description to the innermost
// one (the most specific text the client has); `cancelled` marks an exchange given up on
// request.
struct TransportError {
  std::vector<std::string> causes;
  bool cancelled = false;
  bool timed_out = false;
  // The outermost description.
  const std::string& message() const;
  // The innermost description (the outermost when there is only one).
  const std::string& innermost() const;
};

// Case-insensitive header lookup over the response head (the last value wins).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

template <class T>
class Outcome {
 public:
  Outcome(T v) : v_(std::move(v)) {}
  Outcome(TransportError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const TransportError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TransportError> v_;
};

// A response whose head has arrived and whose body is read chunk by chunk.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const;
  const Headers& headers() const;

  enum class Read { Chunk, End, Failed, Idle };
  // Waits at most `wait` for body bytes. Chunk: `out` holds the next bytes. End: the body
  // ended normally. Failed: the transfer broke (see error()). Idle: nothing within `wait`.
  // The exchange's Cancel is checked throughout; a cancelled read reports Failed.
  Read read(std::string& out, std::chrono::milliseconds wait);
  const TransportError& error() const;

  // From now on the exchange ignores its Cancel (for bodies that must be read to the end).
  void ignore_cancel();

  // Reads the rest of the body; a transport failure on the way is returned.
  Outcome<std::string> read_all();

  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and returns once the response head (status and headers) is in.
Outcome<std::unique_ptr<Stream>> open(const Request& req, Cancel cancel = {});

// Sends the request and reads the whole response.
Outcome<Response> perform(const Request& req, Cancel cancel = {});

// One part of a multipart/form-data body that the client sends: a text field (no file
// name, no content type) or a file.
struct FormField {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};
struct FormBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
// Encodes the parts in order under a random boundary that none of them contains.
FormBody multipart_body(const std::vector<FormField>& fields);

// Parses an HTTP or RFC 2822 date ("Wed, 21 Oct 2015 07:28:00 GMT") into seconds since
// the Unix epoch.
std::optional<int64_t> parse_http_date(const std::string& text);

// Loads and initialises the HTTP client library now rather than on the first transfer. The
// manager, which exists to make model calls, does this at start so its first turn does not
// pay for it and what a burst of turns took can be told apart from the client's own code.
// An error names what is missing (the first transfer would report the same).
std::optional<std::string> load_client_library();

}  // namespace net
