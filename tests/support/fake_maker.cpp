/*
 * Imitates an account, update, report and model service on loopback, over HTTP or over HTTPS with
 * a certificate made on the spot. Each route first records the request, then answers from state
 * that the test can change at any time through the setters and push methods. Handlers run on
 * server threads, so that state and the record are guarded by mu, and recording wakes tests
 * blocked in wait_for. Some answers stay until replaced, while grants and device tokens are queued
 * and used once.
 */
#include "fake_maker.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/process.hpp"
#include "core/tempfile.hpp"

namespace testing_support {

namespace {

// The test CA and a server certificate for 127.0.0.1 it signed, made once per program.
struct TestCa {
  // Kept in the static object so that the directory with the PEM files is held for as long as
  // servers may load them.
  std::optional<core::TempDir> dir;
  std::string ca, cert, key, error;
};

const TestCa& test_ca() {
  // A function-local static is initialized once even when several threads call, so the openssl
  // commands run once per process and later calls reuse the files.
  static const TestCa made = [] {
    TestCa t;
    auto d = core::TempDir::create("tolvane-test-ca-");
    if (!d.ok()) {
      t.error = d.error().message;
      return t;
    }
    const std::string p = d->path().string();
    t.ca = p + "/ca.pem";
    t.cert = p + "/server.pem";
    t.key = p + "/server.key";
    // Order matters: the last command signs the request with the CA key and reads the extension
    // file, all written by the commands before it. The subjectAltName entry is needed because
    // clients match an IP address against that list.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p + "/ca.key", "-out", t.ca, "-days", "2", "-subj", "/CN=TolVane Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", t.key,
         "-out", p + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {"sh", "-c", "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > '" + p + "/ext'"},
        {"openssl", "x509", "-req", "-in", p + "/server.csr", "-CA", t.ca, "-CAkey", p + "/ca.key", "-CAcreateserial",
         "-out", t.cert, "-days", "2", "-extfile", p + "/ext"},
    };
    for (const auto& argv : steps) {
      core::process::Options o;
      o.argv = argv;
      auto r = core::process::run(o);
      // Stops at the first failure, since later commands need the files of earlier ones. The
      // message is the command's stderr if it ran, otherwise the reason it could not run.
      if (!r.ok() || !r->status.success()) {
        t.error = "openssl failed: " + (r.ok() ? r->err : r.error().message);
        break;
      }
    }
    t.dir.emplace(std::move(*d));
    return t;
  }();
  return made;
}

}  // namespace

std::string FakeMaker::ca_file() { return test_ca().ca; }

struct FakeMaker::Impl {
  // Must stay declared above server: members are initialized in declaration order, and server
  // refers to the object owned here. The base type lets the route setup be the same with and
  // without TLS. The certificate is requested only for TLS, so plain servers never run openssl.
  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  bool tls = false;
  Impl(bool with_tls)
      : owned(with_tls ? std::unique_ptr<httplib::Server>(new httplib::SSLServer(test_ca().cert.c_str(), test_ca().key.c_str()))
                       : std::make_unique<httplib::Server>()),
        server(*owned),
        tls(with_tls) {}
  MakerAnswer feed{204, ""};
  MakerAnswer reports{200, R"({"id":"r1"})"};
  // Path to content, and whether to send it chunked.
  std::map<std::string, std::pair<std::string, bool>> files;
  std::thread listener;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  MakerAnswer exchange{200, default_exchange()};
  MakerAnswer profile{200, R"({"user":{"display_name":"Dana","email":"dana@example.com","phone":"+100"}})"};
  int language_status = 200;
  MakerAnswer models{200, default_models()};
  std::optional<MakerAnswer> device_authorize;  // unset: the default, which names this server
  std::deque<MakerAnswer> device_tokens;
  std::deque<std::pair<MakerAnswer, std::string>> grants;
  std::vector<MakerRequest> seen;

  // Takes mu itself, so a handler must call it before locking; the mutex is not recursive and the
  // other order would deadlock. The request is visible to wait_for before its answer is written,
  // so a woken test cannot assume that the client already has the reply.
  void record(const httplib::Request& req, std::vector<MakerPart> parts = {}) {
    std::lock_guard g(mu);
    std::string query;
    // The target as sent keeps the parameters' order; httplib's map does not.
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    seen.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body, query, std::move(parts),
                    req.get_header_value("Accept")});
    cv.notify_all();
  }
  // Reads the scripted answer while the caller holds mu, and copies the body into the response.
  void answer(httplib::Response& res, const MakerAnswer& a) {
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }
};

std::string FakeMaker::default_exchange() {
  return R"({"api_token":"tok-secret-123","refresh":"ref-secret-456","user":{"id":42,"phone":"+100","language":"fa","display_name":"Dana","email":"dana@example.com"}})";
}

// The three entries carry fewer and fewer fields, down to a bare id, so a client meets models with
// the optional ones absent.
std::string FakeMaker::default_models() {
  return R"({"data":[)"
         R"({"id":"m-alpha","display_name":"Alpha","tier":"pro","supports_image":true,"supports_audio":false,"supports_video":false,"reasoning_efforts":["low","high"],"tools":["web"]},)"
         R"({"id":"m-beta","display_name":"Beta"},)"
         R"({"id":"m-gamma"}]})";
}

