/*
 * Opens, upgrades, reads, writes and closes script sockets, kept in a SocketTable under numeric
 * ids. An operation starts asynchronously on the socket's own io_context, and the calling thread
 * drives it through run_limited, which applies the time limit and the stop. Handlers write into
 * locals of the caller, so a run cut short still waits for them. Sock::op serialises work on one
 * socket and SocketTable::mu guards the map; where both are needed, op is taken first. A
 * shared_ptr keeps a socket alive for a running operation after its id is gone.
 */
#include "plugins/quickjs/sockets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/json.hpp"

namespace plugins::quickjs {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::json::Json;
using boost::system::error_code;

struct Sock {
  std::mutex op;  // a read, write or upgrade has the socket to itself; the next one waits its turn
  asio::io_context io{1};
  tcp::socket sock{io};
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;  // destroyed before the socket it wraps
};

namespace {

std::string failure(const std::string& error) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  return core::json::dump_compact(j);
}

std::string ok_record() { return R"({"ok":true})"; }

// Runs the io_context until `done` holds, the limit (measured on the table's clock; none
// when absent) runs out or a stop is asked; a run cut short cancels the socket's operations
// and waits for their handlers. Answers whether `done` held in time.
bool run_limited(Sock& s, core::Clock& clock, std::optional<std::chrono::milliseconds> limit, const bool& done,
                 std::stop_token stop) {
  const auto deadline = limit ? clock.now() + *limit : core::Clock::time_point::max();
  // A context that ran out of work stays stopped and would return at once without this restart.
  // The poll then runs handlers that are ready, so even a limit of 0 can pick up data already
  // there.
  s.io.restart();
  s.io.poll();
  while (!done && !stop.stop_requested() && clock.now() < deadline) {
    // Waiting in slices of 20 ms lets a stop or a passed deadline be noticed although neither
    // wakes the context.
    s.io.run_one_for(std::chrono::milliseconds(20));
    if (s.io.stopped()) s.io.restart();
  }
  if (done) return true;
  error_code ignored;
  s.sock.cancel(ignored);
  s.io.restart();
  // The handlers hold references to done, the result and the buffer on the caller's stack, so they
  // must run before this returns. done may turn true here while the answer stays false; sock_read
  // and sock_write check their results for that case.
  while (!done && s.io.run_one() > 0) {
  }
  s.io.restart();
  return false;
}

std::shared_ptr<Sock> find(SocketTable& t, uint64_t id) {
  std::lock_guard g(t.mu);
  auto it = t.map.find(id);
  return it == t.map.end() ? nullptr : it->second;
}

// Removes the id when it still names this socket.
void drop(SocketTable& t, uint64_t id, const std::shared_ptr<Sock>& s) {
  {
    std::lock_guard g(t.mu);
    auto it = t.map.find(id);
    if (it != t.map.end() && it->second == s) t.map.erase(it);
  }
  // Closes even if sock_close already took the id out. The callers hold op, so no other operation
  // is using the socket.
  error_code ignored;
  s->sock.close(ignored);
}

std::string tls_error_text(const error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? "handshake failed" : m;
}

// A TLS handshake over the socket; `limit` zero is unbounded (still ends on a stop).
std::optional<error_code> handshake(Sock& s, SocketTable& t, const std::string& name,
                                    std::optional<std::chrono::milliseconds> limit, std::stop_token stop) {
  s.tls = std::make_unique<ssl::stream<tcp::socket&>>(s.sock, *t.tls);
  error_code ec;
  asio::ip::make_address(name, ec);
  // Server name indication carries DNS names only, so it is left out when name parses as an IP
  // address, which is when ec is clear.
  if (ec) SSL_set_tlsext_host_name(s.tls->native_handle(), name.c_str());
  s.tls->set_verify_mode(ssl::verify_peer);
  s.tls->set_verify_callback(ssl::host_name_verification(name));
  bool done = false;
  error_code result;
  s.tls->async_handshake(ssl::stream_base::client, [&](const error_code& e) {
    result = e;
    done = true;
  });
  if (!run_limited(s, *t.clock, limit, done, stop)) return std::nullopt;
  return result;
}

}  // namespace

