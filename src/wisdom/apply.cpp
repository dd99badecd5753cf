/*
 * Carries out wisdom proposals on rules, skills and memory entries, and undoes them. apply checks
 * the proposal and passes it to the function for its kind, which makes the change and returns a
 * Revision holding the earlier text in before and the new text in after. revert reads that record:
 * an unset before means the change created something, so it is deleted; otherwise the old text is
 * put back. Skills and memory belong to a company, found through the first evidence's session, and
 * both directions must find the same one. apply and revert do not store the Revision;
 * try_auto_apply does so for its own.
 */
#include "wisdom/apply.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "memory/scopes.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"
#include "wisdom/rules.hpp"
#include "wisdom/service.hpp"

namespace wisdom::apply {

namespace fs = std::filesystem;

namespace {

// An empty file reads as success with empty text. That matters to callers: a set but empty before
// is restored on revert, while an unset one leads to deletion.
core::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::fail("cannot read " + path.string());
  return buf.str();
}

core::Status write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return core::fail(std::error_code(errno, std::generic_category()).message());
  out << text;
  // The flush brings write errors out while they can still be reported; the stream's destructor
  // would drop them.
  out.flush();
  if (!out) return core::fail(std::error_code(errno, std::generic_category()).message());
  return {};
}

core::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  return {};
}

// The text a rule proposal writes: a staff member's rule gets an applies_to header.
std::string rule_text(const Proposal& p) {
  // The header is left out when "applies_to:" already occurs anywhere in the artifact, so it is
  // not doubled. Staff "sales" with " Be brief. " gives the header lines, a blank line and "Be
  // brief."; without staff the text is passed on untrimmed.
  if (p.staff && !p.staff->empty() && p.artifact.find("applies_to:") == std::string::npos)
    return "---\napplies_to: " + *p.staff + "\n---\n\n" + std::string(core::text::trim(p.artifact));
  return p.artifact;
}

// Without evidence the session id is empty. revert and memory_svc_for_revision choose the session
// by the same rule; if they differed, a revert would look in another company's store.
std::string company_of(app_state::AppState& app, const std::vector<EvidenceRef>& evidence) {
  return memory::company_for_session(app, evidence.empty() ? std::string() : evidence.front().session_id);
}

// before, after, target_path and summary are left to the caller. before in particular must stay
// unset unless something existed earlier, because revert decides by it.
Revision new_revision(const Proposal& p, const std::string& action) {
  Revision r;
  r.id = stores::new_id();
  r.proposal_id = p.id;
  r.kind = p.kind;
  r.action = action;
  r.at = stores::now_iso();
  r.reverted = false;
  return r;
}

core::Result<Revision> apply_rule(app_state::AppState& app, const Proposal& p, const std::string& action) {
  const fs::path dir = rules_dir(app.data_dir());
  Revision r = new_revision(p, action);
  if (action == "create") {
    const fs::path path = dir / (slugify(p.title) + ".md");
    // Two titles with the same slug share one file, so a create can overwrite a rule. Its old text
    // is read before the write, and a revert then restores that rule instead of deleting the file.
    if (auto old = read_file(path); old.ok()) r.before = old.value();
    const std::string text = rule_text(p);
    TV_CHECK(make_dirs(dir));
    TV_CHECK(write_file(path, text));
    r.target_path = path.string();
    r.after = text;
    r.summary = "Rule written to " + path.string();
    return r;
  }
  // apply has already rejected an update or delete without a target, so the dereference holds. The
  // functions for memory and skills rely on the same check.
  const std::string& target = *p.target;
  const fs::path path = dir / (target + ".md");
  auto old = read_file(path);
  // An update needs an existing rule and does not create one; any failure to read it is reported
  // as not found.
  if (!old.ok()) return core::fail("Rule `" + target + "` not found");
  r.target_path = path.string();
  r.before = old.value();
  if (action == "update") {
    const std::string text = rule_text(p);
    TV_CHECK(make_dirs(dir));
    TV_CHECK(write_file(path, text));
    r.after = text;
    r.summary = "Rule `" + target + "` updated";
  } else {
    std::error_code ec;
    // A file that vanished since it was read is no error here: fs::remove then returns false and
    // leaves ec clear. after stays unset, as nothing remains.
    fs::remove(path, ec);
    if (ec) return core::fail(ec.message());
    r.summary = "Rule `" + target + "` deleted";
  }
  return r;
}

