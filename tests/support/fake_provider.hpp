// A model provider on loopback for tests. It answers the three wire formats by path
// ("/chat/completions" OpenAI-compatible, "/v1/messages" Anthropic, "/api/chat" Ollama),
// streamed or whole as the request body asks ("stream": true), from a queue of scripted
// replies, and it injects faults on demand: HTTP errors with Retry-After, an error object
// inside the stream, a connection cut in the middle of a reply, a stall, a stream without its
// end marker, a whole JSON reply to a streamed request. Every request it received is
// recorded for assertions.
//
//   testing_support::FakeProvider fake;
//   fake.push(FakeReply::text("Hello").with_usage({.input = 10, .output = 2}).split(3));
//   fake.push(FakeReply::http_error(429, R"({"error":{"message":"slow"}})").header("Retry-After", "2"));
//   config.base_url = fake.base_url();          // OpenAI-compatible and Ollama
//   config.base_url = fake.base_url();          // Anthropic: the client appends /v1/messages
//   ... call ...
//   EXPECT_EQ(fake.requests().at(0).json["model"], "m");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

enum class WireFormat { OpenAi, Anthropic, Ollama };

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text; streamed in fragments of the reply's split size
  bool server_tool = false;  // Anthropic: a server_tool_use block
};

// Token counts as the provider reports them; each format writes the ones it has:
// OpenAI prompt_tokens = input, completion_tokens = output, reasoning_tokens = reasoning,
// cached_tokens = cache_read; Anthropic input_tokens = input (uncached),
// cache_read_input_tokens, cache_creation_input_tokens, output_tokens; Ollama
// prompt_eval_count = input, eval_count = output.
struct FakeUsage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t reasoning = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
};

// One scripted answer. Build with a factory, then chain options.
struct FakeReply {
  // ---- content
  std::string text_;
  std::string reasoning_;
  std::vector<FakeToolCall> tool_calls_;
  std::optional<FakeUsage> usage_;
  // ---- shape of a streamed reply
  size_t split_ = 0;  // bytes per text/reasoning/argument fragment; 0 = one fragment each
  std::chrono::milliseconds pace_{0};  // pause before each streamed event
  // ---- faults and raw answers
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> raw_body_;  // sent verbatim (content type below)
  std::string content_type_;
  std::optional<nlohmann::ordered_json> stream_error_;  // error object sent after `error_after_` events
  size_t error_after_ = 0;
  std::optional<size_t> cut_after_;    // close the connection after this many events
  std::optional<size_t> stall_after_;  // stop sending after this many events until the client leaves
  bool no_terminator_ = false;          // end cleanly but without the end marker
  // Answer a streamed request with the whole (non-streamed) body of the format, under this
  // content type ("" sends no type of its own), written with this JSON indent (-1 compact).
  std::optional<std::string> whole_type_;
  int whole_indent_ = -1;

  // A reply with this text (possibly empty).
  static FakeReply text(std::string t);
  // An HTTP error status with this body (JSON or plain text).
  static FakeReply http_error(int status, std::string body);
  // A verbatim answer (status, body, content type), streamed or not.
  static FakeReply raw(int status, std::string body, std::string content_type = "text/event-stream");

  FakeReply& with_reasoning(std::string r) { reasoning_ = std::move(r); return *this; }
  FakeReply& with_tool_call(FakeToolCall c) { tool_calls_.push_back(std::move(c)); return *this; }
  FakeReply& with_usage(FakeUsage u) { usage_ = u; return *this; }
  FakeReply& split(size_t bytes) { split_ = bytes; return *this; }
  FakeReply& pace(std::chrono::milliseconds d) { pace_ = d; return *this; }
  FakeReply& header(std::string k, std::string v) { headers_.emplace_back(std::move(k), std::move(v)); return *this; }
  // An error object in the stream (format-specific envelope) after `after` events; the
  // stream then ends without its end marker, as providers do.
  FakeReply& stream_error(nlohmann::ordered_json error_object, size_t after = 0) {
    stream_error_ = std::move(error_object);
    error_after_ = after;
    return *this;
  }
  FakeReply& cut_after(size_t events) { cut_after_ = events; return *this; }
  FakeReply& stall_after(size_t events) { stall_after_ = events; return *this; }
  FakeReply& without_terminator() { no_terminator_ = true; return *this; }
  // A provider that ignores "stream": true and sends the whole reply as one JSON document.
  FakeReply& whole_body(std::string content_type = "application/json", int indent = -1) {
    whole_type_ = std::move(content_type);
    whole_indent_ = indent;
    return *this;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  nlohmann::ordered_json json;  // null when the body is not JSON
  WireFormat format = WireFormat::OpenAi;
  bool stream = false;

  std::optional<std::string> header(const std::string& lower_name) const;
};

class FakeProvider {
 public:
  FakeProvider();  // listens on 127.0.0.1 at a port the system picks
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>": the base URL of every format.
  std::string base_url() const;
  int port() const;

  // Queues a reply; requests take replies in order.
  void push(FakeReply reply);
  // A responder consulted before the queue; returning nullopt falls through to the queue.
  void on_request(std::function<std::optional<FakeReply>(const RecordedRequest&)> responder);
  // With no responder answer and an empty queue the fake answers 500 "no scripted reply".

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until every streamed reply has finished sending (or the client left).
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // When the last streamed reply that ran to its end sent its final bytes.
  std::chrono::steady_clock::time_point last_stream_end() const;
  // Streamed replies still being sent.
  size_t active_streams() const;
  // Number of streamed replies that noticed their client had gone away.
  size_t disconnects() const;

  // The body the fake would stream (or send whole) for a reply in a format; also used by
  // the benchmarks to record large streams.
  static std::string render(const FakeReply& reply, WireFormat format, bool stream);
  static std::vector<std::string> render_events(const FakeReply& reply, WireFormat format);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
