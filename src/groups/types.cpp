/*
 * Keeps each room as a pretty-printed JSON record with an append-only transcript beside it, one
 * compact JSON message per line. Records go through field tables that both read and write them,
 * and an id must pass is_plain_id before the code here opens or removes a file by it. Listings
 * skip a record or line they cannot parse instead of failing. Chain counters, turn locks and turn
 * holders live in memory, each map behind its own mutex, apart from the shared store lock.
 * add_message does not take that store lock; append_system_note takes it around the append and
 * lets go before announcing.
 */
#include "groups/types.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/record.hpp"
#include "events/bus.hpp"
#include "groups/files.hpp"
#include "groups/transcript_line.hpp"
#include "staff/positional.hpp"
#include "stores/json_files.hpp"

namespace groups::types {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

constexpr auto kAction = core::record::table<GroupAction>(
    "GroupTrigger", field<&GroupAction::id>("id", Required), field<&GroupAction::kind>("kind", Required),
    field<&GroupAction::label>("label"), field<&GroupAction::config>("config"),
    field<&GroupAction::enabled>("enabled"));

constexpr auto kScheduled = core::record::table<ScheduledTrigger>(
    "ScheduledTrigger", field<&ScheduledTrigger::last_fired>("last_fired"),
    field<&ScheduledTrigger::next_run>("next_run"));

constexpr auto kGroup = core::record::table<Group>(
    "Group", field<&Group::id>("id", Required), field<&Group::title>("title", Required),
    field<&Group::company_id>("company_id"), field<&Group::proposition>("proposition"),
    field<&Group::workspace>("workspace"), field<&Group::members>("members"),
    field<&Group::member_priorities>("member_priorities"), field<&Group::triggers>("triggers"),
    field<&Group::interactions>("interactions"), field<&Group::auto_output>("auto_output"),
    field<&Group::enabled>("enabled"), field<&Group::created_at>("created_at"),
    field<&Group::updated_at>("updated_at"));

constexpr auto kMessage = core::record::table<GroupMessage>(
    "GroupMessage", field<&GroupMessage::id>("id", Required), field<&GroupMessage::group_id>("group_id", Required),
    field<&GroupMessage::role>("role", Required), field<&GroupMessage::author>("author"),
    field<&GroupMessage::content>("content", Required), field<&GroupMessage::created_at>("created_at", Required),
    field<&GroupMessage::meta>("meta"));

// Opens at the end so that tellg gives the size and the text is read in one go. An empty file
// gives an empty string; one that cannot be opened or read in full gives nothing.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return std::nullopt;
  return text;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

// The 2 covers the required id and kind, which come first in the table.
core::Result<GroupAction> GroupAction::from_json(const Json& v) { return staff::read_object_or_array(kAction, v, 2); }
Json GroupAction::to_json() const { return kAction.write(*this); }

core::Result<ScheduledTrigger> ScheduledTrigger::from_json(const Json& v) {
  return staff::read_object_or_array(kScheduled, v, 0);
}
Json ScheduledTrigger::to_json() const { return kScheduled.write(*this); }

core::Result<Group> Group::from_json(const Json& v) { return staff::read_object_or_array(kGroup, v, 2); }
core::Result<Group> Group::from_text(std::string_view text) {
  auto v = core::json::parse_strict(text);
  if (!v) return std::move(v).error();
  return from_json(*v);
}
Json Group::to_json() const { return kGroup.write(*this); }

// Sorts by priority, then stored position. With members a, b, c and priorities a=5, c=-1, b counts
// 0 and the result is c, b, a. The tuples point into members, which stays unchanged while they are
// in use.
std::vector<std::string> Group::sorted_members() const {
  std::vector<std::tuple<int32_t, size_t, const std::string*>> order;
  for (size_t i = 0; i < members.size(); ++i) {
    auto it = member_priorities.find(members[i]);
    order.emplace_back(it == member_priorities.end() ? 0 : it->second, i, &members[i]);
  }
  // The index makes every key distinct, so the unstable std::sort still gives one fixed order. The
  // pointer is left out because its order would mean nothing.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::string> out;
  for (const auto& t : order) out.push_back(*std::get<2>(t));
  return out;
}

core::Result<GroupMessage> GroupMessage::from_json(const Json& v) {
  // An array may stop after six values: meta, the seventh field of kMessage, is the one that can
  // be left out.
  return staff::read_object_or_array(kMessage, v, 6);
}
Json GroupMessage::to_json() const { return kMessage.write(*this); }

// Without a separator the id stays a single path component, so "a..b" passes. An id starting with
// "/" would make dir() / id drop the room folder altogether.
bool is_plain_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos;
}

