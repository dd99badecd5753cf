/*
 * Runs a loopback HTTP server that plays scripted chat replies in the OpenAI-compatible, Anthropic
 * or Ollama wire format, chosen by the end of the request path. A request is recorded, then
 * answered by the responder if it returns a reply, else by the front of the queue, else by a 500.
 * The reply is rendered as one whole body, or as a list of events that a chunked provider writes
 * one at a time with the scripted pauses, cuts and stalls. Server threads and test threads share
 * the queue, log and counters under one mutex, and one condition variable wakes those waiting for
 * requests, for idleness or for shutdown.
 */
#include "fake_provider.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace testing_support {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kModel = "fake-model";

// `split` counts bytes, and 0 keeps the string in one piece. An empty string gives no pieces at
// all, so empty reasoning or text adds no delta events.
std::vector<std::string> pieces(const std::string& s, size_t split) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  if (split == 0) return {s};
  // Cut at character boundaries so every fragment is valid UTF-8 on its own.
  size_t i = 0;
  while (i < s.size()) {
    // The cut moves forward past UTF-8 continuation bytes, so a piece can be longer than `split`.
    // With "aéb" (4 bytes) and split 2, the end moves from 2 to 3 and the pieces are "aé" and "b".
    size_t end = std::min(s.size(), i + split);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string sse(const Json& v) { return "data: " + v.dump() + "\n\n"; }
std::string sse_named(const std::string& event, const Json& v) {
  return "event: " + event + "\ndata: " + v.dump() + "\n\n";
}

// Text that is not a JSON object, such as `[1]` or a cut-off `{"a"`, becomes `{}`. Formats that
// carry arguments as a string send the scripted text unchanged and do not come through here.
Json parse_or_object(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Json::object();
  return v;
}

// ---------------------------------------------------------------- OpenAI-compatible

Json openai_chunk(Json delta, Json finish = nullptr) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  // Null by default, so the key is present in each chunk but has a value only in the closing one.
  choice["finish_reason"] = std::move(finish);
  Json o = Json::object();
  o["id"] = "chatcmpl-fake";
  o["object"] = "chat.completion.chunk";
  o["created"] = 1700000000;
  o["model"] = kModel;
  o["choices"] = Json::array({std::move(choice)});
  return o;
}

Json openai_usage(const FakeUsage& u) {
  Json usage = Json::object();
  usage["prompt_tokens"] = u.input;
  usage["completion_tokens"] = u.output;
  // Cached and reasoning tokens are details of the two counts and are not added again: input 10,
  // output 5 and cache_read 4 give a total of 15.
  usage["total_tokens"] = u.input + u.output;
  usage["prompt_tokens_details"] = Json::object({{"cached_tokens", u.cache_read}});
  usage["completion_tokens_details"] = Json::object({{"reasoning_tokens", u.reasoning}});
  return usage;
}

// The order is fixed: a role chunk, reasoning, text, tool calls, the finish chunk, the optional
// usage chunk and the [DONE] line. Error and cut positions count these events, so adding one
// shifts them.
std::vector<std::string> openai_events(const FakeReply& r) {
  std::vector<std::string> ev;
  ev.push_back(sse(openai_chunk(Json::object({{"role", "assistant"}, {"content", ""}}))));
  for (auto& p : pieces(r.reasoning_, r.split_)) ev.push_back(sse(openai_chunk(Json::object({{"reasoning_content", p}}))));
  for (auto& p : pieces(r.text_, r.split_)) ev.push_back(sse(openai_chunk(Json::object({{"content", p}}))));
  for (size_t i = 0; i < r.tool_calls_.size(); ++i) {
    const auto& c = r.tool_calls_[i];
    Json head = Json::object();
    head["index"] = i;
    head["id"] = c.id;
    head["type"] = "function";
    // The first chunk of a call carries its id and name with empty arguments. The fragments after
    // it carry only the index, which is what ties them to the call: `{"a":1}` with split 4 arrives
    // as `{"a"` and `:1}`.
    head["function"] = Json::object({{"name", c.name}, {"arguments", ""}});
    ev.push_back(sse(openai_chunk(Json::object({{"tool_calls", Json::array({head})}}))));
    for (auto& p : pieces(c.arguments, r.split_)) {
      Json frag = Json::object();
      frag["index"] = i;
      frag["function"] = Json::object({{"arguments", p}});
      ev.push_back(sse(openai_chunk(Json::object({{"tool_calls", Json::array({frag})}}))));
    }
  }
  ev.push_back(sse(openai_chunk(Json::object(), r.tool_calls_.empty() ? "stop" : "tool_calls")));
  // Usage comes after the finish reason in a chunk whose choices array is empty, so a reader must
  // not count on a first choice in each chunk.
  if (r.usage_) {
    Json last = Json::object();
    last["id"] = "chatcmpl-fake";
    last["object"] = "chat.completion.chunk";
    last["created"] = 1700000000;
    last["model"] = kModel;
    last["choices"] = Json::array();
    last["usage"] = openai_usage(*r.usage_);
    ev.push_back(sse(last));
  }
  ev.push_back("data: [DONE]\n\n");
  return ev;
}

