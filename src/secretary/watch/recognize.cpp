/*
 * Turns the changes collected from a web messenger page into inbound messages.
 * fragments_from_drain reduces the raw drain answer to fragments, and recognize_pass puts them
 * through the pairing and classifier steps before reading the chat list. The steps share one
 * DaemonSeen record: its hashes stop a text from being published again by another step, and its
 * last texts let the classifier step drop what the chat list has already shown. The classifier
 * step also sets the recognised flag that decides whether the chat list is read. The drive half
 * builds the model's prompt and settles the sender of the message it reports.
 */
#include "secretary/watch/recognize.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "connectors/mod.hpp"
#include "connectors/routing/guards.hpp"
#include "core/unicode.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/pairing.hpp"

namespace secretary::drive {

using core::json::Json;

// The reply format requested here names the four fields that interpret_events takes from the
// verdict, so the two have to change together. The fragments go last, after all instructions.
std::string classifier_prompt(std::string_view app_id, std::string_view fragments) {
  std::string p = "You watch the web messenger " + std::string(app_id) + " for the Zaderurud.\n\n";
  p +=
      "Below are NEW text fragments that just appeared in the page DOM (chat list or messages).\n"
      "Each fragment is a DIFF (the text that changed) plus ENRICHED context harvested from\n"
      "the changed node's parent row: SENDER PHONE, SENDER USERNAME, SENDER ID (a stable\n"
      "platform-controlled id), an OWN flag when the fragment provably sits inside the\n"
      "Zaderurud's OWN outgoing message, and PARENT ROW (the chat-row text the diff sits in).\n"
      "A diff of kind \"badge\" is only a counter (such as an unread count); its real signal is\n"
      "the parent row's identity and text.\n\n";
  p +=
      "Decide whether any fragment is a NEW INCOMING message from someone (the boss or a client).\n"
      "Ignore ads, timers, statuses and fragments that are only numbers or times. Fragments\n"
      "flagged OWN MESSAGE are the Zaderurud's own sends and never incoming, however their\n"
      "text reads.\n\n";
  p +=
      "For an incoming fragment:\n"
      "- peer: a STABLE identity taken from the enriched context only: the SENDER PHONE when\n"
      "  present (as +989XXXXXXXXX, 09XXXXXXXX or 9XXXXXXXX), otherwise the SENDER USERNAME,\n"
      "  otherwise the SENDER ID. Never the display name (names are free-text anyone can set\n"
      "  to anything), never invented; \"\" when none of the three exists.\n"
      "- text: the actual message text, from the PARENT ROW, or from the diff itself when the\n"
      "  diff is the message; never a badge counter.\n"
      "- name: the sender's display name exactly as the app shows it (the contact row title in\n"
      "  the PARENT ROW); \"\" when it cannot be seen.\n\n";
  p +=
      "Respond with JSON only:\n"
      "{\"incoming\": true, \"peer\": \"<sender phone/username/id>\", \"text\": \"<exact message text>\", "
      "\"name\": \"<display name>\"}\n"
      "or {\"incoming\": false}.\n\n";
  p += "Fragments:\n";
  p += fragments;
  return p;
}

core::Result<std::optional<InterpretedEvent>> interpret_events(const GenerateFn& generate, std::string_view app_id,
                                                                const std::vector<DiffFragment>& fragments) {
  // Returns before the model is called, so a pass without changes costs no request.
  if (fragments.empty()) return std::optional<InterpretedEvent>();
  std::string joined;
  for (const auto& f : fragments) {
    // The separator goes only between renderings: two fragments A and B are sent as A, a line
    // "---", then B.
    if (!joined.empty()) joined += "\n---\n";
    joined += f.render();
  }
  const std::vector<llm::ChatRequestMessage> messages = {
      llm::ChatRequestMessage::simple("system", std::string(kClassifierSystem)),
      llm::ChatRequestMessage::simple("user", classifier_prompt(app_id, joined))};
  auto reply = generate(messages);
  if (!reply) return std::move(reply).error();
  auto verdict = parse_event_verdict(*reply);
  if (!verdict) return std::move(verdict).error();
  // An incoming verdict without usable text counts as no message, not as an error.
  if (!verdict->incoming || core::text::is_blank(verdict->text)) return std::optional<InterpretedEvent>();
  InterpretedEvent ev;
  ev.text = verdict->text;
  ev.peer = verified_peer(fragments, core::text::trim(verdict->peer));
  // Must be set before the fallback on the next line; afterwards the peer is filled with the app
  // id and the flag could no longer tell the two cases apart.
  ev.peer_from_fragments = !ev.peer.empty();
  if (ev.peer.empty()) ev.peer = std::string(app_id);
  ev.name = std::string(core::text::trim(verdict->name));
  // Without a display name, a peer found in the fragments stands in for it, unless it looks like a
  // phone number or starts with "@". The app-id fallback is not used as a name either, so the name
  // then stays empty.
  if (ev.name.empty() && ev.peer_from_fragments && !peer_is_phoneish(ev.peer) && !ev.peer.starts_with("@"))
    ev.name = ev.peer;
  return std::optional<InterpretedEvent>(std::move(ev));
}

// The lambda borrows the state by reference, which holds because interpret_events calls it before
// returning.
core::Result<std::optional<InterpretedEvent>> llm_interpret_events(app_state::AppState& state, std::string_view app_id,
                                                                    const std::vector<DiffFragment>& fragments) {
  return interpret_events([&](const auto& messages) { return generate_selected(state, messages); }, app_id,
                          fragments);
}

}  // namespace secretary::drive