bool is_silent(const Json& meta) {
  if (!meta.is_object()) return false;
  auto it = meta.find("silent");
  // The type test comes first because get<bool> throws on other types; the text "true" or the
  // number 1 does not count as silent.
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

GroupStore::GroupStore(fs::path data_dir, events::EventBus* bus, std::shared_ptr<std::mutex> lock)
    : data_dir_(std::move(data_dir)), bus_(bus), lock_(std::move(lock)) {}

fs::path GroupStore::group_path(const std::string& id) const { return dir() / (id + ".json"); }
fs::path GroupStore::messages_path(const std::string& id) const { return dir() / (id + ".messages.jsonl"); }

std::optional<Group> GroupStore::get(const std::string& id) const {
  if (!is_plain_id(id)) return std::nullopt;
  auto text = read_file(group_path(id));
  if (!text) return std::nullopt;
  auto g = Group::from_text(*text);
  if (!g) return std::nullopt;
  return std::move(*g);
}

core::Status GroupStore::save(const Group& g) const {
  // schedule.json beside the room files is the trigger schedule's; a room of that id would
  // overwrite it and be overwritten by it.
  if (g.id == kScheduleId)
    return core::fail("the group id 'schedule' is reserved for the trigger schedule — choose another id");
  if (!is_plain_id(g.id)) return {};
  stores::atomic_write_text(group_path(g.id), core::json::dump_pretty(g.to_json()));
  return {};
}

void GroupStore::remove(const std::string& id) const {
  if (!is_plain_id(id)) return;
  // These suffixes must match the ones the path methods build. A new kind of room file needs its
  // suffix here too, or it outlives its room.
  for (const char* suffix : {".json", ".messages.jsonl", ".notes.json", ".notes.revisions.jsonl", ".tasks.json",
                             ".events.json"})
    remove_quietly(dir() / (id + suffix));
}

std::vector<Group> GroupStore::list_for(const std::optional<std::string>& company) const {
  std::vector<Group> out;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing: the list is then empty, and an error
  // midway ends the scan with the rooms found so far.
  for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    // Notes, tasks and events files share the .json extension with room records, so they are told
    // apart by name. The .jsonl logs already fail the extension test.
    if (p.extension() != ".json" || name.ends_with(".messages.json") || name.ends_with(".notes.json") ||
        name.ends_with(".tasks.json") || name.ends_with(".events.json"))
      continue;
    auto text = read_file(p);
    if (!text) continue;
    auto g = Group::from_text(*text);
    if (!g) continue;
    // Both branches give a new string, so c does not refer into g and stays valid until the end of
    // this pass.
    const std::string& c = g->company_id.empty() ? std::string("default") : g->company_id;
    if (company && c != *company) continue;
    out.push_back(std::move(*g));
  }
  // The times are compared as text, which follows time only while they are all written in one
  // sortable form. Equal times keep the directory's order, which is not fixed.
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.created_at < b.created_at; });
  return out;
}

std::string GroupStore::group_title(const std::string& id) const {
  // The id stands in for a title that cannot be read. While a ReadMemo lives, that fallback is
  // remembered too, so a missing room file is tried once.
  return memo_read(&Memo::titles, id, [&] {
    auto g = get(id);
    return g ? g->title : id;
  });
}

// Starts an empty memo. Only one may live per store at a time: a second would wipe the first one's
// entries, and whichever ended first would switch the memo off for both.
GroupStore::ReadMemo::ReadMemo(const GroupStore& store) : store_(store) {
  std::lock_guard m(store_.memo_mu_);
  store_.memo_.emplace();
}

GroupStore::ReadMemo::~ReadMemo() {
  std::lock_guard m(store_.memo_mu_);
  store_.memo_.reset();
}

core::Status GroupStore::add_message(const GroupMessage& m) const {
  if (!is_plain_id(m.group_id)) return core::fail("cannot open group log: the room id is not a plain name");
  const fs::path path = messages_path(m.group_id);
  // JSON escapes line breaks inside texts, so the compact form stays on one line, which
  // list_messages relies on when it splits at newlines.
  std::string line = core::json::dump_compact(m.to_json());
  line += '\n';
  bool open_failed = false;
  if (const int err = files::append_line(path, line, &open_failed))
    return core::fail(std::string(open_failed ? "cannot open group log: " : "cannot append group message: ") +
                      std::strerror(err));
  return {};
}

std::vector<GroupMessage> GroupStore::list_messages(const std::string& id) const {
  std::vector<GroupMessage> out;
  if (!is_plain_id(id)) return out;
  auto text = read_file(messages_path(id));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so a last line with no line
    // end is still read. "a\nb" gives a, then b, then an empty rest.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // No value here means undecided, not invalid, so the line goes on to the strict parser, and
    // only a failure there drops it.
    if (auto fast = read_plain_message_line(line)) {
      out.push_back(std::move(*fast));
      continue;
    }
    auto v = core::json::parse_strict(line);
    if (!v) continue;
    if (auto m = GroupMessage::from_json(*v)) out.push_back(std::move(*m));
  }
  return out;
}

