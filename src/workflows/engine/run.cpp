/*
 * Converts hops, runs and transcript entries to and from JSON, and turns a session's messages into
 * transcript entries. One constant table per type ties each JSON key to a struct member, and both
 * from_json and to_json go through it, so a key changes for reading and writing together.
 */
#include "workflows/engine/run.hpp"

#include "core/record.hpp"
#include "models/session.hpp"

namespace workflows::engine {
namespace {

using core::record::field;
using core::record::Required;

constexpr auto kHop = core::record::table<Hop>("Hop", field<&Hop::node>("node", Required),
                                               field<&Hop::route>("route", Required), field<&Hop::at>("at", Required));

// The three fields without Required are the ones a stored run may lack; a further Required key
// would make run files written before it unreadable.
constexpr auto kRun = core::record::table<Run>(
    "Run", field<&Run::id>("id", Required), field<&Run::workflow_id>("workflow_id", Required),
    field<&Run::version>("version", Required), field<&Run::trigger>("trigger", Required),
    field<&Run::status>("status", Required), field<&Run::context>("context", Required),
    field<&Run::hops>("hops", Required), field<&Run::cost>("cost", Required),
    field<&Run::started_at>("started_at", Required), field<&Run::finished_at>("finished_at"),
    field<&Run::error>("error"), field<&Run::transcripts>("transcripts"));

constexpr auto kEntry = core::record::table<TranscriptEntry>(
    "TranscriptEntry", field<&TranscriptEntry::role>("role", Required),
    field<&TranscriptEntry::agent>("agent", Required), field<&TranscriptEntry::content>("content", Required),
    field<&TranscriptEntry::parts>("parts", Required), field<&TranscriptEntry::created_at>("created_at", Required));

}  // namespace

core::Result<Hop> Hop::from_json(const Json& v) { return kHop.read(v); }
Json Hop::to_json() const { return kHop.write(*this); }
core::Result<Run> Run::from_json(const Json& v) { return kRun.read(v); }
Json Run::to_json() const { return kRun.write(*this); }
core::Result<TranscriptEntry> TranscriptEntry::from_json(const Json& v) { return kEntry.read(v); }
Json TranscriptEntry::to_json() const { return kEntry.write(*this); }

std::vector<Json> transcript_entries(const std::vector<models::Message>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    // A message without parts still gets an empty array, since `parts` is a required key when the
    // entry is read.
    Json parts = Json::array();
    for (const auto& p : m.parts) parts.push_back(p);
    // The braces fill members in declaration order; role, agent and content are all strings, so a
    // swapped pair would still compile.
    out.push_back(TranscriptEntry{m.role, m.agent, m.content, std::move(parts), m.created_at}.to_json());
  }
  return out;
}

}  // namespace workflows::engine
