/*
 * Turns one model call into messages on a screen's channel. worker_body copies the shared
 * configuration and passes it to stream_direct_tx, which forwards events in the order they arrive
 * until the event channel ends. Done is the last message of a successful reply; a failure is
 * returned as a result, and worker_body sends its text as an Error.
 */
#include "cli/screen/worker.hpp"

#include <vector>

#include "llm/generate.hpp"
#include "llm/modelinfo.hpp"

namespace cli::screen {

core::Result<void> stream_direct_tx(const ModelConfig& model, const std::string& system, const std::string& user,
                                    const core::Sender<StreamMsg>& tx, AbortFlag abort) {
  llm::LlmConfig config;
  config.provider = model.provider;
  config.model = model.model;
  config.api_key = model.api_key;
  config.base_url = model.api_base;
  std::vector<llm::ChatRequestMessage> messages = {llm::ChatRequestMessage::simple("system", system),
                                                   llm::ChatRequestMessage::simple("user", user)};
  auto started = llm::generate::generate_stream(config, messages, {}, {}, std::move(abort));
  if (!started) return core::fail(started.error().message);
  llm::LlmStream s = std::move(started).value();
  while (auto ev = s.events.recv()) {
    if (auto* t = ev->as<llm::StreamEvent::Text>()) {
      tx.send(StreamMsg{StreamMsg::Text{t->text}});
    } else if (auto* a = ev->as<llm::StreamEvent::AnswerDelta>()) {
      tx.send(StreamMsg{StreamMsg::Text{a->text}});
    } else if (auto* c = ev->as<llm::StreamEvent::ToolCall>()) {
      tx.send(StreamMsg{StreamMsg::Tool{c->call.name}});
    } else if (auto* e = ev->as<llm::StreamEvent::Error>()) {
      tx.send(StreamMsg{StreamMsg::Error{e->message}});
      return core::fail("provider error");
    }
  }
  // The usage is read after the events have run out. If none was reported, the counts in Done are
  // zero.
  llm::LlmUsage usage = s.usage ? s.usage->get().value_or(llm::LlmUsage{}) : llm::LlmUsage{};
  double cost = modelinfo::usage_cost(usage, modelinfo::lookup(model.model));
  tx.send(StreamMsg{StreamMsg::Done{usage.input, usage.output, cost}});
  return {};
}

void worker_body(core::Sender<StreamMsg> tx, std::string system, std::string user,
                 std::shared_ptr<const SharedConfig> config, AbortFlag abort) {
  ModelConfig model = config->snapshot();
  // The copy is all the worker needs, so its share of the configuration is released before the
  // possibly long stream.
  config.reset();
  auto r = stream_direct_tx(model, system, user, tx, std::move(abort));
  if (!r) tx.send(StreamMsg{StreamMsg::Error{r.error().message}});
}

}  // namespace cli::screen