// The transcript goes first: if it cannot be removed, the chain count and turn holder stay as they
// were. A transcript that does not exist counts as cleared.
core::Status GroupStore::clear_messages(const std::string& id) {
  if (!is_plain_id(id)) return {};
  std::error_code ec;
  fs::remove(messages_path(id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::fail("cannot clear group messages: " + ec.message());
  {
    std::lock_guard g(counters_mu_);
    chain_counters_.erase(id);
  }
  clear_turn_holder(id);
  return {};
}

// Makes the lock on first request and shares ownership, so callers can wait on it after locks_mu_
// is released and rooms do not block one another.
std::shared_ptr<TurnLock> GroupStore::turn_lock(const std::string& id) {
  std::lock_guard g(locks_mu_);
  auto& slot = turn_locks_[id];
  if (!slot) slot = std::make_shared<TurnLock>();
  return slot;
}

void TurnLock::lock() {
  std::unique_lock g(mu_);
  // With both counters at 0, the first caller draws 0 and passes at once; the second draws 1 and
  // waits until unlock raises serving_ to 1.
  const uint64_t ticket = next_++;
  cv_.wait(g, [&] { return serving_ == ticket; });
}

bool TurnLock::try_lock() {
  std::lock_guard g(mu_);
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

// Only the holder may call this, since each call serves the next ticket. All waiters are woken
// because each waits for its own ticket; waking a single one could pick the wrong one and leave
// the room stuck.
void TurnLock::unlock() {
  {
    std::lock_guard g(mu_);
    ++serving_;
  }
  cv_.notify_all();
}

bool TurnLock::held() const {
  std::lock_guard g(mu_);
  return next_ != serving_;
}

uint64_t TurnLock::requests() const {
  std::lock_guard g(mu_);
  // A try_lock that was turned away draws no ticket and is not counted here.
  return next_;
}

// After a trigger sets the count to 0, three staff posts make it 1, 2 and 3 and return true, true,
// false. The silent flag matters only for the outside roles, where it leaves the count untouched.
bool GroupStore::count_post_for_turns(const std::string& id, const std::string& role, bool silent) {
  std::lock_guard g(counters_mu_);
  uint32_t& count = chain_counters_[id];
  if (role == "trigger" || role == "channel" || role == "system" || role == "admin") {
    if (silent) return false;
    count = 0;
    return true;
  }
  if (role == "staff") {
    // Stops at the maximum, because wrapping to 0 would let a stopped chain start again.
    if (count < UINT32_MAX) ++count;
    return count < 3;
  }
  return false;
}

uint32_t GroupStore::chain_count(const std::string& id) const {
  std::lock_guard g(counters_mu_);
  auto it = chain_counters_.find(id);
  return it == chain_counters_.end() ? 0 : it->second;
}

void GroupStore::set_turn_holder(const std::string& id, const std::string& member) {
  std::lock_guard g(holders_mu_);
  turn_holders_[id] = member;
}

void GroupStore::clear_turn_holder(const std::string& id) {
  std::lock_guard g(holders_mu_);
  turn_holders_.erase(id);
}

std::optional<std::string> GroupStore::turn_holder(const std::string& id) const {
  std::lock_guard g(holders_mu_);
  auto it = turn_holders_.find(id);
  if (it == turn_holders_.end()) return std::nullopt;
  return it->second;
}

core::Result<GroupMessage> GroupStore::append_system_note(const std::string& id, const std::string& content, Json meta) {
  // Set before the message is built, so the transcript and the bus carry the same meta. A null
  // meta stays null, and the note is then not silent.
  if (meta.is_object()) meta["silent"] = true;
  GroupMessage m{stores::new_id(), id, "system", "system", content, stores::now_iso(), std::move(meta)};
  {
    // The mutex is not recursive, so the caller must not hold it already. The scope ends before
    // the bus is called, so announcing does not run under the store lock.
    std::lock_guard g(*lock_);
    TV_CHECK(add_message(m));
  }
  if (bus_) {
    const Json props = m.to_json();
    bus_->emit("group:" + id, "group.message.new", props);
    bus_->emit_global("group.message.new", props);
  }
  return m;
}

core::Result<void> GroupStore::post_system_note(const std::string& group, const std::string& text,
                                                const nlohmann::ordered_json& meta) {
  TV_CHECK(append_system_note(group, text, meta));
  return {};
}

}  // namespace groups::types

namespace groups::files {

int append_line(const std::filesystem::path& path, const std::string& line, bool* open_failed) {
  std::error_code ec;
  // The error is ignored here because a folder that is still missing makes the open below fail
  // with its own reason.
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (open_failed) *open_failed = true;
    return errno;
  }
  size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line, so the loop goes on from done; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so EIO stands in for it. The code is saved before close,
      // which may change errno.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}

}  // namespace groups::files
