// A routing relay on 127.0.0.1 for tests with several real installations: managers connect
// at /connect/manager?service=NAME and get their app-API entries; sharing runs through it
// (publish, connect, confirm with a grant that carries api_entry, stream_entry and
// api_secret, the connections list, disconnect); HTTP calls to /webhook/{entry}/api/... are
// carried to the entry's manager as webhook frames (the entry secret is checked) and its reply
// is answered; sockets at /socket/{entry}?secret=... are carried to and from the entry's
// manager. Every webhook call and every frame a manager sends is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct RelayWebhookCall {
  std::string method;
  std::string target;  // as received, the "/webhook/{entry}" prefix included
  std::string content_type;
  std::vector<std::string> header_names;  // lower-cased
  std::string body;
  int status = 0;  // what the relay answered
};

// How the relay listens: on 127.0.0.1 and `port` (0: chosen by the system); with a
// `manager_token`, a manager connects only with "Authorization: Bearer <token>".
struct RelayOptions {
  uint16_t port = 0;
  std::string manager_token;
};

// Every relay also answers GET /healthz with {"ok":true}.
class FakeRoutingRelay {
 public:
  FakeRoutingRelay();
  explicit FakeRoutingRelay(RelayOptions options);
  ~FakeRoutingRelay();
  FakeRoutingRelay(const FakeRoutingRelay&) = delete;
  FakeRoutingRelay& operator=(const FakeRoutingRelay&) = delete;

  uint16_t port() const;
  std::vector<RelayWebhookCall> webhook_calls() const;
  // Frames received from the manager of `service`, as text, in order.
  std::vector<std::string> frames_from(const std::string& service) const;
  // Managers connected now.
  std::vector<std::string> managers() const;
  // Blocks (at most `limit`) until the manager of `service` is connected and has published a
  // share (any share.publish frame) with `shareable` as given.
  bool wait_published(const std::string& service, bool shareable,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace testing_support
