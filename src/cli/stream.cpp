/*
 * Sends one system and one user message to a model and gathers the streamed reply. Both variants
 * start the stream, pull events until recv yields nothing, and only then read the usage. The
 * showing variant also runs a spinner until the first text, answer or error event, then passes
 * each kept delta to a live Markdown region or a plain-text filter. A failed start is returned
 * before anything is drawn.
 */
#include "cli/stream.hpp"

#include <optional>
#include <vector>

#include "cli/live.hpp"
#include "cli/spinner.hpp"
#include "cli/style.hpp"
#include "llm/generate.hpp"

namespace cli::cmd {

namespace {

std::vector<llm::ChatRequestMessage> messages_of(const std::string& system, const std::string& user) {
  return {llm::ChatRequestMessage::simple("system", system), llm::ChatRequestMessage::simple("user", user)};
}

// Falls back to a default usage both when the stream carries no usage holder and when the holder
// has no value.
llm::LlmUsage final_usage(const llm::LlmStream& s) {
  if (!s.usage) return {};
  return s.usage->get().value_or(llm::LlmUsage{});
}

}  // namespace

core::Result<Reply> stream_pure(const llm::LlmConfig& config, const std::string& system, const std::string& user) {
  auto started = llm::generate::generate_stream(config, messages_of(system, user), {}, {});
  if (!started) return core::fail(started.error().to_string());
  llm::LlmStream s = std::move(started).value();
  Reply reply;
  // Text events alone build this reply; answer deltas and errors pass by without effect.
  while (auto ev = s.events.recv()) {
    if (auto* t = ev->as<llm::StreamEvent::Text>()) reply.text += t->text;
  }
  reply.usage = final_usage(s);
  return reply;
}

core::Result<Reply> stream_direct_to(Writer& out, bool live_region, const ModelConfig& model,
                                     const std::string& system, const std::string& user) {
  llm::LlmConfig config;
  config.provider = model.provider;
  config.model = model.model;
  config.api_key = model.api_key;
  config.base_url = model.api_base;
  auto started = llm::generate::generate_stream(config, messages_of(system, user), {}, {});
  if (!started) return core::fail(started.error().to_string());
  llm::LlmStream s = std::move(started).value();

  // Started only once the stream exists, so the early failure return has no thread to stop. It
  // animates from its own thread while recv waits below.
  std::optional<Spinner> spinner = Spinner::start("thinking…");
  // Called before anything is shown, so a spinner frame cannot land in the middle of the reply.
  // The reset empties the optional, which makes the calls for later events do nothing.
  auto stop_spinner = [&] {
    if (spinner) {
      spinner->stop();
      spinner.reset();
    }
  };
  std::optional<live::LiveMarkdown> live;
  if (live_region) live.emplace();
  // One object serves the whole reply because it keeps an escape sequence cut off at the end of
  // one delta until the next arrives.
  style::UnstyledOut unstyled;
  auto show = [&](const std::string& delta) {
    if (live) {
      live->push(out, delta);
    } else {
      out.write(unstyled(delta));
      out.flush();
    }
  };

  Reply reply;
  while (auto ev = s.events.recv()) {
    if (auto* t = ev->as<llm::StreamEvent::Text>()) {
      stop_spinner();
      // The whole delta is dropped, including other text in it. The spinner has already stopped by
      // then, so the line may stay empty until the next delta.
      if (t->text.find("∴") != std::string::npos) continue;
      reply.text += t->text;
      show(t->text);
    } else if (auto* a = ev->as<llm::StreamEvent::AnswerDelta>()) {
      stop_spinner();
      reply.text += a->text;
      show(a->text);
    } else if (auto* e = ev->as<llm::StreamEvent::Error>()) {
      // What the region painted stays on the screen as it is; nothing more is written.
      stop_spinner();
      return core::fail(e->message);
    }
  }
  stop_spinner();
  // The live region finishes what it still holds; plain output gets a closing line break, which is
  // not part of reply.text.
  if (live) live->flush(out);
  else out.write("\n");
  out.flush();
  reply.usage = final_usage(s);
  return reply;
}

core::Result<Reply> stream_direct(const ModelConfig& model, const std::string& system, const std::string& user) {
  FileWriter out(stdout);
  return stream_direct_to(out, style::stdout_is_tty(), model, system, user);
}

}  // namespace cli::cmd
