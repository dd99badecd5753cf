#include "fake_maker.hpp"

#include <httplib.h>

#include <optional>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace testing_support {

struct FakeMaker::Impl {
  httplib::Server server;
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
  std::vector<MakerRequest> seen;

  void record(const httplib::Request& req) {
    std::lock_guard g(mu);
    seen.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
    cv.notify_all();
  }
  void answer(httplib::Response& res, const MakerAnswer& a) {
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }
};

std::string FakeMaker::default_exchange() {
  return R"({"api_token":"tok-secret-123","refresh":"ref-secret-456","user":{"id":42,"phone":"+100","language":"fa","display_name":"Dana","email":"dana@example.com"}})";
}

std::string FakeMaker::default_models() {
  return R"({"data":[)"
         R"({"id":"m-alpha","display_name":"Alpha","tier":"pro","supports_image":true,"supports_audio":false,"supports_video":false,"reasoning_efforts":["low","high"],"tools":["web"]},)"
         R"({"id":"m-beta","display_name":"Beta"},)"
         R"({"id":"m-gamma"}]})";
}

FakeMaker::FakeMaker() : impl_(std::make_unique<Impl>()) {
  Impl* i = impl_.get();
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
    res.set_content("{}", "application/json");
  });
  i->server.Post("/api/auth/device/authorize", [this, i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    i->answer(res, i->device_authorize.value_or(MakerAnswer{
                       200, R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":")" + base_url() +
                                R"(/device"})"}));
  });
  i->server.Post("/api/auth/device/token", [i](const httplib::Request& req, httplib::Response& res) {
    i->record(req);
    std::lock_guard g(i->mu);
    if (i->device_tokens.empty()) return i->answer(res, {400, R"({"error":"authorization_pending"})"});
    i->answer(res, i->device_tokens.front());
    i->device_tokens.pop_front();
  });
  i->port = i->server.bind_to_any_port("127.0.0.1");
  i->listener = std::thread([i] { i->server.listen_after_bind(); });
  while (!i->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMaker::~FakeMaker() {
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeMaker::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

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

std::vector<MakerRequest> FakeMaker::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

size_t FakeMaker::count(const std::string& method, const std::string& path) const {
  std::lock_guard g(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->seen) n += (r.method == method && r.path == path);
  return n;
}

bool FakeMaker::wait_for(const std::string& method, const std::string& path, size_t n,
                         std::chrono::milliseconds limit) const {
  std::unique_lock g(impl_->mu);
  return impl_->cv.wait_for(g, limit, [&] {
    size_t c = 0;
    for (const auto& r : impl_->seen) c += (r.method == method && r.path == path);
    return c >= n;
  });
}

}  // namespace testing_support
