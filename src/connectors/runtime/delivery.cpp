/*
 * Forwards the channel tools' sends, reply sends and interface calls to the connector manager of
 * the running application. Each public method wraps its manager call in a lambda and hands it to
 * with(), which looks up the application and the manager anew and returns a failure when either is
 * gone. Nothing is cached between calls.
 */
#include "connectors/runtime/delivery.hpp"

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "tools/channel_seams.hpp"

namespace connectors {

namespace {

class Delivery final : public tools::ChannelDelivery {
 public:
  explicit Delivery(std::weak_ptr<app_state::AppState> app) : app_(std::move(app)) {}

  core::Result<std::string> send(const std::string& channel, const std::string& peer,
                                 const std::string& text) override {
    return with([&](app_state::AppState& app, manager::ConnectorManager& m) { return m.send(app, channel, peer, text); });
  }
  core::Result<std::string> send_reply(const std::string& channel, const std::string& peer, const std::string& text,
                                       const std::string& reply_to, const std::string& reply_date) override {
    return with([&](app_state::AppState& app, manager::ConnectorManager& m) {
      return m.send_reply(app, channel, peer, text, reply_to, reply_date);
    });
  }
  core::Result<std::string> call_interface(const std::string& channel, const std::string& interface,
                                           const nlohmann::ordered_json& args) override {
    return with([&](app_state::AppState& app, manager::ConnectorManager& m) {
      return m.call_interface(app, channel, interface, args);
    });
  }

 private:
  // Both objects are held by shared pointers while f runs, so neither can be destroyed in the
  // middle of a send.
  template <class F>
  core::Result<std::string> with(F&& f) {
    auto app = app_.lock();
    if (!app) return core::fail("the program is stopping");
    auto m = manager::of(app->services);
    if (!m) return core::fail("channels are not available in this process");
    return f(*app, *m);
  }

  // Weak because the state's services own this object: a shared pointer would form a cycle and
  // keep the state alive.
  std::weak_ptr<app_state::AppState> app_;
};

}  // namespace

// Registered under the interface type, since Delivery itself cannot be named outside this file.
app_state::Service delivery_registration(const std::shared_ptr<app_state::AppState>& app) {
  return app_state::Service::of<tools::ChannelDelivery>(std::string(tools::seam_name::channel_delivery),
                                                        std::make_shared<Delivery>(app));
}

}  // namespace connectors
