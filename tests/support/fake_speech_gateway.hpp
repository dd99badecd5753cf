// A speech gateway on loopback for tests: answers POST /v1/audio/transcriptions,
// /v1/audio/speech, /v1/ocr and /v1/images/generations with a scripted status and body, serves
// GET /files/<name> with the bytes put there, and records what each request carried
// (authorization and accept headers, the JSON body, the
// "model" field and the "file" or "image" part with its file name and type).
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
  std::string body;                 // the raw body of a JSON request
  std::optional<std::string> accept;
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
  // The answer to the next request only (queued in order, before the standing answer).
  void answer_next(int status, std::string body, std::string content_type = "application/json");
  // Serves `bytes` at GET /files/<name>.
  void serve(const std::string& name, std::string bytes, std::string content_type);
  std::vector<SpeechRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