// Carries the same reply as openai_events() in one object, with the arguments still a string, so
// malformed arguments reach the client in both forms.
std::string openai_whole(const FakeReply& r) {
  Json msg = Json::object();
  msg["role"] = "assistant";
  msg["content"] = r.text_;
  if (!r.reasoning_.empty()) msg["reasoning_content"] = r.reasoning_;
  if (!r.tool_calls_.empty()) {
    Json calls = Json::array();
    for (const auto& c : r.tool_calls_) {
      Json e = Json::object();
      e["id"] = c.id;
      e["type"] = "function";
      e["function"] = Json::object({{"name", c.name}, {"arguments", c.arguments}});
      calls.push_back(std::move(e));
    }
    msg["tool_calls"] = std::move(calls);
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  choice["finish_reason"] = r.tool_calls_.empty() ? "stop" : "tool_calls";
  Json o = Json::object();
  o["id"] = "chatcmpl-fake";
  o["object"] = "chat.completion";
  o["created"] = 1700000000;
  o["model"] = kModel;
  o["choices"] = Json::array({std::move(choice)});
  if (r.usage_) o["usage"] = openai_usage(*r.usage_);
  // A negative indent gives compact JSON on one line; zero or more spreads the body over several
  // lines.
  return o.dump(r.whole_indent_);
}

// ---------------------------------------------------------------- Anthropic

Json anthropic_usage_start(const FakeReply& r) {
  // A reply without usage still reports counts here, those of a default FakeUsage, because the
  // message object includes a usage entry either way.
  FakeUsage u = r.usage_.value_or(FakeUsage{});
  Json usage = Json::object();
  usage["input_tokens"] = u.input;
  usage["cache_creation_input_tokens"] = u.cache_write;
  usage["cache_read_input_tokens"] = u.cache_read;
  // A provisional count: the stream gives the scripted output in its message_delta event, and
  // anthropic_whole() overwrites this value.
  usage["output_tokens"] = 1;
  return usage;
}

std::vector<std::string> anthropic_events(const FakeReply& r) {
  std::vector<std::string> ev;
  Json message = Json::object();
  message["id"] = "msg_fake";
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = kModel;
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = anthropic_usage_start(r);
  ev.push_back(sse_named("message_start", Json::object({{"type", "message_start"}, {"message", message}})));
  ev.push_back(sse_named("ping", Json::object({{"type", "ping"}})));
  // Shared by all blocks of the message and raised after each one closes: reasoning, text and one
  // tool call get the indexes 0, 1 and 2. A block that is skipped uses up no index.
  size_t index = 0;
  auto block = [&](Json start, const std::vector<Json>& deltas) {
    ev.push_back(sse_named("content_block_start",
                           Json::object({{"type", "content_block_start"}, {"index", index}, {"content_block", start}})));
    for (const auto& d : deltas)
      ev.push_back(sse_named("content_block_delta",
                             Json::object({{"type", "content_block_delta"}, {"index", index}, {"delta", d}})));
    ev.push_back(sse_named("content_block_stop", Json::object({{"type", "content_block_stop"}, {"index", index}})));
    ++index;
  };
  if (!r.reasoning_.empty()) {
    std::vector<Json> d;
    for (auto& p : pieces(r.reasoning_, r.split_))
      d.push_back(Json::object({{"type", "thinking_delta"}, {"thinking", p}}));
    // The signature is sent as the last delta, after the thinking text and before the block
    // closes.
    d.push_back(Json::object({{"type", "signature_delta"}, {"signature", "fake-signature"}}));
    block(Json::object({{"type", "thinking"}, {"thinking", ""}}), d);
  }
  // Text may be left out only when there are tool calls, so a message has at least one block. An
  // empty reply gives a text block that starts and stops with no delta between.
  if (!r.text_.empty() || r.tool_calls_.empty()) {
    std::vector<Json> d;
    for (auto& p : pieces(r.text_, r.split_)) d.push_back(Json::object({{"type", "text_delta"}, {"text", p}}));
    block(Json::object({{"type", "text"}, {"text", ""}}), d);
  }
  for (const auto& c : r.tool_calls_) {
    std::vector<Json> d;
    for (auto& p : pieces(c.arguments, r.split_))
      d.push_back(Json::object({{"type", "input_json_delta"}, {"partial_json", p}}));
    Json start = Json::object();
    // The flag changes only the block type; a server tool call still counts as a tool call for the
    // stop reason below.
    start["type"] = c.server_tool ? "server_tool_use" : "tool_use";
    start["id"] = c.id;
    start["name"] = c.name;
    // The block opens with an empty object, and the real arguments follow as string fragments that
    // the client must join before parsing.
    start["input"] = Json::object();
    block(start, d);
  }
  Json md = Json::object();
  md["type"] = "message_delta";
  md["delta"] = Json::object({{"stop_reason", r.tool_calls_.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}});
  md["usage"] = Json::object({{"output_tokens", r.usage_ ? r.usage_->output : 0}});
  ev.push_back(sse_named("message_delta", md));
  ev.push_back(sse_named("message_stop", Json::object({{"type", "message_stop"}})));
  return ev;
}

// Keeps the block order and the empty-text rule of anthropic_events(), so both forms of a reply
// describe the same message. Arguments are the exception: here they are parsed, and malformed ones
// show up as `{}`.
std::string anthropic_whole(const FakeReply& r) {
  Json content = Json::array();
  if (!r.reasoning_.empty())
    content.push_back(Json::object({{"type", "thinking"}, {"thinking", r.reasoning_}, {"signature", "fake-signature"}}));
  if (!r.text_.empty() || r.tool_calls_.empty()) content.push_back(Json::object({{"type", "text"}, {"text", r.text_}}));
  for (const auto& c : r.tool_calls_) {
    Json b = Json::object();
    b["type"] = c.server_tool ? "server_tool_use" : "tool_use";
    b["id"] = c.id;
    b["name"] = c.name;
    b["input"] = parse_or_object(c.arguments);
    content.push_back(std::move(b));
  }
  Json usage = anthropic_usage_start(r);
  usage["output_tokens"] = r.usage_ ? r.usage_->output : 0;
  Json o = Json::object();
  o["id"] = "msg_fake";
  o["type"] = "message";
  o["role"] = "assistant";
  o["model"] = kModel;
  o["content"] = std::move(content);
  o["stop_reason"] = r.tool_calls_.empty() ? "end_turn" : "tool_use";
  o["stop_sequence"] = nullptr;
  o["usage"] = std::move(usage);
  return o.dump(r.whole_indent_);
}

// ---------------------------------------------------------------- Ollama

Json ollama_line(Json message, bool done) {
  Json o = Json::object();
  o["model"] = kModel;
  o["created_at"] = "2026-01-01T00:00:00Z";
  o["message"] = std::move(message);
  o["done"] = done;
  return o;
}

Json ollama_final(const FakeReply& r, Json message) {
  Json o = ollama_line(std::move(message), true);
  // The reason stays "stop" even when the reply has tool calls, so a client has to look for the
  // calls themselves.
  o["done_reason"] = "stop";
  // Without usage both counts are left out, not sent as 0. Cache and reasoning counts have no
  // field in this format.
  if (r.usage_) {
    o["prompt_eval_count"] = r.usage_->input;
    o["eval_count"] = r.usage_->output;
  }
  return o;
}

// These calls carry no id, and their arguments are an object and not a string.
Json ollama_calls(const FakeReply& r) {
  Json calls = Json::array();
  for (const auto& c : r.tool_calls_)
    calls.push_back(Json::object({{"function", Json::object({{"name", c.name}, {"arguments", parse_or_object(c.arguments)}})}}));
  return calls;
}

std::vector<std::string> ollama_events(const FakeReply& r) {
  std::vector<std::string> ev;
  for (auto& p : pieces(r.reasoning_, r.split_))
    ev.push_back(ollama_line(Json::object({{"role", "assistant"}, {"content", ""}, {"thinking", p}}), false).dump() + "\n");
  for (auto& p : pieces(r.text_, r.split_))
    ev.push_back(ollama_line(Json::object({{"role", "assistant"}, {"content", p}}), false).dump() + "\n");
  // All calls go out together in one line, so `split_` has no effect on their arguments.
  if (!r.tool_calls_.empty())
    ev.push_back(ollama_line(Json::object({{"role", "assistant"}, {"content", ""}, {"tool_calls", ollama_calls(r)}}), false)
                     .dump() +
                 "\n");
  ev.push_back(ollama_final(r, Json::object({{"role", "assistant"}, {"content", ""}})).dump() + "\n");
  return ev;
}

std::string ollama_whole(const FakeReply& r) {
  Json msg = Json::object({{"role", "assistant"}, {"content", r.text_}});
  if (!r.reasoning_.empty()) msg["thinking"] = r.reasoning_;
  if (!r.tool_calls_.empty()) msg["tool_calls"] = ollama_calls(r);
  return ollama_final(r, std::move(msg)).dump(r.whole_indent_);
}

std::string error_event(const Json& error, WireFormat f) {
  switch (f) {
    case WireFormat::OpenAi: return sse(Json::object({{"error", error}}));
    case WireFormat::Anthropic: return sse_named("error", Json::object({{"type", "error"}, {"error", error}}));
    case WireFormat::Ollama: return Json::object({{"error", error}}).dump() + "\n";
  }
  return {};
}

// Recognises a rendered event by its text, so it must change along with the renderers. Only the
// last frame matches in the OpenAI and Anthropic forms; the finish chunk or message_delta before
// it stays. For Ollama it is the final line, which takes the done reason and the counts with it.
bool is_terminator(const std::string& event, WireFormat f) {
  switch (f) {
    case WireFormat::OpenAi: return event == "data: [DONE]\n\n";
    case WireFormat::Anthropic: return event.rfind("event: message_stop", 0) == 0;
    // Matches because the lines are dumped compactly, with no space after the colon.
    case WireFormat::Ollama: return event.find("\"done\":true") != std::string::npos;
  }
  return false;
}

}  // namespace