core::Result<Revision> apply_memory(app_state::AppState& app, const Proposal& p, const std::string& action) {
  auto mem = memory::MemoryService::open_for(app.data_dir(), company_of(app, p.evidence));
  Revision r = new_revision(p, action);
  const std::string body(core::text::trim(p.artifact));
  if (action == "create") {
    // A near-duplicate already stored is reinforced instead of a new entry being made.
    auto before = mem.near_duplicate(body);
    // The near-duplicate was looked up beforehand because this call may change the stored entry.
    // If it is the entry that was reinforced, its earlier body is what a revert needs.
    auto added = mem.add_ext("preference", {"wisdom"}, body, 1.0f, true);
    if (!added.ok()) return core::Error(added.error());
    const auto& [entry, reinforced] = added.value();
    // For memory, target_path holds the entry's id and not a file path; revert passes it to forget
    // and update. A newly made entry leaves before unset, so its revert forgets it.
    r.target_path = entry.id;
    // The revert of a merge restores the entry's body instead of deleting an entry that
    // existed before this proposal.
    if (reinforced) r.before = before && before->second.id == entry.id ? before->second.body : entry.body;
    r.after = body;
    r.summary = "Memory preference saved (id " + entry.id + ")";
    return r;
  }
  const std::string& target = *p.target;
  auto found = mem.find(target);
  if (!found) return core::fail("Memory preference `" + target + "` not found");
  r.target_path = target;
  // The body is copied before update or forget runs, since afterwards the old text could no longer
  // be read from the store.
  r.before = found->second.body;
  if (action == "update") {
    auto updated = mem.update(target, p.artifact, std::nullopt, std::nullopt);
    if (!updated) return core::fail("Memory preference `" + target + "` not found");
    r.after = body;
    r.summary = "Memory preference `" + target + "` updated";
  } else {
    (void)mem.forget(target);
    r.summary = "Memory preference `" + target + "` deleted";
  }
  return r;
}

// The skill manager of the company of a proposal's evidence.
core::Result<std::shared_ptr<skills::SkillManager>> skills_of(app_state::AppState& app, const std::string& company) {
  auto m = skills::skills_for_company(app, company);
  if (!m) return core::fail(kSkillsUnavailable);
  return m;
}

// A skill is a folder named by its slug with a SKILL.md inside. The revision records the text of
// SKILL.md alone; setup.md and other files in the folder are not part of it.
core::Result<Revision> apply_skill(app_state::AppState& app, const Proposal& p, const std::string& action) {
  auto mgr = skills_of(app, company_of(app, p.evidence));
  if (!mgr.ok()) return core::Error(mgr.error());
  auto& m = *mgr.value();
  Revision r = new_revision(p, action);
  if (action == "create") {
    const std::string name = slugify(p.title);
    const fs::path dir = m.dir() / name;
    TV_CHECK(make_dirs(dir));
    const fs::path path = dir / "SKILL.md";
    if (auto old = read_file(path); old.ok()) r.before = old.value();
    TV_CHECK(write_file(path, p.artifact));
    r.target_path = path.string();
    r.after = p.artifact;
    r.summary = "Skill `" + name + "` installed";
    // A missing or blank setup text writes nothing, so a setup.md already in the folder stays as
    // it is.
    if (p.setup_md && !core::text::is_blank(*p.setup_md)) TV_CHECK(write_file(dir / "setup.md", *p.setup_md));
    // The files are written before the reload, and the skill is marked after it. Update and
    // restore keep the same order.
    m.reload();
    m.mark_installed(name);
    return r;
  }
  const std::string& target = *p.target;
  const fs::path dir = m.dir() / target;
  const fs::path path = dir / "SKILL.md";
  auto old = read_file(path);
  if (!old.ok()) return core::fail("Skill `" + target + "` not found");
  r.target_path = path.string();
  r.before = old.value();
  if (action == "update") {
    TV_CHECK(write_file(path, p.artifact));
    r.after = p.artifact;
    r.summary = "Skill `" + target + "` updated";
    m.reload();
    m.mark_installed(target);
  } else {
    std::error_code ec;
    // Removes the whole folder, not just SKILL.md. This relies on apply's plain-name check: an
    // empty target would name the skills folder itself.
    fs::remove_all(dir, ec);
    if (ec) return core::fail(ec.message());
    r.summary = "Skill `" + target + "` deleted";
    m.reload();
  }
  return r;
}

}  // namespace

