/*
 * Maps the wisdom records to and from JSON and keeps the whole store in one file. One constant
 * table per record names its JSON keys and serves both directions, so each from_json and to_json
 * only hands over to its table. Loading turns a missing or unreadable file into an empty store;
 * saving renders the full text in memory first and touches the file only once that has worked.
 */
#include "wisdom/records.hpp"

#include "core/record.hpp"
#include "stores/json_files.hpp"

namespace wisdom {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// Required marks keys a record cannot be read without; the others keep the struct's default when
// the key is absent. A new field added as Required would make stores saved before it unreadable.
constexpr auto kEvidence = core::record::table<EvidenceRef>(
    "EvidenceRef", field<&EvidenceRef::session_id>("session_id", Required),
    field<&EvidenceRef::message_id>("message_id", Required), field<&EvidenceRef::excerpt>("excerpt", Required),
    field<&EvidenceRef::at>("at", Required));

constexpr auto kCorrection = core::record::table<Correction>(
    "Correction", field<&Correction::id>("id", Required), field<&Correction::intent>("intent", Required),
    field<&Correction::category>("category", Required), field<&Correction::trigger>("trigger"),
    field<&Correction::staff>("staff"), field<&Correction::source>("source"),
    field<&Correction::confidence>("confidence", Required), field<&Correction::created_at>("created_at", Required),
    field<&Correction::evidence>("evidence", Required), field<&Correction::occurrences>("occurrences", Required),
    field<&Correction::resolved>("resolved", Required));

// Proposals without source or action read as "scribe" and "create", the struct's initial values.
constexpr auto kProposal = core::record::table<Proposal>(
    "Proposal", field<&Proposal::id>("id", Required), field<&Proposal::kind>("kind", Required),
    field<&Proposal::title>("title", Required), field<&Proposal::summary>("summary", Required),
    field<&Proposal::artifact>("artifact", Required), field<&Proposal::setup_md>("setup_md"),
    field<&Proposal::evidence>("evidence", Required), field<&Proposal::occurrences>("occurrences", Required),
    field<&Proposal::status>("status", Required), field<&Proposal::created_at>("created_at", Required),
    field<&Proposal::updated_at>("updated_at", Required), field<&Proposal::staff>("staff"),
    field<&Proposal::source>("source"), field<&Proposal::action>("action"), field<&Proposal::target>("target"));

constexpr auto kRevision = core::record::table<Revision>(
    "Revision", field<&Revision::id>("id", Required), field<&Revision::proposal_id>("proposal_id", Required),
    field<&Revision::kind>("kind", Required), field<&Revision::action>("action", Required),
    field<&Revision::target_path>("target_path"), field<&Revision::before>("before"),
    field<&Revision::after>("after"), field<&Revision::summary>("summary", Required),
    field<&Revision::at>("at", Required), field<&Revision::reverted>("reverted"));

// A document without "revisions" still reads, with an empty list, while one without "corrections"
// or "proposals" counts as damaged in load.
constexpr auto kStore = core::record::table<WisdomStore>(
    "WisdomStore", field<&WisdomStore::corrections>("corrections", Required),
    field<&WisdomStore::proposals>("proposals", Required), field<&WisdomStore::revisions>("revisions"));

}  // namespace

core::Result<EvidenceRef> EvidenceRef::from_json(const Json& v) { return kEvidence.read(v); }
Json EvidenceRef::to_json() const { return kEvidence.write(*this); }
core::Result<Correction> Correction::from_json(const Json& v) { return kCorrection.read(v); }
Json Correction::to_json() const { return kCorrection.write(*this); }
core::Result<Proposal> Proposal::from_json(const Json& v) { return kProposal.read(v); }
Json Proposal::to_json() const { return kProposal.write(*this); }
core::Result<Revision> Revision::from_json(const Json& v) { return kRevision.read(v); }
Json Revision::to_json() const { return kRevision.write(*this); }
core::Result<WisdomStore> WisdomStore::from_json(const Json& v) { return kStore.read(v); }
Json WisdomStore::to_json() const { return kStore.write(*this); }

std::string default_action() { return "create"; }
std::string default_source() { return "scribe"; }

// Answers copies in store order, so changing one leaves the store as it was.
std::vector<Proposal> WisdomStore::pending_proposals() const {
  std::vector<Proposal> out;
  for (const auto& p : proposals)
    if (p.status == "pending") out.push_back(p);
  return out;
}

// Answers the first match or null. The pointer goes into the proposals vector, so appending or
// removing a proposal can leave it dangling; use it within the same hold of the store.
Proposal* WisdomStore::find_proposal(const std::string& id) {
  for (auto& p : proposals)
    if (p.id == id) return &p;
  return nullptr;
}

fs::path WisdomStore::path_in(const fs::path& data_dir) { return data_dir / "config" / "wisdom.json"; }

WisdomStore WisdomStore::load(const fs::path& data_dir) {
  const fs::path path = path_in(data_dir);
  auto value = stores::read_store_json(path);  // text that is not JSON is noted as damaged
  if (!value) return {};
  auto read = from_json(*value);
  if (!read.ok()) {
    // This is JSON that parses but does not fit the record tables; read_store_json notes only text
    // that is not JSON, so this case is noted here.
    stores::note_damaged(path);
    return {};
  }
  return std::move(read).value();
}

std::string WisdomStore::to_text() const { return core::json::dump_pretty(to_json()); }

void WisdomStore::save(const WisdomStore& store, const fs::path& data_dir) {
  std::string text;
  // Serialising happens before the file is touched, so an exception here costs this save but not
  // the earlier content.
  try {
    text = store.to_text();
  } catch (...) {
    return;  // nothing written when the store cannot be serialised
  }
  stores::atomic_write_text(path_in(data_dir), text);
}

}  // namespace wisdom
