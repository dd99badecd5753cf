// A loopback server of the legacy event-stream transport for tool-server tests. GET /sse
// answers an event stream that starts with a scripted text and then carries whatever the test
// (or the built-in tool server) pushes, until the stream is ended; POSTs to any other path are
// logged and answered from a script, or, with nothing scripted, by a small tool server (one
// "echo" tool) whose answers travel over the event stream after a 202. Link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

class FakeSseServer {
 public:
  struct Answer {
    int status = 202;
    std::string content_type = "application/json";
    std::string body;
  };
  struct Post {
    std::string path, body, authorization;
  };

  // Set under the lock: the server's threads read them.
  void set_prelude(std::string text) {  // written first on the stream
    std::lock_guard g(mu_);
    prelude_ = std::move(text);
  }
  void set_get_answer(int status, std::string body) {  // the GET's status and body when not 200
    std::lock_guard g(mu_);
    get_status_ = status;
    get_body_error_ = std::move(body);
  }

  FakeSseServer() {
    srv_.Get("/sse", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      std::string error_body;
      {
        std::lock_guard g(mu_);
        get_authorization_ = req.get_header_value("Authorization");
        ++gets_;
        status = get_status_;
        error_body = get_body_error_;
      }
      if (status != 200) {
        res.status = status;
        res.set_content(error_body, "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::string out;
        {
          std::unique_lock lk(mu_);
          if (!prelude_sent_) {
            prelude_sent_ = true;
            out = prelude_;
          } else {
            cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return !pending_.empty() || ended_ || stopping_; });
            while (!pending_.empty()) {
              out += pending_.front();
              pending_.pop_front();
            }
            if (out.empty() && (ended_ || stopping_)) {
              sink.done();
              return true;
            }
          }
        }
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        return true;
      });
    });
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      bool scripted = false;
      {
        std::lock_guard g(mu_);
        posts_.push_back({req.path + (req.params.empty() ? "" : "?" + query(req)), req.body,
                          req.get_header_value("Authorization")});
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
          scripted = true;
        }
      }
      if (!scripted) serve_tool(req.body);
      res.status = a.status;
      if (!a.body.empty() || a.status != 202) res.set_content(a.body, a.content_type);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeSseServer() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/sse"; }

  // Appends raw text to the open event stream.
  void push(std::string text) {
    {
      std::lock_guard g(mu_);
      pending_.push_back(std::move(text));
    }
    cv_.notify_all();
  }
  // Ends the event stream after what was pushed.
  void end_stream() {
    {
      std::lock_guard g(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  void answer(Answer a) {
    std::lock_guard g(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<Post> posts() {
    std::lock_guard g(mu_);
    return posts_;
  }
  std::string get_authorization() {
    std::lock_guard g(mu_);
    return get_authorization_;
  }

 private:
  static std::string query(const httplib::Request& req) {
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "" : "&") + k + "=" + v;
    return q;
  }

  // The built-in tool server: answers requests over the event stream.
  void serve_tool(const std::string& body) {
    auto msg = core::json::parse(body);
    if (!msg.ok() || !msg->is_object() || !msg->contains("id") || !msg->contains("method")) return;
    const std::string method = (*msg)["method"].get<std::string>();
    core::json::Json result;
    if (method == "initialize") {
      result = {{"protocolVersion", (*msg)["params"]["protocolVersion"]},
                {"capabilities", {{"tools", core::json::Json::object()}}},
                {"serverInfo", {{"name", "fake-sse"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
    } else if (method == "tools/call") {
      const auto& a = (*msg)["params"]["arguments"];
      result = {{"content", {{{"type", "text"}, {"text", "echo: " + a.value("text", std::string())}}}}};
    } else {
      return;
    }
    core::json::Json reply = {{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", result}};
    push("event: message\ndata: " + core::json::dump_compact(reply) + "\n\n");
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int get_status_ = 200;
  std::string get_body_error_;
  std::string prelude_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  std::deque<Answer> answers_;
  std::vector<Post> posts_;
  std::string get_authorization_;
  int gets_ = 0;
  bool prelude_sent_ = false, ended_ = false, stopping_ = false;
};