FakeReply FakeReply::text(std::string t) {
  FakeReply r;
  r.text_ = std::move(t);
  return r;
}

FakeReply FakeReply::http_error(int status, std::string body) {
  FakeReply r;
  r.status_ = status;
  // Only the first byte decides: `{"error":1}` is sent as JSON, while an empty body or one
  // starting with `[` or a space is plain text.
  r.content_type_ = (!body.empty() && body.front() == '{') ? "application/json" : "text/plain";
  // Must follow the type check, which still needs the contents of `body`.
  r.raw_body_ = std::move(body);
  return r;
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status_ = status;
  r.raw_body_ = std::move(body);
  r.content_type_ = std::move(content_type);
  return r;
}

// Names are stored in lower case and compared exactly, so asking for "Authorization" finds
// nothing. For a repeated header the first stored value is returned.
std::optional<std::string> RecordedRequest::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::vector<std::string> FakeProvider::render_events(const FakeReply& r, WireFormat f) {
  std::vector<std::string> ev;
  switch (f) {
    case WireFormat::OpenAi: ev = openai_events(r); break;
    case WireFormat::Anthropic: ev = anthropic_events(r); break;
    case WireFormat::Ollama: ev = ollama_events(r); break;
  }
  // A scripted error takes precedence over no_terminator_. With error_after_ 2 and six events, two
  // are kept and the error is the third and last; a number beyond the end puts the error after all
  // of them.
  if (r.stream_error_) {
    // Providers end the stream right after an error object.
    size_t at = std::min(r.error_after_, ev.size());
    ev.resize(at);
    ev.push_back(error_event(*r.stream_error_, f));
  } else if (r.no_terminator_) {
    while (!ev.empty() && is_terminator(ev.back(), f)) ev.pop_back();
  }
  return ev;
}

