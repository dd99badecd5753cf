/*
 * Ties the channel records to their JSON form and reads a connector's declared capabilities from
 * TOML. Each stored record has one constant field table; its from_json goes through read_with and
 * its to_json through the table's write, so both directions share the same keys. TOML takes the
 * same path: the value is first turned into JSON and then read by ChannelCapabilities::from_json.
 * The file also builds the default connection and lists the identities of an inbound message.
 */
#include "connectors/types.hpp"

#include <toml++/toml.h>

#include "connectors/reader.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"

namespace connectors {

using core::record::field;
using core::record::Required;
using reader::AnyValueCodec;
using reader::ListCodec;

namespace {

// The quoted texts are the keys in stored files. Changing one makes the values already saved under
// the old key unreachable to the reader.
constexpr auto kInterfaceArg = core::record::table<InterfaceArg>(
    "InterfaceArg", field<&InterfaceArg::name>("name", Required), field<&InterfaceArg::title>("title"),
    field<&InterfaceArg::type>("type"), field<&InterfaceArg::description>("description"),
    field<&InterfaceArg::required>("required"));

constexpr auto kInterfaceDef = core::record::table<InterfaceDef>(
    "InterfaceDef", field<&InterfaceDef::name>("name", Required), field<&InterfaceDef::title>("title"),
    field<&InterfaceDef::description>("description"), field<&InterfaceDef::args, ListCodec>("args"));

// One table serves inputs and outputs alike, so an input may carry an interface too.
constexpr auto kCapability = core::record::table<Capability>(
    "Capability", field<&Capability::id>("id", Required), field<&Capability::title>("title"),
    field<&Capability::description>("description"), field<&Capability::interface>("interface"));

constexpr auto kCapabilities = core::record::table<ChannelCapabilities>(
    "ChannelCapabilities", field<&ChannelCapabilities::inputs, ListCodec>("inputs"),
    field<&ChannelCapabilities::interfaces, ListCodec>("interfaces"),
    field<&ChannelCapabilities::outputs, ListCodec>("outputs"));

constexpr auto kRouting = core::record::table<ChannelRouting>(
    "ChannelRouting", field<&ChannelRouting::mode>("mode"), field<&ChannelRouting::default_staff>("default_staff"),
    field<&ChannelRouting::peers>("peers"), field<&ChannelRouting::workflow>("workflow"),
    field<&ChannelRouting::group>("group"));

// Only peer is required: {"peer": "x"} reads as an entry with empty title, time and aliases.
constexpr auto kIgnoredPeer = core::record::table<IgnoredPeer>(
    "IgnoredPeer", field<&IgnoredPeer::peer>("peer", Required), field<&IgnoredPeer::title>("title"),
    field<&IgnoredPeer::at>("at"), field<&IgnoredPeer::aliases, ListCodec>("aliases"));

// A connection object that is present but empty reads with an empty mode and transport, not as
// direct(), because reading starts from a plain ChannelConnection.
constexpr auto kConnection = core::record::table<ChannelConnection>(
    "ChannelConnection", field<&ChannelConnection::mode>("mode"),
    field<&ChannelConnection::bridge_url>("bridge_url"), field<&ChannelConnection::entry>("entry"),
    field<&ChannelConnection::transport>("transport"), field<&ChannelConnection::local_url>("local_url"),
    field<&ChannelConnection::secret_token>("secret_token"));

// config and state go through AnyValueCodec because their shape is not fixed here. Keys left out
// keep the member initialisers of Channel, so a record with only an id is enabled and has the
// direct connection.
constexpr auto kChannel = core::record::table<Channel>(
    "Channel", field<&Channel::id>("id", Required), field<&Channel::workspace>("workspace"),
    field<&Channel::connector>("connector"), field<&Channel::title>("title"), field<&Channel::enabled>("enabled"),
    field<&Channel::config, AnyValueCodec>("config"), field<&Channel::allow_from, ListCodec>("allow_from"),
    field<&Channel::state, AnyValueCodec>("state"), field<&Channel::routing>("routing"),
    field<&Channel::capabilities>("capabilities"), field<&Channel::connection>("connection"),
    field<&Channel::ignore, ListCodec>("ignore"), field<&Channel::builtin>("builtin"));

// Reading starts from a value-initialised record, which is where the defaults for absent keys come
// from. When the reader fails, its failure is returned and the partly filled record is discarded.
template <class R, size_t N>
Result<R> read_with(const core::record::Table<R, N>& t, const Json& v) {
  R out{};
  TV_CHECK(reader::read_record(t, v, out));
  return out;
}

// A TOML value as JSON, for the record readers. A date or time becomes an object, so that it
// reads as the wrong type wherever a text is expected.
Json toml_to_json(const toml::node& n) {
  // A node has exactly one kind, so at most one of these tests succeeds. Tables and arrays
  // recurse, one call deep for each level of nesting.
  if (const auto* t = n.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = toml_to_json(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    Json out = Json::array();
    for (const auto& v : *a) out.push_back(toml_to_json(v));
    return out;
  }
  if (const auto* s = n.as_string()) return Json(s->get());
  // Integers and floating-point numbers stay apart: 1 becomes a JSON integer and 1.0 a JSON float.
  if (const auto* i = n.as_integer()) return Json(i->get());
  if (const auto* f = n.as_floating_point()) return Json(f->get());
  if (const auto* b = n.as_boolean()) return Json(b->get());
  // What is left is a date, a time or a date-time. All three become the same marker object, and
  // the value itself is not kept.
  Json when = Json::object();
  when["toml-datetime"] = true;
  return when;
}

}  // namespace

Result<InterfaceArg> InterfaceArg::from_json(const Json& v) { return read_with(kInterfaceArg, v); }
Json InterfaceArg::to_json() const { return kInterfaceArg.write(*this); }
Result<InterfaceDef> InterfaceDef::from_json(const Json& v) { return read_with(kInterfaceDef, v); }
Json InterfaceDef::to_json() const { return kInterfaceDef.write(*this); }
Result<Capability> Capability::from_json(const Json& v) { return read_with(kCapability, v); }
Json Capability::to_json() const { return kCapability.write(*this); }
Result<ChannelCapabilities> ChannelCapabilities::from_json(const Json& v) { return read_with(kCapabilities, v); }
Json ChannelCapabilities::to_json() const { return kCapabilities.write(*this); }
Result<ChannelRouting> ChannelRouting::from_json(const Json& v) { return read_with(kRouting, v); }
Json ChannelRouting::to_json() const { return kRouting.write(*this); }
Result<IgnoredPeer> IgnoredPeer::from_json(const Json& v) { return read_with(kIgnoredPeer, v); }
Json IgnoredPeer::to_json() const { return kIgnoredPeer.write(*this); }

namespace types {

// The fields not set here stay empty, and is_bridge() is false for the result.
ChannelConnection ChannelConnection::direct() {
  ChannelConnection c;
  c.mode = "direct";
  c.transport = "http";
  return c;
}

Result<ChannelConnection> ChannelConnection::from_json(const Json& v) { return read_with(kConnection, v); }
Json ChannelConnection::to_json() const { return kConnection.write(*this); }
Result<Channel> Channel::from_json(const Json& v) { return read_with(kChannel, v); }
Json Channel::to_json() const { return kChannel.write(*this); }

}  // namespace types

std::optional<ChannelCapabilities> capabilities_from_toml(std::string_view toml_text) {
  if (!core::text::is_valid_utf8(toml_text)) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(toml_text);
  } catch (const toml::parse_error&) {
    // A syntax error ends here as "nothing", so callers need not catch parser exceptions, but they
    // do not learn the position of the error either.
    return std::nullopt;
  }
  // Only the top level is searched: [capabilities] or [[capabilities.inputs]] is found,
  // [plugin.capabilities] is not. The pointer leads into doc, which has to live until the
  // conversion below is done.
  const toml::node* caps = doc.get("capabilities");
  if (!caps) return std::nullopt;
  Json value = toml_to_json(*caps);
  // from_json has no parameter for the source, so this scope object has to be alive around the
  // call to mark the input as TOML.
  reader::ReadScope scope(reader::ReadSource::Toml);
  auto set = ChannelCapabilities::from_json(value);
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::vector<std::string> InboundMessage::identity_candidates() const {
  std::vector<std::string> out;
  // Duplicates are kept: an empty peer_uid, peer "42", sender_uid "42" and the alias "bob" give
  // "42", "42", "bob".
  for (const std::string* s : {&peer_uid, &peer, &sender_uid})
    if (!s->empty()) out.push_back(*s);
  out.insert(out.end(), peer_aliases.begin(), peer_aliases.end());
  return out;
}

}  // namespace connectors
