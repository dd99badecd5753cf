/*
 * Reads commits into plain records, sets and deletes references, turns text into object ids and
 * writes new commits. A commit for a branch takes its parent from the branch, gets signatures and
 * a change identity, and goes to the commit writer; the reference moves only after that write
 * succeeds, so a failure leaves the branch where it was. Conflicted commits get their root tree
 * here, and their message marks come from the conflict module. libgit2 failures are turned into
 * error results that carry its last message.
 */
#include "agent_core/commit.hpp"

#include "agent_core/conflict.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/tree_edit.hpp"

namespace agent_core::commit {

using repo::AgentRepo;

namespace {
core::Result<git::Signature> fallback_signature() {
  git_signature* s = nullptr;
  if (git_signature_now(&s, kFallbackName, kFallbackEmail) != 0)
    return core::fail(git::last_error());
  return git::Signature(s);
}

core::Result<git::Signature> copy_signature(const git_signature* from) {
  git_signature* s = nullptr;
  if (git_signature_dup(&s, from) != 0) return core::fail(git::last_error());
  return git::Signature(s);
}

// Validates a full reference name; the validation error text on failure.
std::optional<std::string> invalid_ref_reason(const std::string& name) {
  // The normalized name is thrown away; only success matters. A name too long for this buffer also
  // fails, so callers report it as invalid. One-level names such as "HEAD" are allowed.
  char buf[1024];
  if (git_reference_normalize_name(buf, sizeof buf, name.c_str(),
                                   GIT_REFERENCE_FORMAT_ALLOW_ONELEVEL) != 0)
    return git::last_error();
  return std::nullopt;
}

bool object_exists(const AgentRepo& r, const git_oid& id) {
  // The empty tree counts as present without asking the object database, which need not hold it.
  if (git_oid_equal(&id, &git::empty_tree_oid())) return true;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, r.raw()) != 0) return false;
  git::Odb o(odb);
  return git_odb_exists(odb, &id) == 1;
}
}  // namespace

core::Result<std::pair<git::Signature, git::Signature>> signatures(const AgentRepo& r) {
  git_signature* a = nullptr;
  git::Signature author;
  // This fails when no user name or email is configured, and the fallback identity is used
  // instead.
  if (git_signature_default(&a, r.raw()) == 0)
    author.reset(a);
  else
    author = TV_TRY(fallback_signature());
  // Copying the author gives both signatures the same time, and gives each owner its own object to
  // free.
  auto committer = TV_TRY(copy_signature(author.get()));
  return std::make_pair(std::move(author), std::move(committer));
}

std::optional<git_oid> direct_target(const AgentRepo& r, const std::string& name) {
  if (!git_reference_is_valid_name(name.c_str())) return std::nullopt;
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, r.raw(), name.c_str()) != 0) return std::nullopt;
  git::Reference owned(ref);
  if (git_reference_type(ref) != GIT_REFERENCE_DIRECT) return std::nullopt;
  // The id is copied out because the pointer belongs to the reference, which is freed on return.
  return *git_reference_target(ref);
}

