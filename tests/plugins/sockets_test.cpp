// Plugin sockets against loopback peers: ids, connect failures, read bounds and timeouts, the
// end of a connection, a stalled peer, TLS name and trust checks, STARTTLS in place, and a
// machine without root certificates.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/json.hpp"
#include "fake_websocket.hpp"
#include "plugins/quickjs/runtime.hpp"
#include "plugins/quickjs/sockets.hpp"
#include "test_support.hpp"
#include "trust_paths.hpp"

namespace fs = std::filesystem;
namespace pq = plugins::quickjs;
using namespace std::chrono_literals;
using core::json::Json;
using testing_support::kTimeScale;

namespace {

// A listening socket on a loopback address; accept() hands over one connection at a time.
struct Listener {
  // The destructor closes whatever descriptor is here at that time, so a test that closes it early
  // must put another one in its place.
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool v6 = false) {
    if (v6) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
      // reads it back, and ntohs turns it into host order.
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 8);
  }
  ~Listener() { ::close(fd); }
  // Blocks until a peer connects, and the caller closes the returned descriptor. The kernel
  // completes connections by itself while they wait in the backlog, so a client can connect before
  // this is called and one thread can play both ends.
  int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Loops because send may take just a part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a process-ending SIGPIPE; on an error the rest is dropped silently.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one byte at a time so that nothing after the newline is taken from the socket: in the
// STARTTLS test the bytes that follow belong to the TLS handshake. The newline is kept, and an
// early end returns what has arrived.
std::string recv_line(int fd) {
  std::string out;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    out.push_back(c);
    if (c == '\n') break;
  }
  return out;
}

Json record(const std::string& text) { return Json::parse(text); }

