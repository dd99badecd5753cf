// The reader thread of a streamed call: bytes -> UTF-8 text -> lines -> parser -> events.
#include <chrono>

#include "core/unicode.hpp"
#include "llm/generate.hpp"

namespace llm::generate {

namespace {

// Length of the sequence a lead byte starts (0 for bytes that never start one).
int sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Allowed range of the second byte after a lead byte (the later ones are always 80..BF).
void second_range(unsigned char lead, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  else if (lead == 0xED) hi = 0x9F;
  else if (lead == 0xF0) lo = 0x90;
  else if (lead == 0xF4) hi = 0x8F;
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

}  // namespace

BodyShape shape_from_head(const std::optional<std::string>& content_type) {
  if (!content_type) return BodyShape::Unknown;
  std::string media = core::text::to_lower(*content_type);
  if (size_t semi = media.find(';'); semi != std::string::npos) media.resize(semi);
  media = std::string(core::text::trim(media));
  if (media == "text/event-stream") return BodyShape::Lines;
  if (media.find("ndjson") != std::string::npos || media.find("jsonl") != std::string::npos) return BodyShape::Lines;
  if (media == "application/json" || media.ends_with("+json")) return BodyShape::Json;
  return BodyShape::Unknown;
}

std::optional<BodyShape> shape_from_start(BodyShape head, std::string_view protocol, std::string_view text) {
  if (head == BodyShape::Lines || head == BodyShape::Whole) return head;
  std::string_view t = core::text::trim(text);
  if (t.empty()) return std::nullopt;  // only blanks so far
  if (t.front() != '{' && t.front() != '[') return BodyShape::Lines;  // "data:", "event:", comments, anything else
  if (head == BodyShape::Json) return BodyShape::Whole;
  // Untyped: every Ollama line is an object too, so Ollama stays line by line; a whole Ollama
  // reply is one such line with "done" true and decodes the same either way.
  return protocol == "ollama" ? BodyShape::Lines : BodyShape::Whole;
}

void decode_utf8_chunk(std::string& pending, std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view s = bytes;
  if (!pending.empty()) {
    joined = std::move(pending);
    joined.append(bytes);
    s = joined;
  }
  pending.clear();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII.
    size_t start = i;
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char lead = static_cast<unsigned char>(s[i]);
    int len = sequence_length(lead);
    if (len == 0) {
      core::text::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    unsigned char lo, hi;
    second_range(lead, lo, hi);
    size_t k = 1;
    bool invalid = false;
    for (; k < static_cast<size_t>(len); ++k) {
      if (i + k >= n) break;  // incomplete so far
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        invalid = true;
        break;
      }
    }
    if (invalid) {
      core::text::append_utf8(out, 0xFFFD);  // the maximal invalid subpart is s[i, i+k)
      i += k;
      continue;
    }
    if (i + len > n) {
      pending.assign(s.substr(i));  // the start of a character whose rest is still to come
      break;
    }
    out.append(s.data() + i, len);
    i += len;
  }
}

void run_stream_reader(std::unique_ptr<net::Stream> body, std::string protocol, core::Sender<StreamEvent> tx,
                       InterruptFlag interrupt, SharedUsage usage, std::shared_ptr<std::atomic<uint64_t>> activity) {
  stream::StreamParser parser(protocol);
  std::string pending, text, chunk;
  std::optional<std::string> transport_error;
  bool interrupted = false, event_sent = false, error_sent = false;

  auto forward = [&](StreamEvent e) {
    if (e.is<StreamEvent::Error>())
      error_sent = true;
    else
      event_sent = true;
    tx.send(std::move(e));
  };
  auto interrupt_set = [&] { return interrupt && interrupt->load(std::memory_order_relaxed); };

  // Hands every complete line of the text buffer to the parser.
  auto take_lines = [&] {
    size_t from = 0;
    while (true) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) break;
      std::string_view line = core::text::trim(std::string_view(text).substr(from, nl - from));
      from = nl + 1;
      if (line.empty()) continue;
      for (auto& e : parser.feed(line, *usage)) forward(std::move(e));
    }
    text.erase(0, from);
  };

  // Until the first non-blank text shows what the body is, the text waits in the buffer.
  const BodyShape head = shape_from_head(net::header_value(body->headers(), "content-type"));
  std::optional<BodyShape> shape = shape_from_start(head, protocol, "");

  const auto wait = std::chrono::milliseconds(interrupt ? 250 : 1000);
  while (true) {
    if (interrupt_set()) {
      interrupted = true;
      break;
    }
    // Nobody takes the events any more: the rest of the reply is not read.
    if (tx.is_closed()) return;
    auto r = body->read(chunk, wait);
    if (r == net::Stream::Read::Idle) continue;
    if (r == net::Stream::Read::End) break;
    if (r == net::Stream::Read::Failed) {
      if (body->error().cancelled) {
        interrupted = true;
        break;
      }
      transport_error = errors::transport_error_message(body->error());
      break;
    }
    activity->store(now_ms(), std::memory_order_relaxed);
    decode_utf8_chunk(pending, chunk, text);
    if (!shape) shape = shape_from_start(head, protocol, text);
    // A whole reply is decoded once it has all arrived.
    if (shape == BodyShape::Lines) take_lines();
  }

  if (!interrupted && shape == BodyShape::Whole) {
    auto whole = core::json::parse(core::text::trim(text));
    if (whole) {
      text.clear();
      for (auto& e : parser.whole_reply(*whole, *usage)) forward(std::move(e));
    } else {
      // Not one JSON document after all (a stream under the wrong type, or a cut body):
      // its lines go the way of any stream.
      take_lines();
    }
  }

  if (!interrupted) {
    std::string_view rest = core::text::trim(text);
    std::optional<std::string> trailing_error;
    if (!rest.empty()) {
      auto v = core::json::parse(rest);
      if (v && v->is_object() && v->contains("error") && !(*v)["error"].is_null())
        trailing_error = errors::error_event_message((*v)["error"]);
      else if (!transport_error)
        // A body that ended cleanly: its last line simply had no line feed (often "[DONE]").
        for (auto& e : parser.feed(rest, *usage)) forward(std::move(e));
    }
    // Tool calls of a reply that never reached its end marker may be cut: they are dropped.
    if (parser.complete()) {
      for (auto& e : parser.finish()) forward(std::move(e));
    }
    if (trailing_error) forward({StreamEvent::Error{*trailing_error}});
    if (!error_sent) {
      if (!parser.complete())
        forward({StreamEvent::Error{transport_error ? *transport_error + " (network_error)" : kIncompleteStream}});
      else if (transport_error && !event_sent)
        forward({StreamEvent::Error{*transport_error + " (network_error)"}});
    }
  }
  // Dropping the sender closes the channel; dropping the body ends the transfer.
}

}  // namespace llm::generate