core::Result<types::Commit> read_commit(const AgentRepo& r, const std::string& text) {
  git_oid id;
  if (!git::parse_full_hex(text, id) || !object_exists(r, id))
    return core::fail("no such commit: " + text);
  git_object* obj = nullptr;
  if (git_object_lookup(&obj, r.raw(), &id, GIT_OBJECT_ANY) != 0)
    return core::fail("failed to read object " + text + ": " + git::last_error());
  git::Object owned(obj);
  if (git_object_type(obj) != GIT_OBJECT_COMMIT)
    return core::fail("object " + git::hex(id) + " is not a commit");
  auto* c = reinterpret_cast<git_commit*>(obj);
  types::Commit out;
  out.id = git::hex(id);
  out.tree = git::hex(*git_commit_tree_id(c));
  for (unsigned i = 0, n = git_commit_parentcount(c); i < n; ++i)
    out.parents.push_back(git::hex(*git_commit_parent_id(c, i)));
  const char* raw = git_commit_message_raw(c);
  out.message = raw ? raw : "";
  const git_signature* author = git_commit_author(c);
  const git_signature* committer = git_commit_committer(c);
  if (!author || !committer) return core::fail(git::last_error());
  out.author_name = text::lossy_utf8(text::trim(author->name));
  out.author_email = text::lossy_utf8(text::trim(author->email));
  // The record's time is the committer's, while its name and email are the author's.
  out.time = committer->when.time;
  auto lines = types::message_lines(out.message);
  // Searching from the end makes the last Change-Id line win: with "Change-Id: a" above
  // "Change-Id: b" the result is "b". The line may stand anywhere in the message, not just among
  // the trailers.
  for (size_t k = lines.size(); k-- > 0;) {
    if (auto cid = change_id::ChangeId::parse_trailer(lines[k])) {
      out.change_id = std::move(cid);
      break;
    }
  }
  out.conflicted = conflict::message_is_conflicted(out.message);
  // This second, lowercase key also marks a conflict. The trailer check above doesn't match it,
  // since its key is a different word.
  for (auto line : lines)
    if (line.substr(0, 21) == "stackloom-conflicted:") out.conflicted = true;
  return out;
}

core::Status set_reference(const AgentRepo& r, const std::string& name, const git_oid& id) {
  if (auto why = invalid_ref_reason(name)) return core::fail("invalid ref name " + name + ": " + *why);
  git_reference* ref = nullptr;
  // The 1 forces the update, so an existing reference is overwritten whatever it pointed to.
  if (git_reference_create(&ref, r.raw(), name.c_str(), &id, 1, "update: update reference") != 0)
    return core::fail("failed to update reference " + name + ": " + git::last_error());
  git_reference_free(ref);
  return {};
}

core::Status delete_reference(const AgentRepo& r, const std::string& name) {
  if (auto why = invalid_ref_reason(name)) return core::fail("invalid ref name " + name + ": " + *why);
  if (git_reference_remove(r.raw(), name.c_str()) != 0)
    return core::fail("failed to delete reference " + name + ": " + git::last_error());
  return {};
}

// Tries several readings in order and takes the first that answers: the full hex id of an existing
// object, a reference found by git's short-name rules, an agent branch, then a revision expression
// such as "HEAD~1". A local branch "topic" therefore wins over an agent branch "topic".
core::Result<std::string> resolve_commit_id(const AgentRepo& r, const std::string& text) {
  git_oid id;
  if (git::parse_full_hex(text, id) && object_exists(r, id)) return git::hex(id);
  char buf[1024];
  if (git_reference_normalize_name(buf, sizeof buf, text.c_str(),
                                   GIT_REFERENCE_FORMAT_ALLOW_ONELEVEL) == 0) {
    git_reference* ref = nullptr;
    if (git_reference_dwim(&ref, r.raw(), text.c_str()) == 0) {
      git::Reference owned(ref);
      if (git_reference_type(ref) == GIT_REFERENCE_DIRECT) return git::hex(*git_reference_target(ref));
    }
  }
  // Text with a slash is not tried as an agent branch name.
  if (text.find('/') == std::string::npos)
    if (auto t = direct_target(r, "refs/agent/branches/" + text)) return git::hex(*t);
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, r.raw(), text.c_str()) == 0) {
    git::Object owned(obj);
    return git::hex(*git_object_id(obj));
  }
  return core::fail("could not resolve '" + text + "' to a commit");
}

core::Result<std::string> create_commit_on_branch(const AgentRepo& r, const std::string& branch,
                                                  const git_oid& tree, const std::string& message) {
  git_oid id = TV_TRY(write_commit_for_branch(r, branch, tree, message));
  TV_CHECK(set_reference(r, "refs/agent/branches/" + branch, id));
  return git::hex(id);
}