// Builds a server context from the PEM texts; the caller releases it with SSL_CTX_free once no
// server thread uses it.
SSL_CTX* server_ctx(const fake_ws::TlsIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // A memory BIO reads straight from the string without copying it, so `id` has to outlive both
  // BIOs.
  BIO* cb = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and the key, so the local ones can go.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

class Sockets : public testing_support::DataDirTest {
 protected:
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // GoogleTest builds a new fixture for each test, so ids start at 1 again every time.
  pq::SocketTable table;
  void SetUp() override {
    DataDirTest::SetUp();
    auto tls = pq::build_tls_connector();
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    table.tls = tls.value();
    table.clock = clock;
  }
  // Returns 0 when the connect fails. The expectation is not fatal, so the test goes on with an id
  // that matches no socket, as the first one handed out is 1.
  uint64_t connect(uint16_t port, const std::string& host = "127.0.0.1", bool tls = false) {
    auto r = record(pq::sock_connect(table, host, port, tls, 5000, {}));
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    return r.value("id", uint64_t{0});
  }
};

TEST_F(Sockets, IdsAndConnectFailures) {
  Listener l;
  EXPECT_EQ(connect(l.port), 1u);
  uint16_t dead;
  {
    // The listener closes at the end of this block, which leaves a port number that was just free
    // and has nobody listening.
    Listener gone;
    dead = gone.port;
  }
  auto r = record(pq::sock_connect(table, "127.0.0.1", dead, false, 5000, {}));
  EXPECT_FALSE(r["ok"].get<bool>());
  // rfind with position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("connect 127.0.0.1:" + std::to_string(dead) + ": ", 0), 0u)
      << r.dump();
  // The failed connect used up no id: the next success gets 2, not 3.
  EXPECT_EQ(connect(l.port), 2u);
  EXPECT_EQ(pq::sock_read(table, 9, 1, 0, {}), R"({"ok":false,"error":"unknown socket id"})");
  // Closing an id that was never handed out, or closing one twice, has to be harmless.
  pq::sock_close(table, 9);
  pq::sock_close(table, 1);
  pq::sock_close(table, 1);
  EXPECT_EQ(pq::sock_write(table, 1, "x", {}), R"({"ok":false,"error":"unknown socket id"})");
}

TEST_F(Sockets, ReadBoundsTimeoutAndEnd) {
  Listener l;
  uint64_t id = connect(l.port);
  int peer = l.accept();
  // Nothing there yet: a zero limit times out and the socket stays.
  EXPECT_EQ(pq::sock_read(table, id, 10, 0, {}), R"({"ok":false,"timeout":true})");
  // é is the two bytes C3 A9, so 1000002 bytes are sent in all.
  send_all(peer, std::string("\xc3\xa9") + std::string(1000000, 'z'));
  // A size of 0 is raised to one byte. Each byte comes back as the code point of the same number,
  // which splits é into two characters.
  auto first = record(pq::sock_read(table, id, 0, 1000, {}));
  EXPECT_EQ(first["data"].get<std::string>(), "\u00c3");  // one byte: U+00C3, not é
  auto second = record(pq::sock_read(table, id, 1, 1000, {}));
  EXPECT_EQ(second["data"].get<std::string>(), "\u00a9");
  size_t got = 0;
  // One read returns at most 262144 bytes, so a million need at least four (three give 786432);
  // the bound of 100 leaves room for short reads. The text is plain ASCII, so its string size
  // equals the bytes read.
  for (int i = 0; i < 100 && got < 1000000; ++i) {
    auto r = record(pq::sock_read(table, id, 1000000, 1000, {}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    size_t n = r["data"].get<std::string>().size();
    EXPECT_LE(n, 262144u);
    got += n;
  }
  EXPECT_EQ(got, 1000000u);
  // An empty write succeeds and sends nothing: the first byte the peer gets is the A of the next
  // write.
  EXPECT_EQ(pq::sock_write(table, id, "", {}), R"({"ok":true})");
  EXPECT_EQ(pq::sock_write(table, id, "A", {}), R"({"ok":true})");
  char c = 0;
  ASSERT_EQ(::recv(peer, &c, 1, 0), 1);
  EXPECT_EQ(c, 'A');
  ::close(peer);
  // The end of the stream is reported once, as a success with eof set, and that report also
  // removes the id.
  EXPECT_EQ(pq::sock_read(table, id, 10, 1000, {}), R"({"ok":true,"data":"","eof":true})");
  EXPECT_EQ(pq::sock_read(table, id, 10, 1000, {}), R"({"ok":false,"error":"unknown socket id"})");
}

TEST_F(Sockets, ReadLimitIsCappedAndMeasuredOnTheClock) {
  Listener l;
  uint64_t id = connect(l.port);
  int peer = l.accept();
  // The read blocks, so it runs on its own thread while this one moves the clock.
  auto f = std::async(std::launch::async, [&] { return pq::sock_read(table, id, 10, 3600000, {}); });
  while (clock->now() < core::Clock::time_point{} + 2h) {
    // Small steps instead of one jump: if the read notes its start time late, the later steps
    // still carry the clock past its limit.
    clock->advance(60s);
    if (f.wait_for(1ms) == std::future_status::ready) break;
  }
  ASSERT_EQ(f.wait_for(5s * kTimeScale), std::future_status::ready);
  EXPECT_EQ(f.get(), R"({"ok":false,"timeout":true})");
  ::close(peer);
}

TEST_F(Sockets, StalledPeerTimesOutTheWrite) {
  Listener l;
  uint64_t id = connect(l.port);
  int peer = l.accept();  // never reads
  // 64 MiB is more than the socket buffers hold for a peer that never reads, so the write has to
  // wait.
  auto f = std::async(std::launch::async, [&] { return pq::sock_write(table, id, std::string(64 << 20, 'x'), {}); });
  // Up to 200 steps of 100ms give 20 seconds of clock, well past the five-second limit, in about
  // two real seconds.
  for (int i = 0; i < 200 && f.wait_for(10ms) != std::future_status::ready; ++i) clock->advance(100ms);
  ASSERT_EQ(f.wait_for(5s * kTimeScale), std::future_status::ready);
  EXPECT_EQ(f.get(), R"x({"ok":false,"error":"socket write timed out (5s)"})x");
  // A write that times out gives the socket up, unlike a read that times out, which keeps it.
  EXPECT_EQ(pq::sock_read(table, id, 1, 0, {}), R"({"ok":false,"error":"unknown socket id"})");
  ::close(peer);
}

TEST_F(Sockets, TlsNameAndTrust) {
  Listener v6(true);
  // The brackets suit an address to connect to but not a TLS name, so the failure comes after the
  // TCP connect.
  auto r = record(pq::sock_connect(table, "[::1]", v6.port, true, 5000, {}));
  EXPECT_EQ(r["error"].get<std::string>().rfind("bad tls name '[::1]': ", 0), 0u) << r.dump();
  int accepted = v6.accept();  // the TCP connection was made, then closed
  char c;
  // A result of 0 is an orderly close with no byte before it, so no handshake was started.
  EXPECT_EQ(::recv(accepted, &c, 1, 0), 0);
  ::close(accepted);

  // A self-signed server is refused; nothing accepts it.
  auto id = fake_ws::self_signed_identity();
  SSL_CTX* sctx = server_ctx(id);
  Listener l;
  // Both ends of a handshake must make progress together, so the server needs its own thread.
  std::thread server([&] {
    int fd = l.accept();
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_free(ssl);
    ::close(fd);
  });
  r = record(pq::sock_connect(table, "127.0.0.1", l.port, true, 5000, {}));
  // The thread uses `sctx` and `l` by reference, so it has to end before the context is freed.
  server.join();
  SSL_CTX_free(sctx);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"].get<std::string>().rfind("tls 127.0.0.1:" + std::to_string(l.port) + ": ", 0), 0u) << r.dump();
  // Neither failed connect may leave an entry behind.
  EXPECT_TRUE(table.map.empty());
  EXPECT_EQ(pq::tls_name_problem("mail.example.com"), "");
  EXPECT_EQ(pq::tls_name_problem("127.0.0.1"), "");
  EXPECT_NE(pq::tls_name_problem("bad name"), "");
}

TEST_F(Sockets, StartTlsInPlace) {
  auto identity = fake_ws::self_signed_identity();
  testing_support::write_file(dir() / "ca.pem", identity.cert_pem);
  fs::create_directories(dir() / "nocerts");
  {
    // The paths are needed just while the connector is built; they are unset again before the
    // upgrade, which still trusts the certificate. The empty folder keeps the machine's own
    // certificates out.
    TrustPaths trust(dir() / "ca.pem", dir() / "nocerts");
    auto tls = pq::build_tls_connector();
    ASSERT_TRUE(tls.ok());
    table.tls = tls.value();
  }
  SSL_CTX* sctx = server_ctx(identity);
  Listener l;
  std::string seen;
  std::thread server([&] {
    int fd = l.accept();
    send_all(fd, "220 ready\r\n");
    seen = recv_line(fd);
    send_all(fd, "220 go ahead\r\n");
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == "PING\r\n") SSL_write(ssl, "PONG\r\n", 6);
      // Holds the connection open until the client goes away, which happens when the repeated
      // upgrade below is refused; without that, join would wait.
      SSL_read(ssl, buf, sizeof buf);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  uint64_t id = connect(l.port);
  EXPECT_EQ(record(pq::sock_read(table, id, 100, 5000, {}))["data"], "220 ready\r\n");
  EXPECT_EQ(pq::sock_write(table, id, "STARTTLS\r\n", {}), R"({"ok":true})");
  EXPECT_EQ(record(pq::sock_read(table, id, 100, 5000, {}))["data"], "220 go ahead\r\n");
  EXPECT_EQ(pq::sock_upgrade_tls(table, id, "localhost", {}), R"({"ok":true})");
  EXPECT_EQ(pq::sock_write(table, id, "PING\r\n", {}), R"({"ok":true})");
  EXPECT_EQ(record(pq::sock_read(table, id, 100, 5000, {}))["data"], "PONG\r\n");
  // Refusing the second upgrade also drops the socket, so the third finds no id.
  EXPECT_EQ(pq::sock_upgrade_tls(table, id, "localhost", {}), R"({"ok":false,"error":"socket is already TLS"})");
  EXPECT_EQ(pq::sock_upgrade_tls(table, id, "localhost", {}), R"({"ok":false,"error":"unknown socket id"})");
  server.join();
  SSL_CTX_free(sctx);
  // `seen` is written by the server thread and may be read here because join came first.
  EXPECT_EQ(seen, "STARTTLS\r\n");
}

TEST_F(Sockets, NoRootCertificates) {
  testing_support::write_file(dir() / "empty.pem", "");
  fs::create_directories(dir() / "nocerts");
  TrustPaths trust(dir() / "empty.pem", dir() / "nocerts");
  auto tls = pq::build_tls_connector();
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message, "no system root certificates found");

  fs::path folder = dir() / "plugins" / "p";
  fs::create_directories(folder);
  // This main never settles, so the error below comes from the TLS setup and not from the script
  // ending.
  testing_support::write_file(folder / "index.js", "globalThis.main = () => new Promise(() => {});");
  Listener probe;
  uint16_t port = probe.port;
  ::close(probe.fd);
  // Gives the destructor a live descriptor to close; the old number could by then belong to
  // something else.
  probe.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  pq::EngineInputs in{"p", folder, "index.js", port, "t", "http://127.0.0.1:1", dir(),
                      std::make_shared<std::atomic<bool>>(false), folder / "service.log", clock};
  auto r = pq::run_blocking(in);
  // A run that succeeds yields an empty text here, so the comparison fails instead of asking a
  // good result for its error.
  EXPECT_EQ(r.ok() ? "" : r.error().message, "no system root certificates found");
  EXPECT_NE(testing_support::read_file(folder / "service.log").find("[p] TLS setup failed: no system root certificates found"),
            std::string::npos);
}

}  // namespace
