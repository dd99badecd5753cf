/*
 * Binds each chat record to its JSON keys through a constant table, and the from_json and to_json
 * pairs at the end only delegate to these tables. A member added to a record therefore also needs
 * a row in its table to be stored or sent. Row order matters as well, since it is meant to follow
 * the declaration order in which members are written.
 */
#include "models/session.hpp"

#include "core/record.hpp"

namespace models {

using namespace core::record;

// Serves as the initialiser of Session::state, so a session read without that key starts as
// "idle".
std::string default_idle() { return "idle"; }

namespace {

// The four Required keys are enough to read a session; the count and cost then stay 0 and the
// remaining strings empty. The alias lets files with the older workspace key load into the same
// member.
constexpr auto kSession = table<Session>("Session",
    field<&Session::id>("id", Required),
    field<&Session::title>("title", Required),
    field<&Session::created_at>("created_at", Required),
    field<&Session::updated_at>("updated_at", Required),
    field<&Session::message_count>("message_count"),
    field<&Session::state>("state"),
    field<&Session::workspace_id>("workspace_id").or_alias("project_id"),
    field<&Session::directory>("directory"),
    field<&Session::cost>("cost"),
    field<&Session::agent>("agent"),
    field<&Session::channel>("channel"),
    field<&Session::peer>("peer"),
    field<&Session::peer_title>("peer_title"),
    field<&Session::kind>("kind"));

// Nothing is Required, so an empty object reads as five zero counts.
constexpr auto kMessageTokens = table<MessageTokens>("MessageTokens",
    field<&MessageTokens::input>("input"),
    field<&MessageTokens::output>("output"),
    field<&MessageTokens::reasoning>("reasoning"),
    field<&MessageTokens::cache_read>("cache_read"),
    field<&MessageTokens::cache_write>("cache_write"));

// Five keys are Required. A message without `tokens` keeps the zero counts of a default
// MessageTokens, and one without `queued` is not waiting.
constexpr auto kMessage = table<Message>("Message",
    field<&Message::id>("id", Required),
    field<&Message::session_id>("session_id", Required),
    field<&Message::role>("role", Required),
    field<&Message::content>("content", Required),
    field<&Message::created_at>("created_at", Required),
    field<&Message::completed_at>("completed_at"),
    field<&Message::parts>("parts"),
    field<&Message::tokens>("tokens"),
    field<&Message::cost>("cost"),
    field<&Message::provider_id>("provider_id"),
    field<&Message::model_id>("model_id"),
    field<&Message::context_limit>("context_limit"),
    field<&Message::queued>("queued"),
    field<&Message::agent>("agent"),
    field<&Message::mode>("mode"),
    field<&Message::origin_channel>("origin_channel"),
    field<&Message::origin_peer>("origin_peer"),
    field<&Message::origin_peer_title>("origin_peer_title"));

// Absent keys keep the struct's initial values: an item with only `content` reads as "pending"
// with "medium" priority.
constexpr auto kTodo = table<Todo>("Todo",
    field<&Todo::content>("content", Required),
    field<&Todo::status>("status"),
    field<&Todo::priority>("priority"));

}  // namespace

// Readers return a Result, so callers must check it before taking the record; writers return the
// JSON directly.
core::Result<Session> Session::from_json(const Json& v) { return kSession.read(v); }
Json Session::to_json() const { return kSession.write(*this); }
core::Result<MessageTokens> MessageTokens::from_json(const Json& v) { return kMessageTokens.read(v); }
Json MessageTokens::to_json() const { return kMessageTokens.write(*this); }
core::Result<Message> Message::from_json(const Json& v) { return kMessage.read(v); }
Json Message::to_json() const { return kMessage.write(*this); }
core::Result<Todo> Todo::from_json(const Json& v) { return kTodo.read(v); }
Json Todo::to_json() const { return kTodo.write(*this); }

}  // namespace models
