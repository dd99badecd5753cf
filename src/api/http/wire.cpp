/*
 * Turns connection bytes into requests and answers into bytes. RequestReader::feed() is a state
 * machine: it erases what it consumes from the caller's buffer, keeps the partial request between
 * calls, and returns when it needs more, refuses or completes. The head is parsed in one piece
 * once its empty line is there, then the caller's check rules on it before body bytes are taken.
 * complete() splits a multipart form or hands over the plain body, then resets the reader, leaving
 * later bytes in the buffer for the next request. The sending helpers work with non-blocking
 * writes and bounded waits.
 */
#include "api/http/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "api/http/router.hpp"
#include "core/http_status.hpp"
#include "core/unicode.hpp"

namespace api::wire {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The end of the head: the index just past its empty line, or npos.
size_t head_end(const std::string& in) {
  // The pattern starts at the LF of the last field line, so it matches whether that line ended in
  // CRLF or a bare LF. npos is the largest size_t, so min() yields the earlier end, or npos when
  // neither form is present.
  size_t lf = in.find("\n\r\n");
  size_t bare = in.find("\n\n");
  size_t a = lf == std::string::npos ? std::string::npos : lf + 3;
  size_t b = bare == std::string::npos ? std::string::npos : bare + 2;
  return std::min(a, b);
}

// Splits the head into its lines (CRLF or bare LF).
std::vector<std::string_view> head_lines(std::string_view head) {
  // The lines are views into the caller's buffer and die when it changes. Empty lines at the end
  // are dropped, while those at the front stay for feed() to skip.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The whole text must be digits of the base: "12x" stops before the end, and a sign, a space or a
// value beyond 64 bits also fails. On failure `out` keeps its old value.
bool parse_size(std::string_view text, uint64_t& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}


std::optional<std::string> boundary_of(std::string_view content_type) {
  std::string ct = core::text::ascii_lower(content_type);
  if (ct.find("multipart/form-data") != 0) return std::nullopt;
  size_t at = ct.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // The position was found in the lowered copy but cuts the original, because a boundary is
  // case-sensitive and must match the body exactly. The 9 is the length of "boundary=".
  std::string_view b = std::string_view(content_type).substr(at + 9);
  b = b.substr(0, b.find(';'));
  b = trim(b);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return std::nullopt;
  return std::string(b);
}

// A parameter of a Content-Disposition value: name="x" or name=x.
std::string disposition_param(std::string_view value, std::string_view key) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    std::string_view item = trim(value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && core::text::ascii_lower(trim(item.substr(0, eq))) == key) {
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return {};
}

}  // namespace

ReadStep RequestReader::refuse(int status, std::string_view message) {
  ReadStep s;
  s.kind = ReadStep::Kind::Refuse;
  s.refusal = Response::error(status, message);
  return s;
}

// Called once the body is whole. keep_alive_ is copied and req_ moved out before the reader is
// replaced by a fresh one, which puts it back in the Head phase with an empty body and no limit. A
// multipart request gets form_parts and leaves `body` unset; a form that fails to parse still
// completes, with form_error telling the handler.
ReadStep RequestReader::complete() {
  ReadStep s;
  s.kind = ReadStep::Kind::Complete;
  s.keep_alive = keep_alive_;
  if (auto b = boundary_of(req_.header("content-type").value_or(""))) {
    if (!parse_multipart(body_, *b, req_.form_parts)) req_.form_error = "Error parsing `multipart/form-data` request";
  } else {
    req_.body = std::move(body_);
  }
  s.request = std::move(req_);
  *this = RequestReader();
  return s;
}

// Call it again with the same buffer after more bytes were appended. The head is not consumed
// until it is complete, so an unfinished one is searched again from its start; body bytes are
// taken as they come.
ReadStep RequestReader::feed(std::string& in, const Check& check) {
  ReadStep step;
  if (phase_ == Phase::Head) {
    size_t end = head_end(in);
    if (end == std::string::npos) {
      // Without this bound a peer that sends no empty line could grow the buffer for as long as it
      // keeps sending.
      if (in.size() > kMaxHead) return refuse(431, "request head is too large");
      return step;
    }
    if (end > kMaxHead) return refuse(431, "request head is too large");
    auto lines = head_lines(std::string_view(in).substr(0, end));
    // Empty lines before a request line are ignored.
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    if (first == lines.size()) {
      in.erase(0, end);
      return step;
    }
    std::string_view line = lines[first];
    size_t sp1 = line.find(' ');
    // The version is whatever follows the second space, so "GET /a b HTTP/1.1" gives the version
    // "b HTTP/1.1" and ends in 505 below.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return refuse(400, "malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    // The length 2 is given explicitly because the literal starts with a NUL, which would
    // otherwise end the set at once and leave it empty.
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char) || target.empty() ||
        line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
      return refuse(400, "malformed request line");
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "unsupported HTTP version");
    const bool http11 = version == "HTTP/1.1";
    req_ = Request();
    req_.method = std::string(method);
    req_.target = std::string(target);
    req_.path = decode_segment(target_path(target));
    req_.query = parse_query(target);
    size_t hosts = 0;
    for (size_t i = first + 1; i < lines.size(); ++i) {
      std::string_view h = lines[i];
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) return refuse(400, "malformed header field");
      std::string_view name = h.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), is_token_char)) return refuse(400, "malformed header field");
      // A NUL or a CR that does not end the line reads differently to different parsers
      // (a proxy in front may split the field where this server does not).
      if (h.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
        return refuse(400, "invalid character in header field");
      if (same_header_name(name, "host")) ++hosts;
      req_.headers.emplace_back(std::string(name), std::string(trim(h.substr(colon + 1))));
    }
    // Exactly one Host: a second one could name another site to whoever reads the other copy.
    if (hosts > 1) return refuse(400, "more than one Host header");
    if (hosts == 0 && http11) return refuse(400, "missing Host header");
    // The line views point into `in`, so this erase must come after the last use of them; what is
    // needed later has been copied into req_ and http11.
    in.erase(0, end);

    std::string connection = core::text::ascii_lower(req_.header("connection").value_or(""));
    // HTTP/1.1 keeps the connection open unless told to close it; HTTP/1.0 closes it unless asked
    // to keep it.
    keep_alive_ = http11 ? connection.find("close") == std::string::npos
                                        : connection.find("keep-alive") != std::string::npos;
    auto te = req_.header("transfer-encoding");
    auto cl = req_.header("content-length");
    bool chunked = false;
    if (te) {
      // Only chunked coding is understood; a length beside it could smuggle a second request.
      if (core::text::ascii_lower(trim(*te)) != "chunked") return refuse(501, "unsupported transfer coding");
      if (cl) return refuse(400, "both Content-Length and Transfer-Encoding given");
      chunked = true;
    }
    uint64_t length = 0;
    if (!chunked && cl) {
      if (!parse_size(trim(*cl), length)) return refuse(400, "invalid Content-Length");
      // header() gave one value, so every copy is compared with it. The comparison is by number:
      // "5" and "05" agree, "5" and "6" are refused, since two lengths would leave the end of the
      // body open to doubt.
      for (const auto& [k, v] : req_.headers) {
        uint64_t n = 0;
        if (same_header_name(k, "content-length") && (!parse_size(trim(v), n) || n != length))
          return refuse(400, "conflicting Content-Length values");
      }
    }
    // Runs while the body is still unread, so a refusal costs no body memory, and the limit it
    // returns can depend on the method and target just parsed.
    HeadVerdict verdict = check(req_);
    if (verdict.refusal) {
      step.kind = ReadStep::Kind::Refuse;
      step.refusal = std::move(*verdict.refusal);
      return step;
    }
    limit_ = verdict.body_limit;
    // With neither a length nor chunked coding the request has no body, so it completes here and
    // bytes that follow belong to the next one.
    if (!chunked && length == 0) return complete();
    if (!chunked && length > limit_) {
      return refuse(413, "request body is larger than the limit of " + std::to_string(limit_) + " bytes");
    }
    auto expect = req_.header("expect");
    // A client that has already sent body bytes is not waiting for the interim answer, hence the
    // test for an empty buffer.
    step.send_continue = expect && core::text::ascii_lower(trim(*expect)) == "100-continue" && in.empty();
    phase_ = chunked ? Phase::ChunkSize : Phase::Length;
    remaining_ = length;
  }

  while (true) {
    switch (phase_) {
      case Phase::Head:
        return step;
      case Phase::Length: {
        // The minimum is taken in 64 bits before the cast, so the result is bounded by in.size()
        // and fits size_t.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        if (take > 0) {
          body_.append(in, 0, take);
          in.erase(0, take);
          remaining_ -= take;
          step.body_started = true;
        }
        if (remaining_ > 0) return step;
        // complete() returns a new step, so the flag set while reading the head has to be carried
        // over.
        ReadStep done = complete();
        done.send_continue = step.send_continue;
        return done;
      }
      case Phase::ChunkSize: {
        size_t nl = in.find('\n');
        if (nl == std::string::npos) {
          // Bounds the wait for a line end, as a size line with its extensions has no other limit.
          if (in.size() > 1024) return refuse(400, "malformed chunk size");
          return step;
        }
        std::string_view line = std::string_view(in).substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // "1A;x=1" is cut to "1A", which base 16 reads as 26 bytes.
        line = trim(line.substr(0, line.find(';')));  // chunk extensions are ignored
        uint64_t size = 0;
        if (!parse_size(line, size, 16)) return refuse(400, "malformed chunk size");
        in.erase(0, nl + 1);
        step.body_started = true;
        if (size == 0) {
          phase_ = Phase::Trailer;
          break;
        }
        // The limit counts decoded data over all chunks and is tested when a chunk is announced,
        // before its bytes are taken. With a limit of 10 and 6 bytes held, a chunk of 5 gives 11
        // and is refused.
        if (size > limit_ || body_.size() + size > limit_) {
          return refuse(413, "request body is larger than the limit of " + std::to_string(limit_) + " bytes");
        }
        remaining_ = size;
        phase_ = Phase::ChunkData;
        break;
      }
      case Phase::ChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        body_.append(in, 0, take);
        in.erase(0, take);
        remaining_ -= take;
        if (take > 0) step.body_started = true;
        if (remaining_ > 0) return step;
        phase_ = Phase::ChunkDataEnd;
        break;
      }
      case Phase::ChunkDataEnd: {
        // A lone LF is enough to go on, while a lone CR must wait for its LF. Any other first byte
        // is refused now, because the chunk was longer than its stated size.
        if (in.size() < 2 && !(in.size() == 1 && in[0] == '\n')) {
          if (!in.empty() && in[0] != '\r') return refuse(400, "malformed chunk");
          return step;
        }
        if (in[0] == '\n') in.erase(0, 1);
        else if (in[0] == '\r' && in[1] == '\n') in.erase(0, 2);
        else return refuse(400, "malformed chunk");
        phase_ = Phase::ChunkSize;
        break;
      }
      case Phase::Trailer: {
        // Trailer fields end with an empty line; they are read and dropped.
        while (true) {
          // Each finished line is erased as it is read, so a trailer split over several calls
          // resumes at the line that was still incomplete.
          size_t nl = in.find('\n');
          if (nl == std::string::npos) {
            if (in.size() > kMaxHead) return refuse(431, "request trailer is too large");
            return step;
          }
          bool empty = nl == 0 || (nl == 1 && in[0] == '\r');
          in.erase(0, nl + 1);
          if (empty) {
            ReadStep done = complete();
            done.send_continue = step.send_continue;
            return done;
          }
        }
      }
    }
  }
}

