// A speech gateway on loopback for tests: answers POST /v1/audio/transcriptions with a
// scripted status and body, and records what each request carried (authorization header,
// the "model" field and the "file" part with its file name and type).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct SpeechRequest {
  std::string path;
  std::optional<std::string> authorization;
  std::string model;
  std::string file;
  std::string file_name;
  std::string file_type;
};

class FakeSpeechGateway {
 public:
  FakeSpeechGateway();
  ~FakeSpeechGateway();
  FakeSpeechGateway(const FakeSpeechGateway&) = delete;
  FakeSpeechGateway& operator=(const FakeSpeechGateway&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // The answer to every request from now on.
  void answer(int status, std::string body, std::string content_type = "application/json");
  std::vector<SpeechRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
