#include "fake_speech_gateway.hpp"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace testing_support {

struct FakeSpeechGateway::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  int status = 200;
  std::string body = R"({"text":"ok"})";
  std::string content_type = "application/json";
  std::vector<SpeechRequest> requests;
};

FakeSpeechGateway::FakeSpeechGateway() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  im->server.Post("/v1/audio/transcriptions", [im](const httplib::Request& req, httplib::Response& res) {
    SpeechRequest r;
    r.path = req.path;
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    for (const auto& [name, f] : req.files) {
      (void)name;
      if (f.name == "model") r.model = f.content;
      if (f.name == "file") {
        r.file = f.content;
        r.file_name = f.filename;
        r.file_type = f.content_type;
      }
    }
    std::lock_guard g(im->mu);
    im->requests.push_back(std::move(r));
    res.status = im->status;
    res.set_content(im->body, im->content_type);
  });
  im->port = im->server.bind_to_any_port("127.0.0.1");
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSpeechGateway::~FakeSpeechGateway() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeSpeechGateway::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeSpeechGateway::answer(int status, std::string body, std::string content_type) {
  std::lock_guard g(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->content_type = std::move(content_type);
}

std::vector<SpeechRequest> FakeSpeechGateway::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

}  // namespace testing_support
