/*
 * Turns the lines of a streamed reply, or one whole JSON reply, into events and adds the token
 * counts to a shared usage slot. The kind chosen at construction decides which format feed() and
 * whole_reply() read. Tool calls that arrive in fragments wait in maps keyed by index until they
 * can be sent. Lines must be fed in order, because fragments are appended to what is already
 * there. finish() comes last and hands out the calls still held, while complete_ records that the
 * reply reached its proper end.
 */
#include "llm/stream.hpp"

#include "core/unicode.hpp"
#include "llm/errors.hpp"

namespace llm {

namespace generate {

// Adds to the totals instead of replacing them, since one reply can report its input and its
// output in separate events. The lock covers the whole update, so a reader taking the same mutex
// sees no half-added counts.
void apply_usage(UsageSlot& slot, const LlmUsage& d) {
  std::lock_guard g(slot.mu);
  LlmUsage& u = slot.value ? *slot.value : slot.value.emplace();
  u.input += d.input;
  u.output += d.output;
  u.reasoning += d.reasoning;
  u.cache_read += d.cache_read;
  u.cache_write += d.cache_write;
}

}  // namespace generate

namespace stream {

namespace {

// Gives nullptr for a missing key and also for a value that is not an object, so lookups need no
// type check first. A member that is JSON null is still found, which is why callers test "error"
// with is_null(). The pointer refers into the given object and lasts only as long as it does.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Points at the string inside the JSON value without copying it; a value of another type reads as
// absent.
const std::string* str(const Json& o, const char* key) {
  const Json* m = member(o, key);
  return (m && m->is_string()) ? m->get_ptr<const std::string*>() : nullptr;
}

// A token count: a JSON integer of zero or more (nlohmann reads those as unsigned).
std::optional<uint64_t> count_of(const Json* m) {
  if (m && m->is_number_unsigned()) return m->get<uint64_t>();
  return std::nullopt;
}
uint64_t count(const Json& o, const char* key) { return count_of(member(o, key)).value_or(0); }

std::optional<Json> parse_line(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Strips "data:" and blanks; nullopt for "[DONE]" and for anything that is not JSON.
std::optional<Json> sse_payload(std::string_view line, bool& done_marker) {
  // The prefix is optional, so bare JSON lines pass as well. Lines such as "event: ping" are not
  // JSON and drop out at the parse.
  if (line.size() >= 5 && line.substr(0, 5) == "data:") line.remove_prefix(5);
  line = core::text::trim(line);
  if (line == "[DONE]") {
    done_marker = true;
    return std::nullopt;
  }
  return parse_line(line);
}

std::string compact(const Json& v) { return v.dump(); }

// The prompt side of an Anthropic-format usage object (absent members read as 0).
LlmUsage anthropic_prompt_usage(const Json* u) {
  // Stands in for a missing usage object: count() finds no members in a null value and returns 0.
  static const Json kNull;
  const Json& uu = u ? *u : kNull;
  LlmUsage d;
  // The cache counts are read first because the input total includes them: input_tokens 10, cache
  // read 100 and cache creation 20 give an input of 130.
  d.cache_read = count(uu, "cache_read_input_tokens");
  d.cache_write = count(uu, "cache_creation_input_tokens");
  // This format reports cached prompt tokens beside `input_tokens`; `input` holds them all.
  d.input = count(uu, "input_tokens") + d.cache_read + d.cache_write;
  return d;
}

bool is_write_tool(const std::string& name) {
  return name == "edit_file" || name == "append_to_file" || name == "write_file";
}

}  // namespace

StreamParser::StreamParser(std::string_view protocol) : protocol_(core::text::to_lower(protocol)) {
  // An unrecognised protocol name is read as the OpenAI format.
  kind_ = protocol_ == "ollama" ? Kind::Ollama : protocol_ == "anthropic" ? Kind::Anthropic : Kind::OpenAi;
}

std::vector<StreamEvent> StreamParser::feed(std::string_view line, UsageSlot& usage) {
  std::vector<StreamEvent> out;
  switch (kind_) {
    case Kind::OpenAi: feed_openai(line, usage, out); break;
    case Kind::Anthropic: feed_anthropic(line, usage, out); break;
    case Kind::Ollama: feed_ollama(line, usage, out); break;
  }
  return out;
}

// Shows the progress of a call before it is complete. It is given the arguments gathered so far,
// not just the newest fragment, and the key tells calls running side by side apart. Tools other
// than final_answer and the file writers give no preview; the call itself is still sent later as a
// ToolCall event.
void StreamParser::preview(uint64_t key, const ToolCallRef& call, std::vector<StreamEvent>& out) {
  if (call.name == "final_answer") {
    for (auto& e : stream_final_answer(key, call.arguments)) out.push_back(std::move(e));
  } else if (is_write_tool(call.name)) {
    if (auto e = stream_write_delta(key, call.name, call.arguments)) out.push_back(std::move(*e));
  }
}

void StreamParser::feed_openai(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out) {
  bool done_marker = false;
  auto parsed = sse_payload(line, done_marker);
  // "[DONE]" comes without a payload, so the flag has to be recorded before the return below.
  if (done_marker) complete_ = true;
  if (!parsed) return;
  const Json& o = *parsed;
  if (const Json* err = member(o, "error"); err && !err->is_null()) {
    out.push_back({StreamEvent::Error{errors::error_event_message(*err)}});
    return;
  }
  const Json* choices = member(o, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    if (const Json* delta = member(choice, "delta")) {
      if (const std::string* c = str(*delta, "content")) out.push_back({StreamEvent::Text{*c}});
      const std::string* r = str(*delta, "reasoning_content");
      // The second name is tried only when the first is missing or not a string.
      if (!r) r = str(*delta, "reasoning");
      if (r && !r->empty()) out.push_back({StreamEvent::Reasoning{*r}});
      const Json* calls = member(*delta, "tool_calls");
      if (calls && calls->is_array()) {
        for (const Json& frag : *calls) {
          // Fragments of one call share an index. A fragment without one gets a fresh key and so
          // becomes a call of its own.
          uint64_t key;
          if (auto idx = count_of(member(frag, "index")))
            key = *idx;
          else
            key = next_call_index_++;
          ToolCallRef& call = openai_calls_[key];
          if (const std::string* id = str(frag, "id")) call.id = *id;
          if (const Json* fn = member(frag, "function")) {
            if (const std::string* n = str(*fn, "name")) call.name = *n;
            // Id and name are overwritten, but arguments grow: the fragments {"a": and 1} under
            // one index join to {"a":1}.
            if (const std::string* a = str(*fn, "arguments")) call.arguments += *a;
          }
          // No ToolCall is sent here, as a later chunk may still extend the arguments; finish()
          // sends the calls.
          preview(key, call, out);
        }
      }
    }
  }
  // Read outside the choices branch, because a chunk with an empty choices array can still carry
  // the usage.
  if (const Json* u = member(o, "usage"); u && u->is_object()) openai_usage(*u, usage);
}

void StreamParser::openai_usage(const Json& u, UsageSlot& usage) {
  LlmUsage d;
  d.input = count(u, "prompt_tokens");
  d.output = count(u, "completion_tokens");
  if (const Json* ctd = member(u, "completion_tokens_details")) d.reasoning = count(*ctd, "reasoning_tokens");
  std::optional<uint64_t> cached;
  if (const Json* ptd = member(u, "prompt_tokens_details")) cached = count_of(member(*ptd, "cached_tokens"));
  // The fallback applies only when cached_tokens is absent or not a count; a reported 0 stands.
  // Cached tokens are already part of prompt_tokens here, so 100 prompt tokens with 80 cached stay
  // an input of 100.
  d.cache_read = cached ? *cached : count(u, "prompt_cache_hit_tokens");
  // Uncached prompt tokens stay plain input: this format reports no cache writes.
  generate::apply_usage(usage, d);
}

void StreamParser::feed_anthropic(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out) {
  bool done_marker = false;
  // The "[DONE]" flag is not used in this format; message_stop marks the end.
  auto parsed = sse_payload(line, done_marker);
  if (!parsed) return;
  const Json& o = *parsed;
  const std::string* type = str(o, "type");
  if (!type) return;
  if (*type == "error") {
    const Json* err = member(o, "error");
    out.push_back({StreamEvent::Error{errors::error_event_message(err ? *err : Json(nullptr))}});
  } else if (*type == "message_start") {
    const Json* msg = member(o, "message");
    // The start event supplies the prompt side only; output tokens are added from message_delta,
    // so nothing is counted in both places.
    generate::apply_usage(usage, anthropic_prompt_usage(msg ? member(*msg, "usage") : nullptr));
  } else if (*type == "message_delta") {
    LlmUsage d;
    if (const Json* u = member(o, "usage")) d.output = count(*u, "output_tokens");
    generate::apply_usage(usage, d);
  } else if (*type == "message_stop") {
    complete_ = true;
  } else if (*type == "content_block_start") {
    uint64_t key = count(o, "index");
    const Json* block = member(o, "content_block");
    if (!block) return;
    const std::string* bt = str(*block, "type");
    if (!bt) return;
    if (*bt == "tool_use" || *bt == "server_tool_use") {
      bool server = *bt == "server_tool_use";
      // Server tools have a map of their own, which keeps them out of the previews and lets
      // finish() send the ones still open.
      auto& map = server ? server_tool_uses_ : tool_uses_;
      ToolCallRef& call = map[key];
      call.server_tool = server;
      if (const std::string* id = str(*block, "id")) call.id = *id;
      if (const std::string* n = str(*block, "name")) call.name = *n;
      const Json* input = member(*block, "input");
      // An empty input object is skipped because the arguments then follow as fragments; storing
      // "{}" first would make the joined text "{}{...}", which is not valid JSON.
      if (input && input->is_object() && !input->empty() && call.arguments.empty()) call.arguments = compact(*input);
    } else if (*bt == "web_search_tool_result") {
      const std::string* id = str(*block, "tool_use_id");
      const Json* content = member(*block, "content");
      out.push_back({StreamEvent::ServerToolResult{id ? *id : std::string(), "web_search",
                                                   content ? *content : Json(nullptr)}});
    }
  } else if (*type == "content_block_delta") {
    uint64_t key = count(o, "index");
    const Json* delta = member(o, "delta");
    if (!delta) return;
    const std::string* dt = str(*delta, "type");
    if (dt && *dt == "input_json_delta") {
      if (const std::string* pj = str(*delta, "partial_json")) {
        // find() is used so that a fragment for a block that was never opened as a tool call is
        // dropped and creates no entry.
        if (auto it = tool_uses_.find(key); it != tool_uses_.end()) it->second.arguments += *pj;
        if (auto it = server_tool_uses_.find(key); it != server_tool_uses_.end()) it->second.arguments += *pj;
      }
      if (auto it = tool_uses_.find(key); it != tool_uses_.end()) preview(key, it->second, out);
    }
    // Any delta with a "text" string counts as reply text, whatever its type says.
    if (const std::string* t = str(*delta, "text")) out.push_back({StreamEvent::Text{*t}});
    if (dt && *dt == "thinking_delta") {
      if (const std::string* th = str(*delta, "thinking"); th && !th->empty())
        out.push_back({StreamEvent::Reasoning{*th}});
    }
  } else if (*type == "content_block_stop") {
    uint64_t key = count(o, "index");
    for (auto* map : {&tool_uses_, &server_tool_uses_}) {
      // extract() takes the call out of the map, so it is sent once and finish() cannot send it
      // again. The index of a text block finds nothing here, and a call without a name is dropped.
      auto node = map->extract(key);
      if (!node.empty() && !node.mapped().name.empty()) out.push_back({StreamEvent::ToolCall{std::move(node.mapped())}});
    }
  }
}

void StreamParser::feed_ollama(std::string_view line, UsageSlot& usage, std::vector<StreamEvent>& out) {
  auto parsed = parse_line(line);
  if (!parsed) return;
  ollama_object(*parsed, usage, out);
}

void StreamParser::ollama_object(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out) {
  if (const Json* msg = member(o, "message")) {
    if (const std::string* c = str(*msg, "content")) out.push_back({StreamEvent::Text{*c}});
    const Json* calls = member(*msg, "tool_calls");
    if (calls && calls->is_array()) {
      for (const Json& c : *calls) {
        ++ollama_call_count_;
        ToolCallRef call;
        // The ids are made here from a counter that runs on across lines, so calls in different
        // lines of one reply get "call_1", "call_2" and so on.
        call.id = "call_" + std::to_string(ollama_call_count_);
        const Json* fn = member(c, "function");
        if (fn) {
          if (const std::string* n = str(*fn, "name")) call.name = *n;
          const Json* args = member(*fn, "arguments");
          // Arguments that are missing or not an object become "{}", so the text is always a JSON
          // object.
          call.arguments = (args && args->is_object()) ? compact(*args) : "{}";
        } else {
          call.arguments = "{}";
        }
        // Each call arrives whole in this format, so it is sent at once, without a preview or a
        // place in the maps.
        out.push_back({StreamEvent::ToolCall{std::move(call)}});
      }
    }
  }
  // Comes after the message, so text in the final object is still sent. The token counts are taken
  // only from an object whose "done" is true.
  if (const Json* done = member(o, "done"); done && done->is_boolean() && done->get<bool>()) {
    complete_ = true;
    LlmUsage d;
    d.input = count(o, "prompt_eval_count");
    d.output = count(o, "eval_count");
    generate::apply_usage(usage, d);
  }
}

// Takes a reply that arrived as a single JSON document. A value that is not an object, or one with
// an error, leaves complete_ unset, and the reader relies on that to tell a proper reply from a
// broken one.
std::vector<StreamEvent> StreamParser::whole_reply(const Json& reply, UsageSlot& usage) {
  std::vector<StreamEvent> out;
  if (!reply.is_object()) return out;
  if (const Json* err = member(reply, "error"); err && !err->is_null()) {
    out.push_back({StreamEvent::Error{errors::error_event_message(*err)}});
    return out;
  }
  switch (kind_) {
    case Kind::OpenAi: whole_openai(reply, usage, out); break;
    case Kind::Anthropic: whole_anthropic(reply, usage, out); break;
    // A whole Ollama reply is the same object as the last line of a stream.
    case Kind::Ollama: ollama_object(reply, usage, out); break;
  }
  return out;
}

void StreamParser::whole_openai(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out) {
  const Json* choices = member(o, "choices");
  if (!choices || !choices->is_array()) return;  // not a chat completion: the reply stays incomplete
  complete_ = true;
  // An empty choices array still counts as a complete reply, just one without a message.
  const Json* msg = choices->empty() ? nullptr : member(choices->front(), "message");
  if (msg) {
    const std::string* r = str(*msg, "reasoning_content");
    if (!r) r = str(*msg, "reasoning");
    if (r && !r->empty()) out.push_back({StreamEvent::Reasoning{*r}});
    if (const std::string* c = str(*msg, "content")) out.push_back({StreamEvent::Text{*c}});
    const Json* calls = member(*msg, "tool_calls");
    if (calls && calls->is_array()) {
      std::vector<ToolCallRef> done;
      uint64_t key = 0;
      for (const Json& c : *calls) {
        ToolCallRef call;
        if (const std::string* id = str(c, "id")) call.id = *id;
        if (const Json* fn = member(c, "function")) {
          if (const std::string* n = str(*fn, "name")) call.name = *n;
          const Json* a = member(*fn, "arguments");
          // Arguments can come as JSON text or as an object; both end up as text, and any other
          // type leaves them empty.
          if (a && a->is_string()) call.arguments = a->get<std::string>();
          else if (a && a->is_object()) call.arguments = compact(*a);
        }
        // The preview must run before the call is moved into the list. The key advances for
        // nameless calls too, so it stays the position in the array.
        preview(key++, call, out);
        if (!call.name.empty()) done.push_back(std::move(call));
      }
      // As in a stream, the calls come after everything else the reply says.
      for (auto& call : done) out.push_back({StreamEvent::ToolCall{std::move(call)}});
    }
  }
  if (const Json* u = member(o, "usage"); u && u->is_object()) openai_usage(*u, usage);
}

void StreamParser::whole_anthropic(const Json& o, UsageSlot& usage, std::vector<StreamEvent>& out) {
  const std::string* type = str(o, "type");
  if (!type || *type != "message") return;  // not a message: the reply stays incomplete
  complete_ = true;
  const Json* u = member(o, "usage");
  // The single usage object holds both sides, so they are added in one step here.
  LlmUsage d = anthropic_prompt_usage(u);
  if (u) d.output = count(*u, "output_tokens");
  generate::apply_usage(usage, d);
  const Json* content = member(o, "content");
  if (!content || !content->is_array()) return;
  uint64_t key = 0;
  for (const Json& block : *content) {
    // Counted before any block is skipped, so the number is the block's position in the content
    // array.
    const uint64_t index = key++;
    const std::string* bt = str(block, "type");
    if (!bt) continue;
    if (*bt == "text") {
      if (const std::string* t = str(block, "text")) out.push_back({StreamEvent::Text{*t}});
    } else if (*bt == "thinking") {
      if (const std::string* th = str(block, "thinking"); th && !th->empty())
        out.push_back({StreamEvent::Reasoning{*th}});
    } else if (*bt == "tool_use" || *bt == "server_tool_use") {
      ToolCallRef call;
      call.server_tool = *bt == "server_tool_use";
      if (const std::string* id = str(block, "id")) call.id = *id;
      if (const std::string* n = str(block, "name")) call.name = *n;
      const Json* input = member(block, "input");
      call.arguments = (input && input->is_object()) ? compact(*input) : "{}";
      // Has to come before the move below, which empties the call.
      if (!call.server_tool) preview(index, call, out);
      if (!call.name.empty()) out.push_back({StreamEvent::ToolCall{std::move(call)}});
    } else if (*bt == "web_search_tool_result") {
      const std::string* id = str(block, "tool_use_id");
      const Json* c = member(block, "content");
      out.push_back({StreamEvent::ServerToolResult{id ? *id : std::string(), "web_search", c ? *c : Json(nullptr)}});
    }
  }
}

// Sends the calls that were held back. The reader asks for them only once complete() is true,
// since the arguments of a reply that was cut short may be incomplete.
std::vector<StreamEvent> StreamParser::finish() {
  std::vector<StreamEvent> out;
  for (auto* map : {&openai_calls_, &server_tool_uses_}) {
    for (auto& [index, call] : *map)
      if (!call.name.empty()) out.push_back({StreamEvent::ToolCall{std::move(call)}});
    // The calls have been moved from, so the entries are removed; a second finish() returns
    // nothing.
    map->clear();
  }
  return out;
}

}  // namespace stream
}  // namespace llm