FakeMaker::FakeMaker(Tls tls) : impl_(std::make_unique<Impl>(tls == Tls::On)) {
  Impl* i = impl_.get();
  i->server.Get("/api/desktop/update/latest", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    res.status = i->feed.status;
    // Status 204 means no content, so a body set in the feed is left out for it.
    if (i->feed.status != 204) res.set_content(i->feed.body, "application/json");
  });
  i->server.Post("/api/reports/", [i](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    std::vector<MakerPart> parts;
    // Only multipart bodies are read here; another kind of report is recorded without parts and
    // with no body collected.
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back({f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
    }
    i->record(req, std::move(parts));
    std::lock_guard g(i->mu);
    res.status = i->reports.status;
    res.set_content(i->reports.body, "application/json");
  });
  i->server.Get("/files/.*", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    // The lookup uses the path without its query. A file is reachable only if it was registered
    // under a path beginning with "/files/".
    auto it = i->files.find(req.path);
    if (it == i->files.end()) {
      res.status = 404;
      return;
    }
    // Unchunked content goes out with its length in the head; the chunked form below leaves the
    // client without a total size.
    if (!it->second.second) {
      res.set_content(it->second.first, "application/octet-stream");
      return;
    }
    // The provider runs after this handler has returned and released mu, so it needs its own copy;
    // serve_file may replace the entry meanwhile.
    auto body = std::make_shared<std::string>(it->second.first);
    res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
      // Called repeatedly with the offset reached so far. A 10000-byte body goes out as 4096, 4096
      // and 1808 bytes, and the call at offset 10000 ends the stream. An empty body ends on the
      // first call.
      if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 4096));
      else sink.done();
      return true;
    });
  });
  i->server.Post("/api/auth/device/exchange", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    i->answer(res, i->exchange);
  });
  i->server.Get("/api/auth/me", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    i->answer(res, i->profile);
  });
  i->server.Patch("/api/auth/me", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    // Only the status is scripted for this route; the body is an empty object even for an error
    // status.
    res.status = i->language_status;
    res.set_content("{}", "application/json");
  });
  i->server.Get("/v1/models", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    i->answer(res, i->models);
  });
  i->server.Post("/api/bridge/grant", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    if (i->grants.empty()) return i->answer(res, {200, "{}"});
    // Copies the pair, because pop_front destroys the element. The content type is scripted too,
    // so a grant can be answered with something other than JSON.
    auto [a, type] = i->grants.front();
    i->grants.pop_front();
    res.status = a.status;
    res.set_content(a.body, type);
  });
  i->server.Post("/api/bridge/revoke", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    res.set_content("{}", "application/json");
  });
  i->server.Post("/api/auth/device/authorize", [this, i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    // The default is built per request, as it contains this server's own address with the port
    // picked at start. base_url takes no lock, so calling it while mu is held is fine.
    i->answer(res, i->device_authorize.value_or(MakerAnswer{
                       200, R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":")" + base_url() +
                                R"(/device"})"}));
  });
  i->server.Post("/api/auth/device/token", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    // With nothing queued the client is told to keep polling. Pushing one answer therefore lets a
    // test decide when the login completes, and the polls after it are pending again.
    if (i->device_tokens.empty()) return i->answer(res, {400, R"({"error":"authorization_pending"})"});
    // Answer before popping, because front() refers to the element that pop_front destroys.
    i->answer(res, i->device_tokens.front());
    i->device_tokens.pop_front();
  });
  // All routes are registered before the listener starts, and the port is fixed from here on.
  i->port = i->server.bind_to_any_port("127.0.0.1");
  i->listener = std::thread([i] { i->server.listen_after_bind(); });
  while (!i->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMaker::~FakeMaker() {
  // Stop, then join, so that no handler is still using impl_ when it is destroyed.
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeMaker::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeMaker::set_feed(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->feed = std::move(a);
}
void FakeMaker::set_reports(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->reports = std::move(a);
}
void FakeMaker::serve_file(const std::string& path, std::string content, bool chunked) {
  // Serving the same path again replaces both the content and the chunked flag.
  std::lock_guard g(impl_->mu);
  impl_->files[path] = {std::move(content), chunked};
}

void FakeMaker::set_exchange(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->exchange = std::move(a);
}
void FakeMaker::set_profile(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->profile = std::move(a);
}
void FakeMaker::set_language_status(int status) {
  std::lock_guard g(impl_->mu);
  impl_->language_status = status;
}
void FakeMaker::set_models(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->models = std::move(a);
}

void FakeMaker::set_device_authorize(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->device_authorize = std::move(a);
}
void FakeMaker::push_device_token(MakerAnswer a) {
  std::lock_guard g(impl_->mu);
  impl_->device_tokens.push_back(std::move(a));
}

void FakeMaker::push_grant(MakerAnswer a, std::string content_type) {
  std::lock_guard g(impl_->mu);
  impl_->grants.emplace_back(std::move(a), std::move(content_type));
}

std::vector<MakerRequest> FakeMaker::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

size_t FakeMaker::count(const std::string& method, const std::string& path) const {
  std::lock_guard g(impl_->mu);
  size_t n = 0;
  // Adds 1 for each match. The path is compared without its query, so "/v1/models?x=1" counts for
  // "/v1/models".
  for (const auto& r : impl_->seen) n += (r.method == method && r.path == path);
  return n;
}

bool FakeMaker::wait_for(const std::string& method, const std::string& path, size_t n,
                         std::chrono::milliseconds limit) const {
  std::unique_lock g(impl_->mu);
  // The wait releases mu, so handlers can record meanwhile, and counts again on each wake.
  // Requests from before the call count too: with one already seen, n = 2 waits for one more, and
  // n = 0 returns true at once. False means the limit passed first.
  return impl_->cv.wait_for(g, limit, [&] {
    size_t c = 0;
    for (const auto& r : impl_->seen) c += (r.method == method && r.path == path);
    return c >= n;
  });
}

}  // namespace testing_support
