// The store of rooms on a real folder: room files, listing, transcripts, the room-id rule,
// clearing and the turn locks.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "groups/types.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using groups::types::Group;
using groups::types::GroupMessage;
using groups::types::GroupStore;
using testing_support::read_file;
using testing_support::write_file;

// Gives each test a data folder of its own plus builders for rooms and messages. The builders only
// fill structs; nothing reaches the disk until a test hands them to a GroupStore.
class GroupStoreTest : public testing_support::DataDirTest {
 protected:
  // Only computes the path. The folder appears with the first successful save, and one test relies
  // on its absence.
  fs::path rooms() const { return dir() / "config" / "groups"; }
  Group room(const std::string& id, const std::string& created = "2026-01-01T00:00:00+00:00",
             const std::string& company = "default") {
    Group g;
    g.id = id;
    g.title = "Room " + id;
    g.created_at = created;
    g.company_id = company;
    return g;
  }
  // The text is derived from the id, so messages with different ids also differ in content.
  // Metadata is null unless given.
  GroupMessage message(const std::string& room, const std::string& id, Json meta = nullptr) {
    return GroupMessage{id, room, "admin", "me", "text " + id, "2026-01-01T00:00:00+00:00", std::move(meta)};
  }
};

TEST_F(GroupStoreTest, SaveGetAndListing) {
  GroupStore store(dir());
  ASSERT_TRUE(store.save(room("r1", "2026-01-02T00:00:00+00:00")).ok());  // makes the folder
  // An empty company id counts as "default": this room turns up in that company's listing below.
  ASSERT_TRUE(store.save(room("r0", "2026-01-01T00:00:00+00:00", "")).ok());
  ASSERT_TRUE(store.save(room("acme", "2025-01-01T00:00:00+00:00", "acme")).ok());
  auto got = store.get("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, room("r1", "2026-01-02T00:00:00+00:00"));
  // Pins the layout on disk: two-space indentation, with "id" first and "title" second.
  EXPECT_EQ(read_file(store.group_path("r1")).substr(0, 25), "{\n  \"id\": \"r1\",\n  \"title\"");
  // Side files, the schedule and a stray ".messages.json" are no rooms.
  for (const char* side : {"r1.notes.json", "r1.tasks.json", "r1.events.json", "schedule.json", "r1.messages.json"})
    write_file(rooms() / side, R"({"x":{"id":"x","title":"not a room"}})");
  write_file(rooms() / "r1.messages.jsonl", "");
  // A room file that does not parse is left out of the listing and does not make it fail.
  write_file(rooms() / "broken.json", "{");
  auto ids = [](const std::vector<Group>& v) {
    std::vector<std::string> out;
    for (const auto& g : v) out.push_back(g.id);
    return out;
  };
  // No company filter means all rooms. The order here, acme, r0, r1, fits both the creation times
  // and the ids, and differs from the order of saving.
  EXPECT_EQ(ids(store.list_for(std::nullopt)), (std::vector<std::string>{"acme", "r0", "r1"}));
  EXPECT_EQ(ids(store.list_for("default")), (std::vector<std::string>{"r0", "r1"}));
  // Company ids are compared with their case.
  EXPECT_TRUE(store.list_for("Default").empty());
  EXPECT_EQ(store.group_title("r1"), "Room r1");
  // An unknown room has no title, so its id stands in.
  EXPECT_EQ(store.group_title("nope"), "nope");
}

TEST_F(GroupStoreTest, TranscriptsSkipBrokenLines) {
  GroupStore store(dir());
  const GroupMessage a = message("r", "a", Json{{"k", 1}});
  const GroupMessage b = message("r", "b");
  ASSERT_TRUE(store.add_message(a).ok());
  std::string text = read_file(store.messages_path("r"));
  // Adds a blank line, a line that is no JSON, and a valid object lacking author and content,
  // ended by a carriage return and line feed. Each must be skipped without losing the lines around
  // it.
  text += std::string("\n   \n{broken\n") + R"({"id":"c","group_id":"r","role":"admin","created_at":"t"})" + std::string("\r\n");
  text += core::json::dump_compact(b.to_json());  // no line feed at the end
  write_file(store.messages_path("r"), text);
  auto got = store.list_messages("r");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  // The last record counts although no line feed closes it.
  EXPECT_EQ(got[1], b);
  EXPECT_TRUE(store.list_messages("none").empty());
}

TEST_F(GroupStoreTest, IdsThatAreNoPlainNameTouchNothing) {
  GroupStore store(dir());
  // These two files lie one level above the rooms folder, exactly where the id "../x" would lead
  // if it were joined to the path unchecked.
  write_file(dir() / "config" / "x.json", R"({"id":"x","title":"outside"})");
  write_file(dir() / "config" / "x.messages.jsonl", core::json::dump_compact(message("x", "1").to_json()) + "\n");
  for (const std::string id : {"../x", "", ".", "..", "a\\b"}) {
    EXPECT_FALSE(store.get(id)) << id;
    EXPECT_TRUE(store.list_messages(id).empty()) << id;
    // For such an id, removing, clearing and saving do nothing and report no failure; only adding
    // a message returns an error.
    store.remove(id);
    EXPECT_TRUE(store.clear_messages(id).ok());
    auto added = store.add_message(message(id, "2"));
    ASSERT_FALSE(added.ok()) << id;
    EXPECT_EQ(added.error().message.rfind("cannot open group log: ", 0), 0u);
    Group g = room(id);
    EXPECT_TRUE(store.save(g).ok());
  }
  EXPECT_TRUE(fs::exists(dir() / "config" / "x.json"));
  EXPECT_TRUE(fs::exists(dir() / "config" / "x.messages.jsonl"));
  // The refused messages carry the id "2", so its quoted form would show up here had one been
  // appended.
  EXPECT_EQ(read_file(dir() / "config" / "x.messages.jsonl").find("\"2\""), std::string::npos);
  // Even the saves that returned ok created no folder.
  EXPECT_FALSE(fs::exists(rooms()));
}

TEST_F(GroupStoreTest, DeleteClearAndTurnLocks) {
  GroupStore store(dir());
  ASSERT_TRUE(store.save(room("r")).ok());
  ASSERT_TRUE(store.add_message(message("r", "1")).ok());
  write_file(rooms() / "r.tasks.json", "{}");
  EXPECT_TRUE(store.clear_messages("r").ok());  // a missing file later is no failure either
  EXPECT_TRUE(store.clear_messages("r").ok());
  EXPECT_FALSE(fs::exists(store.messages_path("r")));
  // Taken before the room is removed, to compare with the lock handed out afterwards.
  auto lock = store.turn_lock("r");
  store.remove("r");
  EXPECT_FALSE(fs::exists(store.group_path("r")));
  EXPECT_FALSE(fs::exists(rooms() / "r.tasks.json"));
  // The lock outlives the room's files: the same id yields the same lock, so holders from before
  // and after the removal still exclude each other.
  EXPECT_EQ(store.turn_lock("r"), lock);
  EXPECT_NE(store.turn_lock("other"), lock);
}

// A room with this id would be stored as schedule.json, the very file that holds the trigger
// times, so save() must refuse it before writing.
TEST_F(GroupStoreTest, TheScheduleIdIsReserved) {
  GroupStore store(dir());
  auto refused = store.save(room("schedule"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the group id 'schedule' is reserved for the trigger schedule — choose another id");
  EXPECT_FALSE(fs::exists(rooms() / "schedule.json"));
  // The schedule file itself is no room.
  write_file(rooms() / "schedule.json", R"({"r:t": {"last_fired": null, "next_run": null}})");
  EXPECT_FALSE(store.get("schedule"));
  EXPECT_TRUE(store.list_for(std::nullopt).empty());
}

TEST_F(GroupStoreTest, TurnLockServesWaitersInArrivalOrder) {
  GroupStore store(dir());
  auto lock = store.turn_lock("r");
  // The test holds the lock first, so that all the waiters queue up behind it.
  ASSERT_TRUE(lock->try_lock());
  EXPECT_FALSE(lock->try_lock());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      lock->lock();
      {
        std::lock_guard g(mu);
        order.push_back(i);
      }
      lock->unlock();
    });
    // Each waiter has drawn its place before the next one starts.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * testing_support::kTimeScale;
    // The count includes this thread's own successful try_lock and the i + 1 waiters started so
    // far: for i = 0 it must reach 2. Without this wait the threads could queue in a different
    // order than they were started. The deadline keeps a stuck waiter from blocking the loop
    // forever.
    while (lock->requests() < static_cast<uint64_t>(i + 2) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  // Starts the chain: each waiter that gets the lock releases it to the next.
  lock->unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(lock->try_lock());
  lock->unlock();
}

TEST_F(GroupStoreTest, ChainCountersFollowTheRoles) {
  GroupStore store(dir());
  struct Step {
    const char* role;
    bool silent;
    bool turns;
    uint32_t count;
  };
  // The steps share one counter, so their order matters. Staff posts raise it, silent ones too,
  // and start turns while it is at most 2; the third is counted but starts none. A silent admin
  // post neither resets it nor starts turns, and "Admin" is not taken for "admin". A trigger
  // brings it back to 0.
  const Step steps[] = {
      {"admin", false, true, 0},  {"staff", false, true, 1},    {"staff", true, true, 2},
      {"staff", false, false, 3}, {"admin", true, false, 3},    {"Admin", false, false, 3},
      {"trigger", false, true, 0}, {"channel", false, true, 0}, {"system", false, true, 0},
      {"visitor", false, false, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(store.count_post_for_turns("r", s.role, s.silent), s.turns) << s.role;
    EXPECT_EQ(store.chain_count("r"), s.count) << s.role;
  }
  // Brings the count to 1 and names a holder, so that the checks after clearing have something to
  // see reset.
  store.count_post_for_turns("r", "staff", false);
  store.set_turn_holder("r", "anna");
  ASSERT_TRUE(store.clear_messages("r").ok());
  EXPECT_EQ(store.chain_count("r"), 0u);
  EXPECT_FALSE(store.turn_holder("r"));
}

}  // namespace
