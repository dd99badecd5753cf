/*
 * Posts a chat request to a model provider and hands back either one parsed reply or a live event
 * stream. Both paths settle base URL and protocol first, then loop over build body, send and check
 * status, using the same helpers for requests and HTTP errors. The whole path parses the body in
 * place, while the streaming path passes the open connection to a background task that feeds a
 * channel. They share the process-wide THINKING_PASSBACK_BLOCK_STYLE flag: a matching 400 sets it
 * and the request is rebuilt and sent once more, and nothing here clears it afterwards.
 */
#include "llm/generate.hpp"

#include <chrono>
#include <thread>

#include "core/background.hpp"
#include "core/unicode.hpp"
#include "llm/anthropic.hpp"
#include "llm/provider.hpp"
#include "llm/request.hpp"

namespace llm::generate {

namespace {

using errors::LlmError;

// Wall-clock milliseconds since the epoch. A clock set before the epoch gives 0, because casting
// the negative count would wrap to a huge number.
uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

// Returns a reference either to the caller's list or to `fallback`, so `fallback` must live as
// long as the result is used; both callers keep it in their own frame. An empty conversation
// becomes a single user message.
const std::vector<ChatRequestMessage>& or_continue(const std::vector<ChatRequestMessage>& messages,
                                                   std::vector<ChatRequestMessage>& fallback) {
  if (!messages.empty()) return messages;
  fallback = {ChatRequestMessage::simple("user", "Continue.")};
  return fallback;
}

// The Anthropic path brings its own /v1, while the other two are appended as they are, so any
// version prefix for them has to be part of `base`. Any protocol not named here gets the chat
// completions path.
std::string url_for(const std::string& base, const std::string& protocol) {
  if (protocol == "anthropic") return base + "/v1/messages";
  if (protocol == "ollama") return base + "/api/chat";
  return base + "/chat/completions";
}

net::Request make_request(const std::string& url, const std::string& protocol, const LlmConfig& config,
                          const Json& body, std::chrono::milliseconds timeout) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.timeout = timeout;
  // Compact output. The replace handler turns invalid UTF-8 in message text into U+FFFD; the
  // default handler would throw and lose the whole call.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req = request::add_headers(std::move(req), protocol, config.api_key);
  // Checked after add_headers has run, so a content type set there wins and the header is not sent
  // twice.
  if (!net::header_value(req.headers, "content-type")) req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

// A 400 that asks for earlier reasoning to be passed back as thinking blocks.
bool is_passback_case(int status, const std::string& body) {
  // Once the flag is on, the block style is already in use, so another 400 is reported as an error
  // and not taken as a reason to switch.
  if (status != 400 || anthropic::THINKING_PASSBACK_BLOCK_STYLE.load(std::memory_order_relaxed)) return false;
  // The word "thinking" alone is too common in error texts; one of the phrases below must appear
  // as well.
  if (body.find("thinking") == std::string::npos) return false;
  return body.find("must be passed back") != std::string::npos ||
         body.find("should be passed back") != std::string::npos || body.find("content[].") != std::string::npos;
}

// Takes the wait from the headers and cuts the body to 2000 characters before it is stored in the
// error, so a large error page is not carried along.
LlmError http_error(int status, const net::Headers& headers, const std::string& body) {
  return LlmError::http(static_cast<uint16_t>(status), errors::parse_retry_after(headers),
                        errors::truncate_text(body, 2000));
}

// Follows `path` through nested objects: {"usage":{"input_tokens":12}} with usage, input_tokens
// gives 12. A missing key, a non-object on the way, or a negative or fractional value gives
// nullopt, which keeps "not reported" apart from a real 0.
std::optional<uint64_t> token_count(const Json& o, std::initializer_list<const char*> path) {
  const Json* cur = &o;
  for (const char* key : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (cur->is_number_unsigned()) return cur->get<uint64_t>();
  return std::nullopt;
}

// Lenient by design of its checks: a field that is absent or has the wrong type leaves the text
// empty or a count unset, and the call still succeeds. Each access is guarded by a type test first
// because indexing a const Json with a missing key is not allowed.
LlmResponse read_reply(const std::string& protocol, const Json& v) {
  LlmResponse r;
  if (protocol == "anthropic") {
    // The reply is a list of blocks. Those without a text string are skipped and the rest are
    // joined in order with nothing between them.
    if (v.is_object() && v.contains("content") && v["content"].is_array())
      for (const auto& b : v["content"])
        if (b.is_object() && b.contains("text") && b["text"].is_string()) r.text += b["text"].get<std::string>();
    r.input_tokens = token_count(v, {"usage", "input_tokens"});
    r.output_tokens = token_count(v, {"usage", "output_tokens"});
  } else if (protocol == "ollama") {
    if (v.is_object() && v.contains("message") && v["message"].is_object() && v["message"].contains("content") &&
        v["message"]["content"].is_string())
      r.text = v["message"]["content"].get<std::string>();
    r.input_tokens = token_count(v, {"prompt_eval_count"});
    r.output_tokens = token_count(v, {"eval_count"});
  } else {
    if (v.is_object() && v.contains("choices") && v["choices"].is_array() && !v["choices"].empty()) {
      // Only the first choice is read; the test for an empty array above makes index 0 valid.
      const Json& c = v["choices"][0];
      if (c.is_object() && c.contains("message") && c["message"].is_object() && c["message"].contains("content") &&
          c["message"]["content"].is_string())
        r.text = c["message"]["content"].get<std::string>();
    }
    r.input_tokens = token_count(v, {"usage", "prompt_tokens"});
    r.output_tokens = token_count(v, {"usage", "completion_tokens"});
  }
  // Applies to all three formats; whitespace at the end of the reply is kept.
  r.text = std::string(core::text::trim_start(r.text));
  return r;
}

}  // namespace

namespace {

// Common body of generate and generate_within, which differ only in limit, stop sequences and
// cancellation. It sends at most two requests.
LlmResult<LlmResponse> generate_whole(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages_in,
                                      const std::vector<std::string>& stop, std::chrono::milliseconds limit,
                                      net::Cancel cancel) {
  std::vector<ChatRequestMessage> fallback;
  const auto& messages = or_continue(messages_in, fallback);
  const std::string base = provider::resolved_base(config);
  const std::string name = provider::normalized_name(config.provider);
  const bool anthropic = provider::is_anthropic_protocol(name, config.base_url);
  const std::string protocol = anthropic ? "anthropic" : name;
  const std::string url = url_for(base, protocol);

  for (int attempt = 0;; ++attempt) {
    // Built inside the loop, so that a second pass is encoded after the passback flag was set.
    Json body = build_body(anthropic, protocol, messages, config, stop);
    auto sent = net::perform(make_request(url, protocol, config, body, limit), cancel);
    if (!sent.ok()) {
      // Tested before anything else so that a stop by the caller is not reported as a network
      // failure.
      if (sent.error().cancelled) return LlmError::interrupted();
      LlmError e = LlmError::network(errors::transport_error_message(sent.error()));
      // Only the code changes; message, detail and the retry decision stay those of a network
      // error.
      if (sent.error().timed_out) e.code = "timeout";
      return e;
    }
    net::Response& resp = sent.value();
    if (resp.status < 200 || resp.status > 299) {
      // The attempt test bounds the loop: a first matching 400 sets the flag and goes round again,
      // a second one falls through to http_error.
      if (attempt == 0 && is_passback_case(resp.status, resp.body)) {
        anthropic::THINKING_PASSBACK_BLOCK_STYLE.store(true, std::memory_order_relaxed);
        continue;
      }
      return http_error(resp.status, resp.headers, resp.body);
    }
    auto v = core::json::parse(resp.body);
    if (!v) {
      // A success status with a body that is not JSON; up to 500 characters of it are quoted to
      // show what came instead.
      return LlmError::parse("Bad response JSON: " + v.error().message + " -> " + errors::truncate_text(resp.body, 500));
    }
    return read_reply(protocol, *v);
  }
}

}  // namespace

LlmResult<LlmResponse> generate(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages,
                                const std::vector<std::string>& stop) {
  return generate_whole(config, messages, stop, kWholeTimeout, {});
}

LlmResult<LlmResponse> generate_within(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages,
                                       std::chrono::milliseconds limit, std::stop_token stop) {
  net::Cancel cancel;
  cancel.token = std::move(stop);
  return generate_whole(config, messages, {}, limit, std::move(cancel));
}

// Takes the connection and the sending end of the channel by value, so the reader owns both until
// it finishes.
void run_stream_reader(std::unique_ptr<net::Stream> body, std::string protocol, core::Sender<StreamEvent> tx,
                       InterruptFlag interrupt, SharedUsage usage, std::shared_ptr<std::atomic<uint64_t>> activity);

LlmResult<LlmStream> generate_stream(const LlmConfig& config, const std::vector<ChatRequestMessage>& messages_in,
                                     const std::vector<ToolDef>& tools, const std::vector<std::string>& stop,
                                     InterruptFlag interrupt) {
  std::vector<ChatRequestMessage> fallback;
  const auto& messages = or_continue(messages_in, fallback);
  const std::string base = provider::resolved_base(config);
  const std::string name = provider::normalized_name(config.provider);
  const bool anthropic = provider::is_anthropic_protocol(name, config.base_url);
  const std::string protocol = anthropic ? "anthropic" : name;
  const std::string url = url_for(base, protocol);
  const Json tools_arr = stream_tools(config, tools);
  const bool has_tools = !tools_arr.empty();

  net::Cancel cancel;
  // The same flag goes to the connection here and to the reader task later, so one interrupt
  // reaches both phases.
  cancel.flag = interrupt;
  for (int attempt = 0;; ++attempt) {
    // Checked on every pass, so a flag raised before the call or between the two attempts prevents
    // the next request. The flag may be null.
    if (interrupt && interrupt->load()) return LlmError::interrupted();
    Json body = build_stream_body(anthropic, protocol, messages, config, tools_arr, has_tools, stop);
    auto opened = net::open(make_request(url, protocol, config, body, kStreamTimeout), cancel);
    if (!opened.ok()) {
      if (opened.error().cancelled) return LlmError::interrupted();
      return LlmError::network(errors::transport_error_message(opened.error()));
    }
    std::unique_ptr<net::Stream> stream = std::move(opened.value());
    const int status = stream->status();
    if (status < 200 || status > 299) {
      // Copied before the body is drained, since http_error needs the retry wait from them
      // afterwards.
      net::Headers headers = stream->headers();
      // The error body is read to its end whatever the interrupt flag says.
      stream->ignore_cancel();
      auto text = stream->read_all();
      if (!text.ok()) {
        if (text.error().cancelled) return LlmError::interrupted();
        return LlmError::network(errors::transport_error_message(text.error()));
      }
      // Same single retry as in generate_whole. Leaving this pass destroys the refused stream
      // before a new one is opened.
      if (attempt == 0 && is_passback_case(status, text.value())) {
        anthropic::THINKING_PASSBACK_BLOCK_STYLE.store(true, std::memory_order_relaxed);
        continue;
      }
      return http_error(status, headers, text.value());
    }
    auto [tx, rx] = core::make_channel<StreamEvent>();
    auto usage = std::make_shared<UsageSlot>();
    // Starts at the current time and not at 0, so a caller measuring idle time sees no huge gap
    // before the first bytes arrive.
    auto activity = std::make_shared<std::atomic<uint64_t>>(now_ms());
    // Held through a shared pointer: the task is copyable, the stream is not.
    auto held = std::make_shared<std::unique_ptr<net::Stream>>(std::move(stream));
    // The task shares ownership of `usage` and `activity` with the returned LlmStream, so either
    // side may finish first. It must run only once: it moves the stream and the sender out of its
    // captures, which is also why it is mutable.
    core::background::spawn([held, protocol, tx = std::move(tx), interrupt, usage, activity]() mutable {
      run_stream_reader(std::move(*held), protocol, std::move(tx), interrupt, usage, activity);
    });
    return LlmStream{std::move(rx), usage, activity};
  }
}

}  // namespace llm::generate
