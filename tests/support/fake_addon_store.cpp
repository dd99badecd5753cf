/*
 * Runs an HTTP server on its own thread that records each GET, DELETE and POST and replies from a
 * table keyed by method and raw path. The test thread fills the table and reads the record while
 * handlers use both, so mu guards them. The handlers share one function for recording and lookup;
 * the POST route differs in how it collects the body first.
 */
#include "fake_addon_store.hpp"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace testing_support {

struct FakeAddonStore::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, StoreAnswer> answers;  // "METHOD path"
  std::vector<StoreRequest> seen;
};

FakeAddonStore::FakeAddonStore() : impl_(std::make_unique<Impl>()) {
  Impl* i = impl_.get();
  auto handle = [i](const httplib::Request& req, httplib::Response& res, const std::string& body) {
    // The target is used because httplib decodes req.path, and "web%20app" has to stay as sent to
    // match its key. The query is cut off, so it plays no part in the lookup.
    std::string path = req.target.substr(0, req.target.find('?'));
    StoreAnswer a{404, "", "text/plain"};
    {
      std::lock_guard g(i->mu);
      i->seen.push_back({req.method, path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                         req.has_header("Authorization"), body});
      // The answer is copied, so the response can be filled in after the lock is released.
      if (auto it = i->answers.find(req.method + " " + path); it != i->answers.end()) a = it->second;
    }
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, a.content_type);
  };
  auto plain = [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body); };
  i->server.Get(".*", plain);
  i->server.Delete(".*", plain);
  // Bodies are taken raw, multipart uploads included, for the test to read them back.
  i->server.Post(".*", [handle, i](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    std::string body;
    if (!req.is_multipart_form_data()) {
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      handle(req, res, body);
      return;
    }
    std::vector<StorePart> parts;
    reader(
        [&](const httplib::MultipartFormData& f) {
          // A part's header callback comes before its content, which may arrive in several pieces,
          // so back() below is the part being received.
          parts.push_back({f.name, f.filename, f.content_type, ""});
          return true;
        },
        [&](const char* data, size_t n) {
          parts.back().content.append(data, n);
          return true;
        });
    handle(req, res, body);
    std::lock_guard g(i->mu);
    i->seen.back().parts = std::move(parts);
  });
  // The port is stored before the listener thread starts and does not change afterwards, so
  // base_url reads it without the lock.
  i->port = i->server.bind_to_any_port("127.0.0.1");
  i->listener = std::thread([i] { i->server.listen_after_bind(); });
  while (!i->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAddonStore::~FakeAddonStore() {
  // Stopping makes listen_after_bind return; without it the join would block, and destroying a
  // joinable thread would terminate the program.
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeAddonStore::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/api/addons";
}

void FakeAddonStore::set(const std::string& method, const std::string& path, StoreAnswer answer) {
  std::lock_guard g(impl_->mu);
  impl_->answers[method + " " + path] = std::move(answer);
}

std::vector<StoreRequest> FakeAddonStore::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

void FakeAddonStore::clear_requests() {
  std::lock_guard g(impl_->mu);
  impl_->seen.clear();
}

}  // namespace testing_support
