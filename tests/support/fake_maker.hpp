// The maker's online service on loopback for tests: the code exchange, the profile read and
// language change, the model list, the relay grant, the update feed, the issue-report upload
// and offered package files, with scripted answers, every request recorded. Point
// TOLVANE_MAKER_API_URL and TOLVANE_MAKER_WEB_URL at base_url(). Built with `Tls::On` it
// speaks HTTPS with a certificate for 127.0.0.1 from a test CA made with the openssl
// program; point TOLVANE_CA_FILE at ca_file().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct MakerPart {
  std::string name;
  std::string filename;  // "" for a text part
  std::string content_type;
  std::string content;
};

struct MakerRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header, "" when absent
  std::string body;
  std::string query;               // the query parameters as name=value pairs joined by "&", in order
  std::vector<MakerPart> parts;    // an uploaded form's parts, in order
  std::string accept;              // the Accept header
};

struct MakerAnswer {
  int status = 200;
  std::string body;
};

class FakeMaker {
 public:
  enum class Tls { Off, On };
  explicit FakeMaker(Tls tls = Tls::Off);  // listens on 127.0.0.1 at a port the system picks
  // The test CA's certificate (PEM); made once per test program.
  static std::string ca_file();
  ~FakeMaker();
  FakeMaker(const FakeMaker&) = delete;
  FakeMaker& operator=(const FakeMaker&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>" (https with Tls::On)

  // What POST /api/auth/device/exchange answers (default: a token and a user).
  void set_exchange(MakerAnswer a);
  // What GET /api/auth/me answers (default: a user with a display name).
  void set_profile(MakerAnswer a);
  // The status PATCH /api/auth/me answers (default 200).
  void set_language_status(int status);
  // What GET /v1/models answers (default: three models).
  void set_models(MakerAnswer a);
  // What GET /api/desktop/update/latest answers (default 204).
  void set_feed(MakerAnswer a);
  // What POST /api/reports/ answers (default 200 {"id":"r1"}).
  void set_reports(MakerAnswer a);
  // GET `path` answers `content` (with Content-Length, or chunked without it).
  void serve_file(const std::string& path, std::string content, bool chunked = false);

  // What POST /api/auth/device/authorize answers (default: device code "dev-1", user code
  // "ABCD-1234", verification address <base>/device).
  void set_device_authorize(MakerAnswer a);
  // Answers of POST /api/auth/device/token, taken in order; when the queue is empty the
  // token request answers 400 {"error":"authorization_pending"}.
  void push_device_token(MakerAnswer a);

  // Answers of POST /api/bridge/grant, taken in order; when none is queued it answers 200 {}.
  // POST /api/bridge/revoke always answers 200 {}.
  void push_grant(MakerAnswer a, std::string content_type = "application/json");

  std::vector<MakerRequest> requests() const;
  size_t count(const std::string& method, const std::string& path) const;
  bool wait_for(const std::string& method, const std::string& path, size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  static std::string default_exchange();  // token "tok-secret-123", refresh "ref-secret-456"
  static std::string default_models();    // m-alpha, m-beta, m-gamma

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