// Accepted names are joined to a data folder and then written or removed. "." would mean that
// folder, ".." its parent and "a/b" a deeper path, while "notes.v2" passes. A zero byte is refused
// because system calls end the path there.
bool is_plain_name(const std::string& target) {
  if (target.empty() || target == "." || target == "..") return false;
  if (target.find('/') != std::string::npos || target.find('\\') != std::string::npos) return false;
  if (target.find('\0') != std::string::npos) return false;
  return !fs::path(target).is_absolute();
}

core::Result<Revision> apply(app_state::AppState& app, const Proposal& p) {
  // Any action other than "delete" or "update" counts as "create", even an empty one. The
  // functions below therefore see three values, and their last else branch can mean delete.
  const std::string action = p.action == "delete" ? "delete" : p.action == "update" ? "update" : "create";
  if (action != "create" && !p.target)
    return core::fail(action == "update" ? "Update proposals need a target" : "Delete proposals need a target");
  if (p.kind != "rule" && p.kind != "skill" && p.kind != "memory") return core::fail("Unknown proposal kind: " + p.kind);
  // A create takes its name from the title's slug, so its target is not looked at. Memory targets
  // are ids searched for in the store, not parts of a path built here.
  if (action != "create" && p.kind != "memory" && !is_plain_name(*p.target))
    return core::fail("Target `" + *p.target + "` is not a plain name");
  if (p.kind == "rule") return apply_rule(app, p, action);
  if (p.kind == "memory") return apply_memory(app, p, action);
  return apply_skill(app, p, action);
}

// "skills/notes/SKILL.md" gives "notes". revert joins this name to the manager's present folder
// instead of using the stored path. A missing path or a name that is not UTF-8 gives an empty
// text, which is_plain_name rejects.
std::string skill_name_from_path(const Revision& r) {
  if (!r.target_path) return "";
  const fs::path parent = fs::path(*r.target_path).parent_path();
  std::string name = parent.filename().string();
  if (!core::text::is_valid_utf8(name)) return "";
  return name;
}

// If the proposal is no longer in the list, the session id stays empty, just as for a proposal
// without evidence.
memory::MemoryService memory_svc_for_revision(app_state::AppState& app, const std::vector<Proposal>& proposals,
                                              const std::string& proposal_id) {
  std::string sid;
  for (const auto& p : proposals)
    if (p.id == proposal_id) {
      if (!p.evidence.empty()) sid = p.evidence.front().session_id;
      break;
    }
  return memory::MemoryService::open_for(app.data_dir(), memory::company_for_session(app, sid));
}

