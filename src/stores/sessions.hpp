// Every chat session of the process: session records, each session's message history and
// to-do list, the in-memory send queues of messages that wait behind a running turn, and
// the bindings from external keys (a staff desk, a channel peer, a group) to session ids.
// Everything lives in memory; each change rewrites the whole file of its session
// ("<id>.json" in the folder), the bindings live in "session_keys.json" beside them.
//
// The store has no lock of its own: its owner keeps it behind one mutex held for the whole
// of each operation (file writes included). No operation reports a failure: unknown ids and
// unaccepted change values are silent no-ops, failed writes are dropped while memory keeps
// the change.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/session.hpp"

namespace stores::sessions {

using core::json::Json;

// Prices of a model in currency units per million tokens.
struct ModelPrices {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// Answers the prices of a model id; it never fails (unknown ids get default prices).
// The application passes the model information service's lookup.
using PriceLookup = std::function<ModelPrices(std::string_view model_id)>;

// Field changes applied in order: (field name, JSON value). Unknown names are ignored, a
// value of the wrong JSON type leaves the field as it was.
using Changes = std::vector<std::pair<std::string, Json>>;

// The canonical form of a mobile number, used to match channel peers written differently:
// digits only (Arabic-Indic and Persian digits mapped to ASCII); 10 digits starting with 9
// or 11 starting with 0 become "+98..." without the 0; other digit strings get a "+".
std::string normalize_mobile(std::string_view text);

// The cost of a message's token counts at the given prices; cache reads and writes never
// make the uncached input negative.
double message_cost(const models::MessageTokens& t, const ModelPrices& p);

// Why a reply left unfinished by an earlier process was completed at load.
inline constexpr const char* kCutShortMessage = "the manager stopped before this turn finished";

// A reply message completed at load as a turn cut short.
struct CutShort {
  std::string session_id;
  std::string message_id;
};

class SessionStore {
 public:
  // Loads every session file of `dir` (without one: ~/.tolvane/sessions, or ./.tolvane/
  // sessions without a home folder) and the key bindings; resets sessions left "working"
  // and completes the reply their killed turn left unfinished (the last assistant message,
  // when it has no "completed_at") as an error turn that says so; clears stale queue marks
  // and recomputes message costs with `prices`, rewriting the files only when something
  // changed.
  // With repair_files false (a process that is a guest beside the manager, which owns the
  // files) the repairs happen in memory only and no file is rewritten at load.
  SessionStore(std::optional<std::filesystem::path> dir, PriceLookup prices, bool repair_files = true);

  const std::filesystem::path& dir() const { return dir_; }
  // The replies the load completed as turns cut short, in no particular order.
  const std::vector<CutShort>& cut_short_at_load() const { return cut_short_; }

  // Empties memory (sessions, messages, to-dos, queues, bindings); touches no file.
  void clear_all();

  // Reading: copies, never references into the store.
  std::optional<models::Session> get_session(const std::string& session_id) const;
  // Without subagent sessions, most recently updated first; "" means every workspace.
  std::vector<models::Session> list_sessions(std::string_view workspace_id) const;
  std::vector<models::Message> get_messages(const std::string& session_id) const;
  std::optional<models::Message> get_message(const std::string& session_id,
                                             std::string_view message_id) const;
  // Narrow reads for callers that need no copy of the history.
  size_t message_count(const std::string& session_id) const;
  // The last message with this role other than `except_id`.
  std::optional<models::Message> last_with_role(const std::string& session_id, std::string_view role,
                                                std::string_view except_id) const;
  // The id of the last message with this role that is not waiting in the send queue.
  std::optional<std::string> last_unqueued_id(const std::string& session_id, std::string_view role) const;
  // The "messages" array of the session as one line of JSON (what serialising the list of
  // get_messages() compactly gives), from the cached file texts; "[]" for an unknown id.
  void append_messages_compact(const std::string& session_id, std::string& out);
  // The sum of the `cost` of the session's messages, in list order.
  double messages_cost(const std::string& session_id) const;
  std::vector<models::Todo> get_todos(const std::string& session_id) const;

  // Sessions.
  models::Session create_session(const std::string& title, const std::string& workspace_id,
                                 const std::string& directory);
  // A session whose id is `id` itself (titled with it), or the one already stored under it.
  models::Session create_session_with_id(const std::string& id, const std::string& workspace_id,
                                         const std::string& directory);
  void update_session(const std::string& session_id, const Changes& changes);
  // Forgets the session and deletes its file; bindings naming it stay.
  void delete_session(const std::string& session_id);