std::string serialize_head(const Response& res, size_t length, bool close, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  out.append(core::http_status::reason_phrase(res.status)).append("\r\n");
  bool has_type = false;
  for (const auto& [k, v] : res.headers) {
    // These three describe the framing, which is decided by the arguments; a handler's own copy
    // could contradict the one written below.
    if (same_header_name(k, "content-length") || same_header_name(k, "transfer-encoding") ||
        same_header_name(k, "connection"))
      continue;
    if (same_header_name(k, "content-type")) has_type = true;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!has_type && length > 0) out += "Content-Type: application/octet-stream\r\n";
  // HTTP gives these statuses no body, so no length is announced for them.
  bool bodyless = res.status < 200 || res.status == 204 || res.status == 304;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless) {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// After a send that wrote nothing (`n` <= 0): whether to try again — interrupted, or the
// socket became writable within `wait_ms`.
static bool may_send_again(int fd, ssize_t n, int wait_ms) {
  // Reads errno, so it must run straight after the failed send. A timeout, a hang-up or any other
  // error gives false.
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) return true;
    if (r < 0 && errno == EINTR) return true;
  }
  return false;
}

// MSG_DONTWAIT makes even a blocking socket return at once, which leaves the waiting to poll() and
// its bound. wait_ms applies to each pause, not to the whole transfer. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE. After false, part of the data may already be out, so
// the stream cannot be reused for another answer.
bool send_all(int fd, std::string_view data, int wait_ms) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (!may_send_again(fd, n, wait_ms)) return false;
  }
  return true;
}

