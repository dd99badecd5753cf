/*
 * Runs an HTTP server on its own thread that records each request to its routes and answers it
 * from a script the test sets. The test's thread and the server's handlers share one state block,
 * and its mutex covers the log, the standing answer, the queued answers and the files. POST routes
 * take a queued answer first and the standing one otherwise; file downloads look only at the files
 * put there.
 */
#include "fake_speech_gateway.hpp"

#include <httplib.h>

#include <map>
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
  struct Answer {
    int status;
    std::string body, type;
  };
  std::vector<Answer> queued;
  std::map<std::string, std::pair<std::string, std::string>> files;
};

FakeSpeechGateway::FakeSpeechGateway() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The handler keeps a raw pointer to the state, which stays valid because the destructor joins
  // the server thread before the state is freed.
  auto handler = [im](const httplib::Request& req, httplib::Response& res) {
    SpeechRequest r;
    r.path = req.path;
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    if (req.has_header("Accept")) r.accept = req.get_header_value("Accept");
    for (const auto& [name, f] : req.files) {
      (void)name;
      if (f.name == "model") r.model = f.content;
      if (f.name == "file" || f.name == "image") {
        r.file = f.content;
        r.file_name = f.filename;
        r.file_type = f.content_type;
      }
    }
    // For a multipart request the parts were taken above, so body stays empty.
    if (req.files.empty()) r.body = req.body;
    // One lock spans logging and choosing the answer, so the order of requests() matches the order
    // in which queued answers are used up. With 500 queued and 200 standing, the first logged POST
    // gets 500 and the next 200.
    std::lock_guard g(im->mu);
    im->requests.push_back(std::move(r));
    if (!im->queued.empty()) {
      res.status = im->queued.front().status;
      res.set_content(im->queued.front().body, im->queued.front().type);
      im->queued.erase(im->queued.begin());
      return;
    }
    res.status = im->status;
    res.set_content(im->body, im->content_type);
  };
  for (const char* path : {"/v1/audio/transcriptions", "/v1/audio/speech", "/v1/ocr", "/v1/images/generations"})
    im->server.Post(path, handler);
  im->server.Get(R"(/files/(.+))", [im](const httplib::Request& req, httplib::Response& res) {
    SpeechRequest r;
    r.path = req.path;
    if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
    std::lock_guard g(im->mu);
    im->requests.push_back(std::move(r));
    // The route's capture is the name given to serve(): /files/a.png looks up a.png. A miss is
    // already logged when it gets 404.
    auto it = im->files.find(req.matches[1]);
    if (it == im->files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second.first, it->second.second);
  });
  // Binding comes before the thread starts, so the port is known to base_url() and is not written
  // again while handlers run.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSpeechGateway::~FakeSpeechGateway() {
  // stop() makes the listening call return; without it the join would wait forever.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeSpeechGateway::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces the standing answer only; answers still queued go out before it.
void FakeSpeechGateway::answer(int status, std::string body, std::string content_type) {
  std::lock_guard g(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->content_type = std::move(content_type);
}

void FakeSpeechGateway::answer_next(int status, std::string body, std::string content_type) {
  std::lock_guard g(impl_->mu);
  impl_->queued.push_back({status, std::move(body), std::move(content_type)});
}

void FakeSpeechGateway::serve(const std::string& name, std::string bytes, std::string content_type) {
  std::lock_guard g(impl_->mu);
  impl_->files[name] = {std::move(bytes), std::move(content_type)};
}

std::vector<SpeechRequest> FakeSpeechGateway::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

}  // namespace testing_support