// Neither marks rev as reverted nor stores the new revision; both are left to the caller, which
// must do the first for the check below to stop a second revert.
core::Result<Revision> revert(app_state::AppState& app, const Revision& rev, const std::vector<Proposal>& proposals) {
  if (rev.reverted) return core::fail("Revision already reverted");
  // The manager is fetched before anything is changed, so an unavailable one ends the revert with
  // the disk untouched.
  std::shared_ptr<skills::SkillManager> skill_mgr;
  if (rev.kind == "skill") {
    std::string sid;
    for (const auto& p : proposals)
      if (p.id == rev.proposal_id) {
        if (!p.evidence.empty()) sid = p.evidence.front().session_id;
        break;
      }
    auto m = skills_of(app, memory::company_for_session(app, sid));
    if (!m.ok()) return core::Error(m.error());
    skill_mgr = m.value();
  }
  Revision out;
  out.id = stores::new_id();
  out.proposal_id = rev.proposal_id;
  out.kind = rev.kind;
  out.target_path = rev.target_path;
  out.after = rev.before;
  out.summary = "Reverted revision " + rev.id;
  const std::string target = rev.target_path.value_or("");
  // A rule created as a new "be-brief.md" has no before and is removed; one written over an
  // existing file has its old text and goes to the restore branch.
  if (!rev.before) {
    out.action = "delete";
    if (rev.kind == "skill") {
      // An empty or odd folder name removes nothing: never the skills folder itself.
      const std::string name = skill_name_from_path(rev);
      std::error_code ec;
      if (is_plain_name(name)) fs::remove_all(skill_mgr->dir() / name, ec);
      skill_mgr->reload();
    } else if (rev.kind == "memory") {
      (void)memory_svc_for_revision(app, proposals, rev.proposal_id).forget(target);
    } else if (rev.target_path) {
      std::error_code ec;
      fs::remove(fs::path(target), ec);
    }
  } else {
    out.action = "restore";
    if (rev.kind == "skill") {
      const std::string name = skill_name_from_path(rev);
      // Unlike the delete branch, an unusable name is an error here, since there would be no place
      // to write the old text.
      if (!is_plain_name(name)) return core::fail("The revision names no skill folder to restore");
      const fs::path dir = skill_mgr->dir() / name;
      // Reverting a deletion finds the skill's folder gone, so it has to be made again before the
      // write.
      TV_CHECK(make_dirs(dir));
      TV_CHECK(write_file(dir / "SKILL.md", *rev.before));
      skill_mgr->reload();
      skill_mgr->mark_installed(name);
    } else if (rev.kind == "memory") {
      auto mem = memory_svc_for_revision(app, proposals, rev.proposal_id);
      // Undoing an update or a merge ends with this call, as the entry still exists. A failed
      // update leads on to rebuilding the entry.
      if (!mem.update(target, *rev.before, std::nullopt, std::nullopt)) {
        // A deleted preference comes back under its old id with its old body.
        if (target.empty()) return core::fail("Memory not found");
        memory::MemoryEntry e;
        e.id = target;
        e.kind = "preference";
        e.tags = {"wisdom"};
        e.body = std::string(core::text::trim(*rev.before));
        // The revision kept just the body, so links are derived from it again, and both times
        // start at the present moment.
        e.links = memory::body_links(e.body);
        const auto now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        e.created = now;
        e.updated = now;
        // The entry is saved through MemoryStore directly, so the folder's lock is taken here and
        // held until the save has returned.
        std::lock_guard g(memory::folder_lock(mem.primary()));
        if (auto saved = memory::MemoryStore::save(mem.primary(), e); !saved.ok()) return core::Error(saved.error());
      }
    } else {
      if (!rev.target_path) return core::fail("The revision names no file to restore");
      TV_CHECK(write_file(fs::path(target), *rev.before));
    }
  }
  out.at = stores::now_iso();
  out.reverted = false;
  return out;
}

std::optional<Revision> try_auto_apply(app_state::AppState& app, const std::string& proposal_id) {
  const bool on =
      app.settings.with([](const stores::settings::SettingsStore& s) { return s.settings().wisdom.auto_apply; });
  if (!on) return std::nullopt;
  auto svc = service_of(app);
  if (!svc) return std::nullopt;
  // The proposal is claimed under the store's lock, so an approval at the same moment finds
  // it claimed and cannot apply it a second time; a failed apply releases the claim.
  auto claimed = svc->with_store([&](WisdomStore& store) -> std::optional<Proposal> {
    Proposal* p = store.find_proposal(proposal_id);
    // The pending check and the claim happen in one hold of the lock; between separate holds, two
    // callers could both find the proposal free.
    if (!p || p->status != "pending" || svc->claims_locked().count(proposal_id)) return std::nullopt;
    svc->claims_locked().insert(proposal_id);
    // A copy is returned because the pointer refers into the store and must not be used once the
    // lock is released.
    return *p;
  });
  if (!claimed) return std::nullopt;
  // The change runs outside the store's lock, so disk work does not hold up other users; the claim
  // guards the proposal meanwhile.
  auto applied = apply(app, *claimed);
  if (!applied.ok()) {
    std::fprintf(stderr, "[wisdom] auto-apply failed for %s: %s\n", proposal_id.c_str(),
                 applied.error().message.c_str());
    // The status was not touched, so once the claim is gone the proposal is pending again and can
    // be approved by hand.
    svc->with_store([&](WisdomStore&) { svc->claims_locked().erase(proposal_id); });
    return std::nullopt;
  }
  Revision rev = applied.value();
  svc->with_store([&](WisdomStore& store) {
    // The proposal is searched for again, as the store may have changed during the apply. Even if
    // it is gone, the revision is recorded, so the change can still be reverted.
    if (Proposal* p = store.find_proposal(proposal_id)) {
      p->status = "approved";
      p->updated_at = stores::now_iso();
    }
    store.revisions.push_back(rev);
    // The claim ends in the same hold of the lock that sets "approved", so nobody sees the
    // proposal both pending and unclaimed after it was applied.
    svc->claims_locked().erase(proposal_id);
    svc->save_locked(store);
  });
  return rev;
}

}  // namespace wisdom::apply