bool send_all(int fd, std::string_view head, std::string_view body, int wait_ms) {
  // Both parts go in one gathering write: the body is never copied behind the head, and a
  // body of a megabyte reaches the socket without a second buffer of its size.
  while (!head.empty()) {
    // iovec wants non-const pointers, though sendmsg only reads through them. The array is rebuilt
    // each round because both views shrink.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t sent = static_cast<size_t>(n);
      // One write may end in either part. With a head of 200 bytes, a body of 1000 and 500 sent,
      // the head loses 200 and the body 300.
      size_t from_head = std::min(sent, head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(sent - from_head);
      continue;
    }
    if (!may_send_again(fd, n, wait_ms)) return false;
  }
  // Once the head is gone a plain send finishes the rest, here the remaining 700 bytes; an empty
  // body returns true at once.
  return send_all(fd, body, wait_ms);
}

// The buffer starts zeroed, so a failed conversion gives an empty text, as does any family other
// than IPv4 and IPv6.
std::string peer_address(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    // A mapped address holds the IPv4 one in its last 4 of 16 bytes, hence offset 12. Using that
    // form makes a peer's text the same whichever kind of socket accepted it.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return buf;
  }
  return {};
}

std::multimap<std::string, std::string> parse_query(std::string_view target) {
  std::multimap<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  // '+' becomes a space before decoding, so a plus that was sent encoded survives: "a+b%2Bc" gives
  // "a b+c".
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return decode_segment(plus);
  };
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Only the first '=' splits, so "a=b=c" has the value "b=c". A name without '=' gets an
      // empty value, and repeated names are all kept.
      out.emplace(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

bool parse_multipart(std::string_view body, std::string_view boundary, std::vector<FormPart>& out) {
  const std::string delim = "--" + std::string(boundary);
  // Anything before the first delimiter is skipped as a preamble.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return false;
  pos += delim.size();
  while (true) {
    // After a delimiter: "--" ends the body, a line break starts a part.
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    else if (body.substr(pos, 1) == "\n") pos += 1;
    else return false;
    size_t head_stop = body.find("\r\n\r\n", pos);
    size_t skip = 4;
    size_t bare = body.find("\n\n", pos);
    // The earlier blank line wins, so a CRLF pair deeper in the content of an LF-only part is not
    // mistaken for the end of its head.
    if (bare != std::string_view::npos && (head_stop == std::string_view::npos || bare < head_stop)) {
      head_stop = bare;
      skip = 2;
    }
    if (head_stop == std::string_view::npos) return false;
    FormPart part;
    for (std::string_view line : head_lines(body.substr(pos, head_stop - pos))) {
      size_t colon = line.find(':');
      // A line without a colon is passed over instead of failing the form.
      if (colon == std::string_view::npos) continue;
      std::string name = core::text::ascii_lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = disposition_param(value, "name");
        part.filename = disposition_param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    size_t data = head_stop + skip;
    // The line break before a delimiter belongs to the delimiter, not the content. For "hi"
    // followed by CRLF and "--B--", the content is "hi" and pos lands after "--B", where the "--"
    // ends the loop with true.
    size_t next = body.find("\r\n" + delim, data);
    size_t gap = 2;
    if (next == std::string_view::npos) {
      next = body.find("\n" + delim, data);
      gap = 1;
    }
    if (next == std::string_view::npos) {
      // With no delimiter left, the part is kept with its names and type but without content, so
      // the caller can still see which field was cut off.
      out.push_back(std::move(part));
      return false;
    }
    part.content = std::string(body.substr(data, next - data));
    out.push_back(std::move(part));
    pos = next + gap + delim.size();
  }
}

}  // namespace api::wire