namespace secretary::daemon {

using core::json::Json;
using drive::DiffFragment;

// For "ab" the steps are 97, then 97 * 31 + 98 = 3105. The values are kept in the dedup record and
// put into message ids, so another formula would make texts already seen look new. Reading bytes
// as unsigned char keeps non-ASCII text from depending on the platform's char sign.
int64_t text_hash(std::string_view text) {
  uint64_t h = 0;  // unsigned arithmetic wraps as the signed hash is defined to
  for (unsigned char c : text) h = h * 31 + c;
  return static_cast<int64_t>(h);
}

// A failed drain or an answer that is not an array gives an empty list; a malformed batch or item
// is skipped alone, and the rest still counts.
std::vector<DiffFragment> fragments_from_drain(const core::Result<Json>& drain, std::string_view self_peer) {
  std::vector<DiffFragment> out;
  if (!drain || !drain->is_array()) return out;
  const std::string_view self = core::text::trim(self_peer);
  std::string last_render;
  for (const auto& batch : *drain) {
    if (!batch.is_object()) continue;
    auto x = batch.find("x");
    if (x == batch.end() || !x->is_array()) continue;
    for (const auto& item : *x) {
      if (!item.is_object()) continue;
      DiffFragment f = DiffFragment::from_event(item);
      if (f.own) continue;
      // The emptiness test matters: with no known own account, a fragment lacking a sender id
      // would otherwise equal the empty string and be dropped.
      if (!self.empty() && f.sender_id == self) continue;
      if (!f.is_useful()) continue;
      std::string rendered = f.render();
      // Only the last retained rendering is compared, also across batches: A, A, B, A becomes A,
      // B, A. The check on `out` keeps a first fragment with an empty rendering from passing for a
      // repeat.
      if (!out.empty() && rendered == last_render) continue;
      last_render = std::move(rendered);
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> sender_identities(std::string_view uid, std::string_view peer,
                                                                   std::string_view name) {
  const std::string a(core::text::trim(uid)), b(core::text::trim(peer));
  const std::string n = connectors::name_hash_uid(name);
  // The uid wins over the peer, and the peer over the name's hash. With uid "42", peer "@x" and a
  // name, "42" is primary and "@x" and the hash are aliases; if the peer is "42" too, only the
  // hash remains as an alias.
  const std::string primary = !a.empty() ? a : !b.empty() ? b : n;
  std::vector<std::string> aliases;
  for (const auto* v : {&a, &b, &n})
    if (!v->empty() && *v != primary) aliases.push_back(*v);
  return {primary, aliases};
}

bool matches_known_last(std::string_view text, const LastTexts& last) {
  const std::string n = connectors::routing::normalize_echo_text(text);
  if (n.size() < 3 || last.empty()) return false;
  for (const auto& [_, entry] : last) {
    const std::string m = connectors::routing::normalize_echo_text(entry.first);
    if (m.empty()) continue;
    const std::string& s = n.size() <= m.size() ? n : m;
    const std::string& l = n.size() <= m.size() ? m : n;
    // The ratio keeps a short text from matching a long one that merely contains it: 6 bytes
    // within 10 give 0.6 and match, 5 within 10 do not. Texts of equal length match only when
    // identical.
    if (l.find(s) != std::string::npos && static_cast<double>(s.size()) / static_cast<double>(l.size()) >= 0.6)
      return true;
  }
  return false;
}

std::optional<std::string> live_pairing_code(const std::optional<webapp::WebApp>& record, int64_t now_secs) {
  if (!record || record->pairing_code.empty()) return std::nullopt;
  const uint64_t now = now_secs < 0 ? 0 : static_cast<uint64_t>(now_secs);
  // The expiry second itself is already too late: a code expiring at 1000 is live at 999 and gone
  // at 1000. This is the same boundary app_status_json uses.
  if (now >= record->pairing_expires) return std::nullopt;
  return record->pairing_code;
}

void keep_newest(std::vector<int64_t>& seen, size_t kept) {
  // New hashes are appended, so the oldest are at the front: five hashes with `kept` 3 lose the
  // first two. Without the size test the end iterator would be moved back past the beginning.
  if (seen.size() > kept) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kept));
}

namespace {

bool seen_has(const manager::DaemonSeen& seen, int64_t h) {
  return std::find(seen.seen.begin(), seen.seen.end(), h) != seen.seen.end();
}

// `uid`, `id_peer` and `name` serve only to work out the identities: the primary one becomes
// peer_uid and the rest aliases. `peer` and `title` are carried over as given.
connectors::InboundMessage message(const PassContext& ctx, std::string message_id, std::string peer, std::string text,
                                   std::string title, std::string_view uid, std::string_view id_peer,
                                   std::string_view name) {
  connectors::InboundMessage m;
  m.channel_id = ctx.channel_id;
  m.workspace = ctx.workspace;
  m.peer = std::move(peer);
  m.text = std::move(text);
  m.message_id = std::move(message_id);
  m.peer_title = std::move(title);
  auto [primary, aliases] = sender_identities(uid, id_peer, name);
  m.peer_uid = std::move(primary);
  m.peer_aliases = std::move(aliases);
  return m;
}

void publish(const PassIo& io, connectors::InboundMessage m) {
  if (io.publish) io.publish(std::move(m));
}

void recognize_pairing(const std::vector<DiffFragment>& fragments, const PassContext& ctx, const PassIo& io,
                       manager::DaemonSeen& seen, PassFlags& flags) {
  if (!ctx.live_code || fragments.empty()) return;
  const std::string& code = *ctx.live_code;
  const DiffFragment* carrier = nullptr;
  // The code may stand in the changed text or in the surrounding chat row. The first fragment that
  // carries it decides the sender; later ones are not consulted.
  for (const auto& f : fragments)
    if (pairing::text_carries_code(f.text, code) || pairing::text_carries_code(f.parent_row, code)) {
      carrier = &f;
      break;
    }
  if (!carrier) return;
  const auto identity = carrier->identity();
  // Leaves before the code is marked as seen, so a later pass whose fragment does name its sender
  // can still pair.
  if (!identity) return;
  // The code is hashed, not the text around it, so one code is reported once however the row's
  // wording changes.
  const int64_t h = text_hash(code);
  if (seen_has(seen, h)) return;
  seen.seen.push_back(h);
  flags.dirty = true;
  publish(io, message(ctx, "webapp:" + ctx.app_id + ":pair:" + std::to_string(h), *identity, code, "",
                      carrier->sender_id, *identity, ""));
}

void recognize_classified(const std::vector<DiffFragment>& fragments, const PassContext& ctx, const PassIo& io,
                          manager::DaemonSeen& seen, PassFlags& flags) {
  // Cleared up front, so that each early return below leaves the chat list to be read in this
  // pass.
  flags.recognised = false;
  if (fragments.empty() || !io.classify) return;
  auto verdict = io.classify(fragments);
  // The outer test covers a failed model call, the inner one a reply with no incoming message.
  if (!verdict || !*verdict) return;
  const auto& ev = **verdict;
  const int64_t h = text_hash(ev.text);
  // A text already reported still counts as recognised, which spares the chat-list read when no
  // pairing code is live.
  if (seen_has(seen, h)) {
    flags.recognised = true;
    return;
  }
  // Just after a load, the texts on the page may be old ones. Nothing is recorded here, and
  // recognised stays false, so the chat list is still consulted.
  if (ctx.fresh) return;
  if (matches_known_last(ev.text, seen.last)) return;
  seen.seen.push_back(h);
  flags.dirty = true;
  flags.recognised = true;
  std::set<std::string> ids;
  for (const auto& f : fragments) {
    const std::string id(core::text::trim(f.sender_id));
    if (!id.empty()) ids.insert(id);
  }
  // A sender id is used only when all fragments that have one agree. Ids "7" and "7" give "7"; "7"
  // and "9" give none, and the event's peer becomes the primary identity instead.
  const std::string uid = ids.size() == 1 ? *ids.begin() : std::string();
  publish(io, message(ctx, "webapp:" + ctx.app_id + ":llm:" + std::to_string(h), ev.peer, ev.text, ev.name, uid,
                      ev.peer, ev.name));
}

// A missing member and one of another type both read as empty, so a numeric id in a row counts as
// no id.
std::string text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void recognize_chat_list(const PassContext& ctx, const PassIo& io, manager::DaemonSeen& seen, PassFlags& flags) {
  // While a pairing code is live the list is read even after a classified message, because the
  // code may show up only in a chat row.
  if (flags.recognised && !ctx.live_code) return;
  if (!io.read_inbox) return;
  auto answer = io.read_inbox();
  if (!answer) return;
  if (!*answer) {
    std::fprintf(stderr, "[secretary] %s inbox adapter failed (%s)\n", ctx.app_id.c_str(),
                 answer->error().message.c_str());
    return;
  }
  const Json& a = **answer;
  if (!a.is_object()) return;
  auto rows = a.find("rows");
  if (rows == a.end() || !rows->is_array()) return;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const std::string rid(core::text::trim(text_member(row, "rid")));
    const std::string key = !rid.empty() ? rid : text_member(row, "id");
    const std::string last = text_member(row, "last");
    const std::string ts = text_member(row, "ts");
    auto own_it = row.find("own");
    const bool own = own_it != row.end() && own_it->is_boolean() && own_it->get<bool>();
    const std::string name(core::text::trim(text_member(row, "name")));
    const bool carries = ctx.live_code && pairing::text_carries_code(last, *ctx.live_code);
    // A row whose last text is the account's own is normally dropped, but passes if it carries the
    // live code, so a code sent from the account itself is still noticed.
    if (key.empty() || last.empty() || (own && !carries) || key == ctx.self_peer) continue;
    auto known = seen.last.find(key);
    if (known != seen.last.end() && known->second.first == last && known->second.second == ts) continue;
    // Updated before the hash test, so the map follows the row's newest text and time even when
    // nothing is published for it.
    seen.last[key] = {last, ts};
    const int64_t h = text_hash(last);
    if (seen_has(seen, h)) continue;
    seen.seen.push_back(h);
    flags.dirty = true;
    publish(io, message(ctx, "webapp:" + ctx.app_id + ":" + key + ":" + std::to_string(h), key, last, name, key, key,
                        name));
  }
}

}  // namespace

void recognize_pass(const std::vector<DiffFragment>& fragments, const PassContext& ctx, const PassIo& io,
                    manager::DaemonSeen& seen, PassFlags& flags) {
  // Pairing runs first and records the code's hash, so a later step that comes upon the bare code
  // as its whole text finds it already seen.
  recognize_pairing(fragments, ctx, io, seen, flags);
  recognize_classified(fragments, ctx, io, seen, flags);
  recognize_chat_list(ctx, io, seen, flags);
}

}  // namespace secretary::daemon
