// A loopback OAuth authorization server for tool-server sign-in tests: it answers the
// metadata document under any path ending in /.well-known/oauth-authorization-server and a
// token endpoint at /token, with scripted statuses and bodies, and logs every request path
// and every form body it receives. Link PkgConfig::HTTPLIB to use it.
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FakeOAuthServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeOAuthServer() {
    srv_.Get(R"(.*/\.well-known/oauth-authorization-server)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      metadata_paths_.push_back(req.path);
      res.status = metadata_.status;
      res.set_content(metadata_.body, "application/json");
    });
    srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      token_forms_.push_back(req.body);
      token_content_types_.push_back(req.get_header_value("Content-Type"));
      token_authorization_.push_back(req.get_header_value("Authorization"));
      Answer a = token_answers_.empty() ? Answer{500, "no answer scripted"} : token_answers_.front();
      if (!token_answers_.empty()) token_answers_.pop_front();
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeOAuthServer() {
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token_url() const { return base() + "/token"; }

  // The metadata answer (default: a 404, so the fallback endpoints apply).
  void set_metadata(int status, std::string body) {
    std::lock_guard g(mu_);
    metadata_ = {status, std::move(body)};
  }
  // Token endpoint answers, used in order; without one it answers 500.
  void push_token_answer(int status, std::string body) {
    std::lock_guard g(mu_);
    token_answers_.push_back({status, std::move(body)});
  }
  std::vector<std::string> metadata_paths() {
    std::lock_guard g(mu_);
    return metadata_paths_;
  }
  std::vector<std::string> token_forms() {
    std::lock_guard g(mu_);
    return token_forms_;
  }
  std::vector<std::string> token_content_types() {
    std::lock_guard g(mu_);
    return token_content_types_;
  }
  std::vector<std::string> token_authorization() {
    std::lock_guard g(mu_);
    return token_authorization_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Answer metadata_{404, "not found"};
  std::deque<Answer> token_answers_;
  std::vector<std::string> metadata_paths_, token_forms_, token_content_types_, token_authorization_;
};