core::Result<git_oid> write_commit_for_branch(const AgentRepo& r, const std::string& branch, const git_oid& tree,
                                              const std::string& message) {
  // The parent is the agent branch's own tip if it exists, else the local branch of the same name,
  // else the HEAD commit. The first commit on a new agent branch thus continues from existing
  // history; with none of the three, the commit is written without parents.
  std::vector<git_oid> parents;
  if (auto t = direct_target(r, "refs/agent/branches/" + branch))
    parents.push_back(*t);
  else if (auto h = direct_target(r, "refs/heads/" + branch))
    parents.push_back(*h);
  else if (auto head = r.head_commit_id()) {
    git_oid id;
    git_oid_fromstr(&id, head->c_str());
    parents.push_back(id);
  }
  auto [author, committer] = TV_TRY(signatures(r));
  // A message that already names a change keeps it, so the commit stays part of that change. A new
  // identity is made only when no line parses as one.
  bool has_id = false;
  for (auto line : types::message_lines(message))
    if (change_id::ChangeId::parse_trailer(line)) has_id = true;
  std::string msg =
      has_id ? message : types::build_commit_message(message, change_id::ChangeId::generate().value);
  return ext::write_commit(r, tree, parents, msg, author.get(), committer.get());
}

core::Result<std::string> create_commit_with_headers(const AgentRepo& r, const git_oid& tree,
                                                     const std::vector<git_oid>& parents,
                                                     const std::string& message,
                                                     const CommitHeaders& headers) {
  auto [author, committer] = TV_TRY(signatures(r));
  std::string msg = message;
  // Old identity lines are removed before the given one is added, so that the two don't compete
  // when the commit is read back. Without a given identity the message keeps its own lines.
  if (headers.change_id) {
    std::string kept;
    for (auto line : types::message_lines(message)) {
      // A bare key with no colon is dropped in any letter case, while the check below needs the
      // exact case and the colon.
      if (line.size() == 9 && text::starts_with_nocase(line, "change-id")) continue;
      if (line.substr(0, 10) == "Change-Id:") continue;
      kept.append(line);
      kept += '\n';
    }
    msg = types::build_commit_message(kept, headers.change_id->value);
  }
  // The marks go on last, after the identity is in place, so the header is placed with regard to
  // the final trailers. A false flag doesn't remove marks the message already has.
  if (headers.conflicted && !conflict::message_is_conflicted(msg))
    msg = conflict::add_conflict_markers(msg);
  git_oid id = TV_TRY(ext::write_commit(r, tree, parents, msg, author.get(), committer.get()));
  return git::hex(id);
}

core::Result<git_oid> write_conflicted_commit(const AgentRepo& r, const git_oid& auto_resolution,
                                              const git_oid& ours, const git_oid& theirs,
                                              const git_oid& base,
                                              const std::vector<std::string>& conflicted_paths) {
  // The root starts empty, so the files of the resolution are reached only through
  // ".auto-resolution" and not at the top level.
  auto root = TV_TRY(tree_edit::TreeEditor::start(r, git::empty_tree_oid()));
  TV_CHECK(root.upsert(".auto-resolution", auto_resolution, GIT_FILEMODE_TREE));
  TV_CHECK(root.upsert(".conflict-side-0", ours, GIT_FILEMODE_TREE));
  TV_CHECK(root.upsert(".conflict-side-1", theirs, GIT_FILEMODE_TREE));
  TV_CHECK(root.upsert(".conflict-base-0", base, GIT_FILEMODE_TREE));
  auto files = TV_TRY(tree_edit::TreeEditor::start(r, git::empty_tree_oid()));
  // Each conflicted path gets an entry at that same path, with the path text as its blob:
  // "src/a.c" is stored under ".conflict-files/src/a.c".
  for (const auto& p : conflicted_paths) {
    auto blob = ext::write_blob(r, p);
    if (!blob) return core::fail(blob.error().message);
    TV_CHECK(files.upsert(p, *blob, GIT_FILEMODE_BLOB));
  }
  // The inner tree must be written first, because the root refers to it by id.
  git_oid files_tree = TV_TRY(files.write());
  TV_CHECK(root.upsert(".conflict-files", files_tree, GIT_FILEMODE_TREE));
  return root.write();
}

}  // namespace agent_core::commit