// A raw body wins over format and streaming, and a whole_type_ turns even a streaming request into
// one whole object. handle() sends its live streams from render_events(), so the joined text is
// for direct callers.
std::string FakeProvider::render(const FakeReply& r, WireFormat f, bool stream) {
  if (r.raw_body_) return *r.raw_body_;
  if (stream && !r.whole_type_) {
    std::string all;
    for (auto& e : render_events(r, f)) all += e;
    return all;
  }
  switch (f) {
    case WireFormat::OpenAi: return openai_whole(r);
    case WireFormat::Anthropic: return anthropic_whole(r);
    case WireFormat::Ollama: return ollama_whole(r);
  }
  return {};
}

// ---------------------------------------------------------------- server

struct FakeProvider::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;

  // Guards the fields below it that change while the server runs. The port needs no lock because
  // it is set before the listener thread starts.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<FakeReply> queue;
  std::function<std::optional<FakeReply>(const RecordedRequest&)> responder;
  std::vector<RecordedRequest> requests;
  size_t active_streams = 0;
  size_t disconnects = 0;
  bool stopping = false;
  // Set only by streams that sent all their events; until the first of those it is the clock's
  // epoch.
  std::chrono::steady_clock::time_point last_stream_end{};

  // Sleeps up to `d`; false when the fake is shutting down.
  bool pause(std::chrono::milliseconds d) {
    // Waits on the condition variable instead of sleeping, so shutdown ends a pause at once. Other
    // notifications wake it too, but the predicate sends it back to wait for the rest of the time.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // The unsigned char parameter matters: tolower is undefined for negative char values.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers.emplace_back(lower, v);
    }
    rec.body = req.body;
    // Exceptions are off, so an empty or malformed body is still recorded as text, with null as
    // its JSON.
    rec.json = Json::parse(req.body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    // Matching the end of the path lets a client put a prefix before it. Any other path, including
    // those of GET requests, is treated as OpenAI.
    rec.format = req.path.ends_with("/v1/messages") ? WireFormat::Anthropic
                 : req.path.ends_with("/api/chat") ? WireFormat::Ollama
                                                   : WireFormat::OpenAi;
    // Only a literal true asks for a stream; a missing field counts as false in all three formats.
    rec.stream = rec.json.is_object() && rec.json.contains("stream") && rec.json["stream"] == true;

    std::optional<FakeReply> reply;
    std::function<std::optional<FakeReply>(const RecordedRequest&)> resp;
    {
      std::lock_guard g(mu);
      // Recorded before any answer is sent, so a client that has its answer is already in the log.
      requests.push_back(rec);
      resp = responder;
    }
    cv.notify_all();
    // Called on a copy and without the lock, so a responder may itself call push() or requests(),
    // which take the same mutex. Requests handled at the same time may run it in parallel.
    if (resp) reply = resp(rec);
    if (!reply) {
      std::lock_guard g(mu);
      // Reached also when the responder returned nothing; a reply from the responder leaves the
      // queue untouched.
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (!reply) {
      res.status = 500;
      res.set_content(R"({"error":{"message":"fake provider: no scripted reply","type":"fake"}})", "application/json");
      return;
    }
    const FakeReply r = std::move(*reply);
    res.status = r.status_;
    for (const auto& [k, v] : r.headers_) res.set_header(k, v);
    // The body is whole even if the client asked for a stream. An empty whole_type_ fills the body
    // directly, so that no content type is set along with it.
    if (r.whole_type_ && !r.raw_body_) {
      if (r.whole_type_->empty())
        res.body = render(r, rec.format, rec.stream);  // no type of its own
      else
        res.set_content(render(r, rec.format, rec.stream), *r.whole_type_);
      return;
    }
    if (r.raw_body_ || !rec.stream) {
      std::string ct = !r.content_type_.empty() ? r.content_type_ : "application/json";
      res.set_content(render(r, rec.format, rec.stream), ct);
      return;
    }
    std::vector<std::string> events = render_events(r, rec.format);
    const WireFormat f = rec.format;
    const std::string ct = f == WireFormat::Ollama ? "application/x-ndjson" : "text/event-stream";
    {
      std::lock_guard g(mu);
      // Counted before the response starts, so a client that has read part of a stream finds it
      // counted as active until it ends.
      ++active_streams;
    }
    // Shared by the provider and the release callback, since either may be the one to end the
    // stream. Whichever comes first does the counting; a second decrement would wrap the unsigned
    // counter.
    auto finished = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        ct,
        [this, r, events, finished](size_t, httplib::DataSink& sink) {
          auto leave = [&](bool client_gone) {
            std::lock_guard g(mu);
            if (!*finished) {
              *finished = true;
              --active_streams;
              if (client_gone) ++disconnects;
            }
            cv.notify_all();
          };
          // One provider call sends the whole stream. Limits are checked before an event is
          // written: cut_after_ 2 sends events 0 and 1 and then drops the connection. If both
          // limits are reached at the same event, the cut wins.
          for (size_t i = 0; i < events.size(); ++i) {
            if (r.cut_after_ && i >= *r.cut_after_) {
              leave(false);
              return false;  // drops the connection without the last chunk
            }
            if (r.stall_after_ && i >= *r.stall_after_) {
              // Silence until the client leaves, the fake stops or 30 s pass.
              for (int k = 0; k < 1500; ++k) {
                if (!pause(std::chrono::milliseconds(20))) break;
                if (!sink.is_writable()) break;
              }
              // Counts as a disconnect however the silence ended, including by timeout or
              // shutdown.
              leave(true);
              return false;
            }
            // The pause comes before each event, the first included. It fails only on shutdown,
            // which is not counted as a disconnect.
            if (r.pace_.count() > 0 && !pause(r.pace_)) {
              leave(false);
              return false;
            }
            if (!sink.write(events[i].data(), events[i].size())) {
              leave(true);
              return false;
            }
          }
          // The stream counts as ended before its last chunk goes out: a client that has read
          // it may send its next request at once, and must not find this one still running.
          {
            std::lock_guard g(mu);
            // Set before leave() lowers the active count, so a thread that wait_idle() wakes
            // already reads this stream's end time.
            last_stream_end = std::chrono::steady_clock::now();
          }
          leave(false);
          sink.done();
          return true;
        },
        [this, finished](bool) {
          std::lock_guard g(mu);
          // Covers a stream that the provider did not end itself, such as one whose client left
          // before the provider ran; that counts as a disconnect.
          if (!*finished) {
            *finished = true;
            --active_streams;
            ++disconnects;
          }
          cv.notify_all();
        });
  }
};

