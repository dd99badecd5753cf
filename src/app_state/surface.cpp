/*
 * Turns loosely typed settings text into enum values and back, and reads the body of an agent
 * write. Both parsers fold their input first, so they compare against lower-case words only. They
 * differ on unknown text: the surface parser falls back to a value, while the browser display
 * parser reports that nothing matched.
 */
#include "app_state/surface.hpp"

#include "core/unicode.hpp"

namespace app_state {

namespace {
std::string folded(std::string_view text) {
  std::string s(core::text::trim(text));
  for (char& c : s) {
    // Changes ASCII letters only, independent of the locale; bytes of multi-byte UTF-8 characters
    // pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

namespace surface {
Surface parse(std::string_view text) {
  std::string s = folded(text);
  if (s == "web") return Surface::Web;
  if (s == "cli") return Surface::Cli;
  if (s == "manager") return Surface::Manager;
  return Surface::Desktop;
}
std::string_view name(Surface s) {
  switch (s) {
    case Surface::Web: return "web";
    case Surface::Cli: return "cli";
    case Surface::Manager: return "manager";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators.
    case Surface::Desktop: break;
  }
  return "desktop";
}
}  // namespace surface

namespace browser_display {
std::optional<BrowserDisplay> parse(std::string_view text) {
  std::string s = folded(text);
  // Aliases collapse here: " Sidebar " folds to "sidebar", parses as Docked, and name() gives it
  // back as "docked".
  if (s == "docked" || s == "sidebar" || s == "sidebar-docked") return BrowserDisplay::Docked;
  if (s == "hidden" || s == "headless") return BrowserDisplay::Hidden;
  if (s == "window" || s == "undocked") return BrowserDisplay::Window;
  return std::nullopt;
}
std::string_view name(BrowserDisplay d) {
  switch (d) {
    case BrowserDisplay::Hidden: return "hidden";
    case BrowserDisplay::Window: return "window";
    case BrowserDisplay::Docked: break;
  }
  return "docked";
}
}  // namespace browser_display

core::Result<AgentWriteRequest> AgentWriteRequest::from_json(const core::json::Json& v) {
  using core::json::Need;
  AgentWriteRequest r;
  core::json::RecordReader rd("AgentWriteRequest");
  rd.field("name", r.name, Need::Required)
      .field("title", r.title)
      .field("description", r.description)
      .field("mode", r.mode)
      .field("body", r.body);
  TV_CHECK(rd.read(v));
  return r;
}

}  // namespace app_state