std::string tls_name_problem(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  if (!ec) return "";
  if (name.empty()) return "empty name";
  std::string n = name;
  // One trailing dot marks a fully qualified name and is ignored, so "example.com." passes. In
  // "a.." one dot remains, the loop goes on with start 2 equal to the size, and the empty last
  // label is refused.
  if (n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return "invalid dns name";
  size_t start = 0;
  std::string last;
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    std::string label = n.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return "invalid dns name";
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return "invalid dns name";
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool numeric = true;
  for (unsigned char c : last) numeric = numeric && std::isdigit(c);
  return numeric ? "invalid dns name" : "";
}

core::Result<std::shared_ptr<ssl::context>> build_tls_connector() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  size_t added = 0;
  auto load_file = [&](const std::filesystem::path& p) {
    BIO* bio = BIO_new_file(p.c_str(), "r");
    if (!bio) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store keeps a reference of its own, so cert is freed whether or not it was added.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
  };
  const char* file = std::getenv(X509_get_default_cert_file_env());
  load_file(file ? file : X509_get_default_cert_file());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  std::string list = dirs ? dirs : X509_get_default_cert_dir();
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string d = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::error_code ec;
    if (!d.empty())
      for (std::filesystem::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) load_file(it->path());
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Reading a PEM file to its end leaves an error on the thread's queue too, and later SSL calls
  // could take a leftover for their own.
  ERR_clear_error();  // a duplicate certificate leaves an error behind
  if (added == 0) return core::Error{"no system root certificates found"};
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::string sock_connect(SocketTable& t, const std::string& host, uint64_t port, bool tls, uint64_t ms,
                         std::stop_token stop) {
  const std::string address = host + ":" + std::to_string(port);
  // Applied to the connect and again to the handshake, so with ms 10000 each may take 10 seconds.
  const auto limit = std::chrono::milliseconds(std::min(ms, kMaxConnectMs));
  auto s = std::make_shared<Sock>();
  // A bracketed IPv6 literal is connected to without its brackets.
  std::string target = host;
  if (target.size() >= 2 && target.front() == '[' && target.back() == ']') target = target.substr(1, target.size() - 2);
  tcp::resolver resolver(s->io);
  error_code ec;
  auto endpoints = resolver.resolve(target, std::to_string(port), ec);
  if (ec) return failure("connect " + address + ": " + ec.message());
  bool done = false;
  error_code result;
  asio::async_connect(s->sock, endpoints, [&](const error_code& e, const tcp::endpoint&) {
    result = e;
    done = true;
  });
  if (!run_limited(*s, *t.clock, limit, done, stop)) return failure("connect " + address + ": timed out");
  if (result) return failure("connect " + address + ": " + result.message());
  s->sock.set_option(tcp::no_delay(true), ec);
  if (tls) {
    if (std::string why = tls_name_problem(host); !why.empty()) {
      s->sock.close(ec);
      return failure("bad tls name '" + host + "': " + why);
    }
    auto hs = handshake(*s, t, host, limit, stop);
    if (!hs || *hs) {
      s->tls.reset();
      s->sock.close(ec);
      return failure("tls " + address + ": " + (hs ? tls_error_text(*hs) : std::string("timed out")));
    }
  }
  // Numbered only after success, so failed attempts use up no id. Until the insert below no other
  // thread can reach the socket, which is why op is not taken here.
  const uint64_t id = t.next.fetch_add(1);
  {
    std::lock_guard g(t.mu);
    t.map[id] = s;
  }
  Json j = Json::object();
  j["ok"] = true;
  j["id"] = id;
  return core::json::dump_compact(j);
}

// Takes the id out for the whole handshake, so calls made meanwhile find no such socket instead of
// mixing plain bytes into it. It goes back under the same id only on success; when the upgrade is
// refused or fails, the socket is closed and the id stays gone.
std::string sock_upgrade_tls(SocketTable& t, uint64_t id, const std::string& server_name, std::stop_token stop) {
  std::shared_ptr<Sock> s;
  {
    std::lock_guard g(t.mu);
    auto it = t.map.find(id);
    if (it != t.map.end()) {
      s = it->second;
      t.map.erase(it);
    }
  }
  if (!s) return failure("unknown socket id");
  std::lock_guard op(s->op);
  error_code ec;
  if (s->tls) {
    s->sock.close(ec);
    return failure("socket is already TLS");
  }
  if (std::string why = tls_name_problem(server_name); !why.empty()) {
    s->sock.close(ec);
    return failure("bad tls name '" + server_name + "': " + why);
  }
  auto hs = handshake(*s, t, server_name, std::nullopt, stop);
  if (!hs || *hs) {
    s->tls.reset();
    s->sock.close(ec);
    return failure("tls upgrade: " + (hs ? tls_error_text(*hs) : std::string("stopped")));
  }
  {
    std::lock_guard g(t.mu);
    t.map[id] = s;
  }
  return ok_record();
}

std::string sock_read(SocketTable& t, uint64_t id, uint64_t max_bytes, uint64_t ms, std::stop_token stop) {
  auto s = find(t, id);
  if (!s) return failure("unknown socket id");
  std::lock_guard op(s->op);
  // At least one byte, since a read into an empty buffer completes at once with n 0 and would look
  // like the end of the stream below.
  std::string buf(std::clamp<uint64_t>(max_bytes, 1, kMaxReadBytes), '\0');
  const auto limit = std::chrono::milliseconds(std::min(ms, kMaxReadMs));
  bool done = false;
  error_code result;
  size_t n = 0;
  auto on_read = [&](const error_code& e, size_t got) {
    result = e;
    n = got;
    done = true;
  };
  if (s->tls) s->tls->async_read_some(asio::buffer(buf), on_read);
  else s->sock.async_read_some(asio::buffer(buf), on_read);
  // Bytes that arrived as the limit ran out are still delivered.
  const bool in_time = run_limited(*s, *t.clock, limit, done, stop);
  // The id stays in the table, so the script can read again after a timeout; a stop gives the same
  // record.
  if (n == 0 && (!in_time || result == asio::error::operation_aborted)) return R"({"ok":false,"timeout":true})";
  if (n > 0) {
    Json j = Json::object();
    j["ok"] = true;
    std::string utf8;
    for (unsigned char c : buf.substr(0, n)) {
      if (c < 0x80) utf8.push_back(static_cast<char>(c));
      else {
        // JSON text has to be valid UTF-8, so a byte is sent as the code point of the same number:
        // 0xE9 becomes 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. The script sees one character per byte.
        utf8.push_back(static_cast<char>(0xc0 | (c >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (c & 0x3f)));
      }
    }
    j["data"] = utf8;
    j["eof"] = false;
    return core::json::dump_compact(j);
  }
  drop(t, id, s);
  // A peer that ends TLS without its closing message gives stream_truncated, reported as a normal
  // end.
  if (!result || result == asio::error::eof || result == ssl::error::stream_truncated)
    return R"({"ok":true,"data":"","eof":true})";
  Json j = Json::object();
  j["ok"] = false;
  j["eof"] = true;
  j["error"] = result.message();
  return core::json::dump_compact(j);
}

std::string sock_write(SocketTable& t, uint64_t id, const std::string& bytes, std::stop_token stop) {
  auto s = find(t, id);
  if (!s) return failure("unknown socket id");
  if (bytes.empty()) return ok_record();
  std::lock_guard op(s->op);
  bool done = false;
  error_code result;
  auto on_write = [&](const error_code& e, size_t) {
    result = e;
    done = true;
  };
  if (s->tls) asio::async_write(*s->tls, asio::buffer(bytes), on_write);
  else asio::async_write(s->sock, asio::buffer(bytes), on_write);
  // A write that finished while being cancelled counts as success. Otherwise part of the bytes may
  // have gone out, so the stream cannot be continued and is dropped.
  if (!run_limited(*s, *t.clock, std::chrono::milliseconds(kWriteMs), done, stop) && !(done && !result)) {
    drop(t, id, s);
    return failure("socket write timed out (5s)");
  }
  if (result) {
    drop(t, id, s);
    return failure(result.message());
  }
  return ok_record();
}

// An unknown id is ignored, so closing twice has no further effect. try_lock avoids waiting for a
// running read, which may last up to kMaxReadMs.
void sock_close(SocketTable& t, uint64_t id) {
  std::shared_ptr<Sock> s;
  {
    std::lock_guard g(t.mu);
    auto it = t.map.find(id);
    if (it == t.map.end()) return;
    s = std::move(it->second);
    t.map.erase(it);
  }
  // Closed here when nothing runs on it; else when the running operation lets go of it.
  if (s->op.try_lock()) {
    error_code ignored;
    s->sock.close(ignored);
    s->op.unlock();
  }
}

}  // namespace plugins::quickjs
