/*
 * Reads and seeds connector.toml files, chooses the capability set of a new channel, and renders
 * channels as text or JSON. seed_connector_folders writes files that load_connector_config later
 * reads back, so the seeded texts must be valid TOML. Channel::discovered stores the set found by
 * discover_capabilities in the channel, and the catalogue and the summary then read that stored
 * set rather than looking it up again. The functions here keep no state of their own between
 * calls.
 */
#include "connectors/mod.hpp"

#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "connectors/plugin_connectors.hpp"
#include "connectors/store.hpp"
#include "core/unicode.hpp"

namespace connectors {

namespace fs = std::filesystem;

Json ConnectorConfig::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["version"] = version;
  j["kind"] = kind;
  j["runtime"] = runtime;
  j["description"] = description;
  return j;
}

std::string default_runtime() { return "native"; }

namespace {

// An empty file gives an empty text, not nullopt; load_connector_config then refuses it because it
// has no name.
std::optional<std::string> read_whole(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Reads a top-level text key; false when it is there with another type.
bool text_key(const toml::table& t, const char* key, std::string& out) {
  const toml::node* n = t.get(key);
  // A missing key leaves `out` as it was, which is how a definition without a runtime keeps the
  // member's default "native".
  if (!n) return true;
  const auto* s = n->as_string();
  if (!s) return false;
  out = s->get();
  return true;
}

// One built-in definition; its name is both the folder name and the name key in the file.
struct Seeded {
  const char* name;
  const char* version;
  const char* kind;
  const char* runtime;
  const char* description;
};

// Three of these names also have a fixed set in discover_capabilities, so a rename must be made in
// both places. webapp-network has none there and gets its set from the plugin lookup or the
// default.
constexpr Seeded kSeeded[] = {
    {"zelm-bridge-entry", "0.1.0", "webhook", "bridge",
     "A static-IP entry point reserved on the zelm-bridge. HTTPS webhooks POST to /entry/:channel_id; the bridge "
     "forwards the payload over wss to this manager. Channels that need a stable public URL (no static IP on the "
     "box) use this."},
    {"generic-webhook", "0.1.0", "webhook", "http",
     "A plain HTTP/HTTPS endpoint served locally (own connection, no bridge needed). POST /hook/:channel_id on the "
     "local manager."},
    {"secretary-webapp", "0.2.0", "message", "webapp",
     "A Zaderurud web-app channel: a signed-in web session (any site added through the Add Web App wizard) driven "
     "through the Zaderurud's dedicated Chromium profile. Inbound is polled by the secretary daemon (DOM-diff "
     "watch); outbound goes through the app UI via the LLM driver using the trained per-action recipes. Channels "
     "are created by the Zaderurud connect flow (secretary-<app>)."},
    {"webapp-network", "0.1.0", "message", "webapp-network",
     "A browser-free web-app channel: the app runs at the NETWORK level through its installed webapp skill's "
     "built-in endpoints (embedded QuickJS). Inbound arrives over a runtime-supervised realtime socket (the "
     "skill's connect endpoint); outbound/interfaces are served by the skill's protocol endpoints. No browser, "
     "no DOM. Channels are created by the network login flow (secretary-<app>)."},
};

// Writes one `key = "value"` line for each field. Nothing is escaped, so the texts in kSeeded must
// hold no double quote, backslash or line break.
std::string seeded_text(const Seeded& s) {
  std::string out;
  for (auto [key, value] : {std::pair{"name", s.name}, {"version", s.version}, {"kind", s.kind},
                            {"runtime", s.runtime}, {"description", s.description}})
    out += std::string(key) + " = \"" + value + "\"\n";
  return out;
}

// Every argument built here is marked required, which the catalogue shows as "(required)".
InterfaceArg arg(const char* name, const char* title, const char* type, const char* description) {
  return InterfaceArg{name, title, type, description, true};
}

// An input only announces an event, so it names no interface to call.
Capability input(const char* id, const char* title, const char* description) {
  return Capability{id, title, description, std::nullopt};
}

// `interface` is the name of an InterfaceDef in the same set; nothing checks the match, so change
// both together.
Capability output(const char* id, const char* title, const char* description, const char* interface) {
  return Capability{id, title, description, std::string(interface)};
}

ChannelCapabilities bridge_entry_set() {
  ChannelCapabilities c;
  c.inputs = {input("webhook.received", "Webhook received", "An HTTPS POST arrived on the bridge entry point.")};
  c.interfaces = {InterfaceDef{"send_webhook", "Send webhook",
                               "POST a JSON payload back through the bridge entry to the upstream caller.",
                               {arg("payload", "Payload", "object", "JSON body to deliver.")}}};
  c.outputs = {output("webhook.send", "Send webhook", "Deliver a response through the bridge entry.", "send_webhook")};
  return c;
}

ChannelCapabilities local_webhook_set() {
  ChannelCapabilities c;
  c.inputs = {input("webhook.received", "Webhook received", "An HTTP POST arrived on the local webhook endpoint.")};
  c.interfaces = {InterfaceDef{"reply", "Reply", "Send an HTTP response back to the webhook caller.",
                               {arg("payload", "Payload", "object", "JSON response body.")}}};
  c.outputs = {output("webhook.send", "Send webhook", "Deliver an HTTP response through this channel.", "reply")};
  return c;
}

// Has the same ids and argument names as default_text_set. Only the wording differs, telling the
// model to give a contact name rather than a peer id.
ChannelCapabilities webapp_messenger_set() {
  ChannelCapabilities c;
  c.inputs = {input("message.received", "Message received", "A client message arrived on this messenger.")};
  c.interfaces = {InterfaceDef{
      "send_message", "Send message",
      "Send a text message to a contact. Recipient is looked up BY NAME in the app's chat list (a phone number also "
      "works). When several contacts match the name, the most recent chat wins.",
      {arg("to", "Recipient name", "string",
           "Contact name as it appears in the app (e.g. \"Mr Y\")\u2014 or a phone number. NOT an internal peer id."),
       arg("text", "Text", "string", "The message body.")}}};
  c.outputs = {output("message.send", "Send message", "Deliver a message through this messenger.", "send_message")};
  return c;
}

// The fallback for a connector that has neither a fixed set nor one declared by a plugin.
ChannelCapabilities default_text_set() {
  ChannelCapabilities c;
  c.inputs = {input("message.received", "Message received", "A text message arrived on this channel.")};
  c.interfaces = {InterfaceDef{"send_message", "Send message", "Send a text message out through this channel.",
                               {arg("to", "Recipient", "string", "Peer id / address on the channel."),
                                arg("text", "Text", "string", "The message body.")}}};
  c.outputs = {output("message.send", "Send message", "Deliver a message through this channel.", "send_message")};
  return c;
}

}  // namespace

std::optional<ConnectorConfig> load_connector_config(const fs::path& file) {
  auto text = read_whole(file);
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  toml::table doc;
  try {
    // toml::parse reports bad syntax by throwing; the catch turns that into the same empty answer
    // as an unreadable file.
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  ConnectorConfig c;
  const toml::node* name = doc.get("name");
  // text_key accepts a missing key, so the required name needs this check of its own.
  if (!name || !name->is_string()) return std::nullopt;
  // One key of the wrong type, such as `version = 1`, rejects the whole file; keys not asked for
  // here are ignored.
  if (!text_key(doc, "name", c.name) || !text_key(doc, "version", c.version) || !text_key(doc, "kind", c.kind) ||
      !text_key(doc, "runtime", c.runtime) || !text_key(doc, "description", c.description))
    return std::nullopt;
  c.dir = file.parent_path();
  return c;
}

// Runs through the whole table on every call, so a built-in file that was deleted comes back at
// the next start of a manager.
void seed_connector_folders(const fs::path& root) {
  const fs::path folder = root / "config" / "ai" / "connectors";
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& s : kSeeded) {
    const fs::path file = folder / s.name / "connector.toml";
    ec.clear();
    (void)fs::symlink_status(file, ec);
    // A missing path leaves an error in ec, and that is the signal to write the file.
    // symlink_status does not follow links, so a dangling link also counts as present.
    if (!ec) continue;  // anything at that path, a folder included, is left alone
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // If the folder could not be made, the stream never opened and this writes nothing.
    out << seeded_text(s);
  }
}

ChannelCapabilities discover_capabilities(const Channel& channel) {
  return discover_capabilities(channel, [](std::string_view name) { return plugins::plugin_for_connector(name); });
}

// The fixed names are tested first, so a plugin that declares one of them does not change its set.
// An empty lookup function is allowed and skips the plugin step. A plugin that lists the connector
// without a capability set ends at the default set.
ChannelCapabilities discover_capabilities(const Channel& channel, const PluginLookup& plugin_for_connector) {
  const std::string& c = channel.connector;
  if (c == "zelm-bridge-entry") return bridge_entry_set();
  if (c == "secretary-webapp") return webapp_messenger_set();
  if (c == "generic-webhook") return local_webhook_set();
  if (plugin_for_connector)
    if (auto plugin = plugin_for_connector(c))
      for (const auto& def : plugin->connectors)
        if (def.name == c)
          if (auto set = plugins::connector_capabilities(def)) return std::move(*set);
  return default_text_set();
}

namespace types {

// The capabilities are fixed at this moment from the connector name, so `connector` must be set
// before the call to discover_capabilities.
Channel Channel::discovered(std::string id, std::string connector, std::string title, Json config) {
  Channel ch;
  ch.id = std::move(id);
  ch.connector = std::move(connector);
  ch.title = std::move(title);
  ch.config = std::move(config);
  ch.capabilities = discover_capabilities(ch);
  return ch;
}

}  // namespace types

// Each enabled channel gives a head line such as `- shop (connector: generic-webhook, title:
// "Shop")`, followed by indented lines for its interfaces, allowed recipients and routing. When
// channels exist but all are disabled, the result is an empty text, not the sentence for an empty
// store.
std::string channel_catalog_text(const store::ChannelStore& store) {
  auto channels = store.list();
  if (channels.empty()) return "No channels are connected right now.";
  std::string out;
  for (const auto& ch : channels) {
    if (!ch.enabled) continue;
    out += "- " + ch.id + " (connector: " + ch.connector + ", title: \"" + ch.title + "\")\n";
    for (const auto& i : ch.capabilities.interfaces) {
      std::string args;
      for (const auto& a : i.args) {
        if (!args.empty()) args += ", ";
        args += a.name + ": " + a.type + (a.required ? " (required)" : "");
      }
      out += "    interface " + i.name + "(" + args + ") \u2014 " + i.description + "\n";
    }
    if (!ch.allow_from.empty()) {
      out += "    trusted recipients (allow_from): ";
      for (size_t k = 0; k < ch.allow_from.size(); ++k) out += (k ? ", " : "") + ch.allow_from[k];
      out += "\n";
    }
    const auto& r = ch.routing;
    // Only these three modes print a routing line; any other mode is left out of the text.
    if (r.mode == "staff") out += "    inbound routing: staff " + (r.default_staff.empty() ? "(none)" : r.default_staff) + "\n";
    else if (r.mode == "group") out += "    inbound routing: group " + r.group + "\n";
    else if (r.mode == "workflow") out += "    inbound routing: workflow " + r.workflow + "\n";
  }
  return std::string(core::text::trim_end(out));
}

// Disabled channels are listed too, unlike in the catalogue.
std::string available_channel_ids(const store::ChannelStore& store) {
  auto channels = store.list();
  if (channels.empty()) return "no channels are connected";
  std::string out;
  for (const auto& ch : channels) out += (out.empty() ? "" : ", ") + ch.id;
  return out;
}

// Starts at 5381 and for each UTF-16 unit computes h * 33 + unit, wrapping at 32 bits. For "A"
// that is 5381 * 33 + 65 = 177638, which is 3t2e in base 36, so the uid is "c3t2e". Case counts:
// the name is trimmed but not lower-cased.
std::string name_hash_uid(std::string_view name) {
  std::string_view t = core::text::trim(name);
  if (t.empty()) return "";
  uint32_t h = 5381;
  for (size_t i = 0; i < t.size();) {
    char32_t cp = core::text::next_code_point(t, i);
    // A code point above the 16-bit range is hashed as its two surrogates. U+1F600 gives v =
    // 0xF600, so the units are 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      h = h * 33 + static_cast<uint32_t>(0xD800 + (v >> 10));
      h = h * 33 + static_cast<uint32_t>(0xDC00 + (v & 0x3FF));
    } else {
      h = h * 33 + static_cast<uint32_t>(cp);
    }
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string digits;
  // Remainders come lowest digit first, so each goes to the front. The do-while makes a hash of 0
  // yield "0" rather than no digit.
  do {
    digits.insert(digits.begin(), kDigits[h % 36]);
    h /= 36;
  } while (h != 0);
  return "c" + digits;
}

// Takes disabled channels as well and reports their state in `enabled`. Aliases of ignored peers
// and the channel's config are not included, so a caller sees only the main identity of each muted
// person.
Json channel_summary(const Channel& ch) {
  Json ignored = Json::array();
  for (const auto& p : ch.ignore) {
    Json e = Json::object();
    e["peer"] = p.peer;
    e["title"] = p.title;
    ignored.push_back(std::move(e));
  }
  Json routing = Json::object();
  routing["mode"] = ch.routing.mode;
  routing["default_staff"] = ch.routing.default_staff;
  routing["group"] = ch.routing.group;
  routing["workflow"] = ch.routing.workflow;
  Json interfaces = Json::array();
  for (const auto& i : ch.capabilities.interfaces) {
    Json args = Json::array();
    for (const auto& a : i.args) {
      // The argument's title is not passed on, though the interface's own title is.
      Json e = Json::object();
      e["name"] = a.name;
      e["type"] = a.type;
      e["required"] = a.required;
      e["description"] = a.description;
      args.push_back(std::move(e));
    }
    Json d = Json::object();
    d["name"] = i.name;
    d["title"] = i.title;
    d["description"] = i.description;
    d["args"] = std::move(args);
    interfaces.push_back(std::move(d));
  }
  Json s = Json::object();
  s["id"] = ch.id;
  s["connector"] = ch.connector;
  s["title"] = ch.title;
  s["enabled"] = ch.enabled;
  s["allow_from"] = ch.allow_from;
  s["ignored"] = std::move(ignored);
  s["routing"] = std::move(routing);
  s["interfaces"] = std::move(interfaces);
  return s;
}

}  // namespace connectors