std::chrono::steady_clock::time_point FakeProvider::last_stream_end() const {
  std::lock_guard g(impl_->mu);
  return impl_->last_stream_end;
}

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Post(".*", handler);
  impl_->server.Get(".*", handler);
  // Binding happens on the constructing thread, so the port is known before the listener starts
  // and base_url() is valid once the constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only reaches a server whose accept loop runs.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard g(impl_->mu);
    // Has to come before the join: a stalled or paced stream ends early only when it sees this
    // flag, and the listener waits for its workers to finish.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::string FakeProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeProvider::port() const { return impl_->port; }

void FakeProvider::push(FakeReply reply) {
  std::lock_guard g(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeProvider::on_request(std::function<std::optional<FakeReply>(const RecordedRequest&)> responder) {
  std::lock_guard g(impl_->mu);
  impl_->responder = std::move(responder);
}

// Returns a copy, so the caller can walk through it while further requests arrive.
std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests;
}

size_t FakeProvider::request_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->requests.size();
}

// `n` is the total since construction, not the number of new requests; false means the time ran
// out first.
bool FakeProvider::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// True at once if no stream has begun. A request is logged slightly before its stream is counted,
// so waiting for the request alone does not prove that its stream is over.
bool FakeProvider::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->active_streams == 0; });
}

size_t FakeProvider::active_streams() const {
  std::lock_guard g(impl_->mu);
  return impl_->active_streams;
}

// Includes failed writes, stalls and streams released early, but not scripted cuts or pauses ended
// by shutdown.
size_t FakeProvider::disconnects() const {
  std::lock_guard g(impl_->mu);
  return impl_->disconnects;
}

}  // namespace testing_support
