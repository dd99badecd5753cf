#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "agent_core/commit.hpp"
#include "agent_core/fsutil.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/text_util.hpp"
#include "agent_core/workspace.hpp"
#include "core/random.hpp"
#include "git_internal/git_internal.hpp"

namespace git_internal {

using agent_core::repo::AgentRepo;
using core::json::Json;
namespace fs = std::filesystem;

namespace {

Json failure(const std::string& text) {
  Json j = core::json::obj();
  j["ok"] = false;
  j["error"] = text;
  return j;
}

// Holds an exclusive lock on a file beside the list for the whole call, so two stash calls
// on one repository do not lose each other's entries.
class ListLock {
 public:
  explicit ListLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~ListLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  int fd_;
};

Json read_list(const fs::path& file) {
  auto text = agent_core::fsutil::read_file(file);
  if (!text) return core::json::arr();
  auto parsed = core::json::parse(*text);
  if (!parsed || !parsed->is_array()) return core::json::arr();
  return std::move(*parsed);
}

// The list is its snapshots' only record: it is written to a sibling and renamed over the
// old one, so a torn write never leaves half a list behind.
core::Status write_list(const fs::path& file, const Json& list) {
  fs::path tmp = file;
  tmp += ".tmp-" + core::random_hex(8);
  TV_CHECK(agent_core::fsutil::write_file(tmp, core::json::dump_pretty(list)));
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return core::fail("cannot write the stash list: " + ec.message());
  }
  return {};
}

std::string stash_ref(const std::string& id) { return "refs/agent/stash/" + id; }

}  // namespace

std::string chrono_timestamp() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

Json git_stash(const std::string& path, const std::string& op_text, const std::optional<std::string>& message) {
  std::string op(agent_core::text::trim(op_text));
  for (auto& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (op.empty()) op = "push";
  fs::path folder(path);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) folder = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (auto c = fs::canonical(folder, ec); !ec) folder = c;
  auto found = AgentRepo::discover(folder);
  if (!found) return failure("not a git repository — call git_init first");
  const AgentRepo& r = *found;
  fs::path dir = r.git_dir() / "agent" / "stash";
  fs::create_directories(dir, ec);
  fs::path file = dir / "stack.json";
  ListLock lock(dir / "stack.lock");
  Json list = read_list(file);

  if (op == "list") {
    Json j = core::json::obj();
    j["ok"] = true;
    j["repo"] = true;
    j["stashes"] = std::move(list);
    return j;
  }
  if (op == "push") {
    std::string msg(agent_core::text::trim(message.value_or("")));
    if (msg.empty()) msg = "stash";
    git_oid base = agent_core::ext::head_tree_id_or_empty(r);
    auto snap = agent_core::workspace::build_worktree_tree(r);
    if (!snap) return failure(snap.error().message);
    if (git_oid_equal(&*snap, &base)) {
      Json j = core::json::obj();
      j["ok"] = true;
      j["pushed"] = false;
      j["message"] = "nothing to stash — working tree clean";
      return j;
    }
    std::string tree = agent_core::git::hex(*snap);
    Json entry = core::json::obj();
    entry["id"] = "stash-" + chrono_timestamp() + "-" + tree.substr(0, 7);
    entry["message"] = msg;
    entry["tree"] = tree;
    entry["head"] = agent_core::git::hex(base);
    entry["time"] = chrono_timestamp();
    // The snapshot stays reachable until its pop, so git's garbage collection keeps it.
    std::string id = entry["id"].get<std::string>();
    if (auto st = agent_core::commit::set_reference(r, stash_ref(id), *snap); !st.ok()) return failure(st.error().message);
    list.push_back(entry);
    // Without a recorded entry the working tree is not reset: nothing would bring it back.
    if (auto st = write_list(file, list); !st.ok()) {
      (void)agent_core::commit::delete_reference(r, stash_ref(id));
      return failure(st.error().message);
    }
    (void)agent_core::workspace::checkout_tree(r, base);
    Json j = core::json::obj();
    j["ok"] = true;
    j["pushed"] = true;
    j["stash"] = std::move(entry);
    return j;
  }
  if (op == "pop" || op == "apply") {
    if (list.empty()) return failure("no stash entries — nothing to pop");
    Json entry = list.back();
    std::string tree_text = entry.is_object() && entry.contains("tree") && entry["tree"].is_string()
                                ? entry["tree"].get<std::string>()
                                : std::string();
    git_oid tree;
    if (!agent_core::git::parse_full_hex(tree_text, tree)) return failure("invalid stash tree id");
    // Work of the user that is in no commit is never written over: nothing happens then.
    auto risk = agent_core::snapshot::checkout_overwrites(r, tree, agent_core::snapshot::committed_trees(r));
    if (!risk) return failure("restore failed: " + risk.error().message);
    if (!risk->empty()) return failure(agent_core::snapshot::describe(*risk) + " \u2014 commit or discard them first");
    // A failed restore keeps the entry: the snapshot is still the only copy of that work.
    if (auto st = agent_core::workspace::checkout_tree(r, tree); !st.ok())
      return failure("restore failed: " + st.error().message);
    if (op == "pop") {
      list.erase(list.size() - 1);
      if (write_list(file, list).ok() && entry.is_object() && entry.contains("id") && entry["id"].is_string())
        (void)agent_core::commit::delete_reference(r, stash_ref(entry["id"].get<std::string>()));
    } else {
      (void)write_list(file, list);
    }
    Json j = core::json::obj();
    j["ok"] = true;
    j["popped"] = true;
    j["stash"] = std::move(entry);
    return j;
  }
  return failure("unknown stash op '" + op + "' — use push, pop, or list");
}

}  // namespace git_internal