  // Messages.
  models::Message add_message(const std::string& session_id, const std::string& role,
                              const std::string& content, std::vector<Json> parts);
  void update_message(const std::string& session_id, std::string_view message_id,
                      const Changes& changes);
  // update_message, then the session's "cost" set to messages_cost(): one write for both.
  void update_message_and_cost(const std::string& session_id, std::string_view message_id,
                               const Changes& changes);
  // Applies `edit` to the message in place (no copy of it in or out), then writes once.
  // `edit` lists in `changed_parts` the index of every part it replaced or added; every
  // other part must stay where it was, unchanged. The step writer merges a step's parts
  // into a long reply this way. With `and_cost`, the session's "cost" is then set as
  // update_message_and_cost sets it, in the same write.
  void edit_message(const std::string& session_id, std::string_view message_id,
                    const std::function<void(models::Message&, std::vector<size_t>& changed_parts)>& edit,
                    bool and_cost = false);
  // Cuts the history from the first message with that id on; returns what was cut.
  std::vector<models::Message> truncate_messages(const std::string& session_id,
                                                 std::string_view message_id);
  std::vector<models::Todo> update_todos(const std::string& session_id,
                                         std::vector<models::Todo> todos);

  // Sessions by key and by channel.
  std::pair<models::Session, bool> get_or_create_session(const std::optional<std::string>& key,
                                                         const std::string& workspace_id,
                                                         const std::string& directory);
  std::vector<std::string> delete_by_channel(std::string_view channel_id);
  std::optional<std::string> find_desk_by_identity(std::string_view channel_id,
                                                   std::string_view peer,
                                                   std::string_view peer_title) const;

  // Send queue (memory only).
  void queue_message(const std::string& session_id, models::QueuedSend send);
  std::optional<models::QueuedSend> pop_queued(const std::string& session_id);
  // True when the session's send queue holds at least one queued send.
  bool has_queued(const std::string& session_id) const;
  bool promote_queued(const std::string& session_id, std::string_view message_id);
  std::vector<std::string> force_push_queued(const std::string& session_id,
                                             std::string_view message_id);
  bool cancel_queued_message(const std::string& session_id, std::string_view message_id);

  // The session a key leads to without making one: the session whose id is the key, else
  // the session bound to it.
  std::optional<std::string> session_for_key(const std::string& key) const;
  // Key bindings: adds a binding only for a key not bound yet.
  void bind_key(const std::string& key, const std::string& session_id);
  // A key bound to the session (the first in key order when several are), if any.
  std::optional<std::string> key_of_session(const std::string& session_id) const;

  // Files.
  void save_session(const std::string& session_id);
  void save_keys();

 private:
  void load();
  // Makes a new session in memory only; the caller saves it.
  models::Session add_session(const std::string& title, const std::string& workspace_id,
                              const std::string& directory);
  void recompute_costs();
  // Completes the unfinished last reply of each of these sessions (left "working").
  void complete_cut_short(const std::vector<std::string>& session_ids);
  // The session file of an id, or nullopt for an id that is not a plain file name (such
  // an id stays in memory but never reaches the disk).
  std::optional<std::filesystem::path> file_of(const std::string& session_id) const;
  // The whole text of a session file as pieces (into `head`, `tail` and the cached message
  // texts) that follow each other.
  void session_file_pieces(const std::string& session_id, std::vector<std::string_view>& pieces);
  // Applies field changes to a message (no write); false for an unknown session or message.
  bool apply_message_changes(const std::string& session_id, std::string_view message_id, const Changes& changes);

  // A message with the pretty JSON text it has in its session file (indented for its place
  // in the "messages" array), and the text of each of its parts. Saves only write these
  // texts one after the other, so a change to one message of a long chat serialises that
  // message alone, and a new part of a long reply serialises that part and the message's
  // other members. Every change to `msg` must go through invalidate() (or, when its parts
  // kept their places and values, invalidate_members()); empty texts are rebuilt on the
  // next save. `part_texts` counts only while it has one entry per part.
  struct StoredMessage {
    models::Message msg;
    std::string text;
    std::vector<std::string> part_texts;
    void invalidate() {
      text.clear();
      part_texts.clear();
    }
    void invalidate_members() { text.clear(); }
    // Fills `text` (and the part texts it needs) when it is empty.
    void build_text();
  };
  using MessageList = std::vector<StoredMessage>;
  StoredMessage* find_stored(const std::string& session_id, std::string_view message_id);
  // Sets the session's cost to the sum of its messages' and its "updated_at" to now, then
  // saves it.
  void save_with_cost(const std::string& session_id);
  static MessageList wrap(std::vector<models::Message> list);
  static std::vector<models::Message> unwrap(const MessageList& list);

  std::filesystem::path dir_;
  PriceLookup prices_;
  bool repair_files_ = true;
  std::unordered_map<std::string, models::Session> sessions_;
  std::unordered_map<std::string, MessageList> messages_;
  std::unordered_map<std::string, std::vector<models::Todo>> todos_;
  std::unordered_map<std::string, std::deque<models::QueuedSend>> queues_;
  std::unordered_map<std::string, std::string> keys_;
  std::vector<CutShort> cut_short_;
  // The parts of the last save's text that are not message texts, and its piece list.
  std::string head_, tail_;
  std::vector<std::string_view> pieces_;
};

}  // namespace stores::sessions
