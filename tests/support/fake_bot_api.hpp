// A Telegram Bot API on loopback for tests: getUpdates and sendMessage under /bot<token>/,
// answered from queues of scripted replies (a status and a body, or a connection cut after
// the head), with every request recorded. An empty getUpdates queue answers
// {"ok":true,"result":[]}; an empty sendMessage queue answers {"ok":true,"result":{}}.
//
//   testing_support::FakeBotApi bot;
//   bot.push_updates(BotReply::json(R"({"ok":true,"result":[...]})"));
//   config["base_url"] = bot.base_url();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct BotReply {
  int status = 200;
  std::string body;
  bool cut = false;  // the head goes out, then the connection closes mid-body

  static BotReply json(std::string body, int status = 200) { return BotReply{status, std::move(body), false}; }
  static BotReply text(int status, std::string body) { return BotReply{status, std::move(body), false}; }
  static BotReply drop() { return BotReply{200, "", true}; }
};

struct BotRequest {
  std::string method;  // "getUpdates" or "sendMessage"
  std::string token;
  std::string query;  // the query string as sent, without "?"
  std::string content_type;
  std::string body;
};

class FakeBotApi {
 public:
  FakeBotApi();
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void push_updates(BotReply reply);
  void push_send(BotReply reply);
  std::vector<BotRequest> requests() const;
  // The requests of one method, in order.
  std::vector<BotRequest> requests(const std::string& method) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
