/*
 * Evaluates script in a webview and turns the framework's callback into a value that the calling
 * thread can block on. The callback holds the sending end of a shared state and the caller the
 * receiving end; bridge_call chains the wrapper script, the wait and the decoding. The callback
 * runs on the event-loop thread, so a wait made on that thread would hold up the very answer it
 * waits for.
 */
#include "browser_agent/adapter/bridge.hpp"

#include <condition_variable>
#include <mutex>

#include "browser_agent/adapter/backend.hpp"

namespace browser_agent::adapter {

struct EvalReceiver::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> text;
  bool closed = false;
};

namespace {

// The sending end: delivers at most once; dropping it unsent closes the channel.
class EvalSender {
 public:
  explicit EvalSender(std::shared_ptr<EvalReceiver::State> s) : s_(std::move(s)) {}
  // When the last copy of the callback goes without a text, this closes the slot, so the waiter
  // fails at once rather than at its timeout. After a send it finds no state and does nothing.
  ~EvalSender() { finish(std::nullopt); }
  void send(std::string text) { finish(std::move(text)); }

 private:
  void finish(std::optional<std::string> text) {
    std::shared_ptr<EvalReceiver::State> s;
    {
      std::lock_guard g(mu_);
      // Moving the pointer out under the lock lets only the first finish deliver; later ones see
      // null.
      s = std::move(s_);
    }
    if (!s) return;
    std::lock_guard g(s->mu);
    if (text) {
      s->text = std::move(text);
    } else {
      s->closed = true;
    }
    s->cv.notify_all();
  }
  std::mutex mu_;
  std::shared_ptr<EvalReceiver::State> s_;
};

}  // namespace

core::Result<std::string> EvalReceiver::wait(core::Clock& clock, core::Clock::duration wait) {
  std::unique_lock lk(s_->mu);
  // Tests the stored state, not the wake-up alone, so a text delivered before the wait began still
  // counts.
  bool ready = clock.wait_for(s_->cv, lk, {}, wait, [&] { return s_->text.has_value() || s_->closed; });
  if (!ready) return core::fail("JS eval timed out");
  if (s_->text) return *s_->text;
  return core::fail("JS eval channel closed");
}

core::Result<EvalReceiver> eval_with_result(AppHandle& app, WebviewId webview, const std::string& script) {
  auto state = std::make_shared<EvalReceiver::State>();
  // Shared because std::function needs a copyable callable: all copies of the callback use one
  // sender.
  auto sender = std::make_shared<EvalSender>(state);
  auto started = app.eval_with_callback(webview, script, [sender](std::string text) { sender->send(std::move(text)); });
  if (!started) return std::move(started).error();
  return EvalReceiver(state);
}

std::string bridge_script(const std::string& action, const Json& args) {
  // The action goes in as a quoted literal and the arguments as JSON, which reads as a script
  // expression.
  return "(async () => { try { return JSON.stringify(await window.__zelm_ab2.run(" + js_quoted(action) + ", " +
         args.dump() + ")); } catch (e) { return JSON.stringify({success: false, error: String(e)}); } })()";
}

core::Result<Json> decode_callback_text(const std::string& text) {
  std::string inner = text;
  // Unwraps one string layer if there is one: "{\"a\":1}" sent as a JSON string and the bare
  // object {"a":1} both decode to the same object.
  if (auto s = core::json::parse(text); s && s->is_string()) inner = s->get<std::string>();
  auto parsed = core::json::parse(inner);
  if (!parsed) return std::move(parsed).error();
  return *parsed;
}

core::Result<Json> bridge_call(AppHandle& app, WebviewId webview, const std::string& action, const Json& args,
                               core::Clock& clock) {
  auto rx = eval_with_result(app, webview, bridge_script(action, args));
  if (!rx) return std::move(rx).error();
  auto text = rx->wait(clock, kBridgeWait);
  if (!text) return std::move(text).error();
  return decode_callback_text(*text);
}

}  // namespace browser_agent::adapter
