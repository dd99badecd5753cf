// The one call that turns a browser session's active page into the serialized state.
#include "dererir_ude/dom/serializer.hpp"
#include "dererir_ude/dom/service.hpp"

namespace dererir_ude::dom::service {

// Errors from get_dom_tree pass through unchanged, while a serializer failure keeps only its
// message and becomes a session error.
core::Result<SerializedDomResult> DomService::get_serialized_dom_tree(const views::SerializedDomState* previous) const {
  if (!browser_session) return session_port::BrowserError::not_connected();
  auto target = browser_session->active_target();
  if (!target) return session_port::BrowserError::no_active_target();
  auto tree = get_dom_tree(*target);
  if (!tree) return tree.error();
  // The tree is moved into the serializer, so tree->first must not be read afterwards. The timings
  // in tree->second stay usable until they are moved out below.
  serializer::DomTreeSerializer ser(std::move(tree->first), previous, paint_order_filtering, browser_session->id());
  auto state = ser.serialize();
  if (!state) return session_port::BrowserError::other(state.error().message);
  SerializedDomResult out;
  out.serialized_state = std::move(*state);
  out.enhanced_root = ser.root();
  out.timings = std::move(tree->second);
  return out;
}

}  // namespace dererir_ude::dom::service
