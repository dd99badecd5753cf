/*
 * Drives an EventBus and checks what comes out at its three ends: the queues of a key's
 * subscribers, the global broadcast and the capture files. emit feeds the queues and, for certain
 * types, the broadcast as well; emit_global goes straight to the broadcast. Both also append lines
 * to the capture files, which the tests read back. The paths of those files are shared state
 * outside the bus, so the fixture resets them around each test.
 */
#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "events/stream_capture.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;
using testing_support::read_file;

class BusTest : public ::testing::Test {
 protected:
  // The capture state is reset before init_paths because a folder set earlier would stay in force
  // over a new one. The bus comes last, once its folder exists and the capture paths are set.
  void SetUp() override {
    auto d = core::TempDir::create("tolvane-bus-");
    ASSERT_TRUE(d.ok());
    tmp_.emplace(std::move(*d));
    stream_capture::reset_for_tests();
    // The shadow file of the tests lives in the test's own folder, not the shared /tmp one.
    stream_capture::init_paths(dir() / "stream_capture.jsonl", dir() / "shadow" / "stream.jsonl");
    bus_.emplace(dir());
  }
  void TearDown() override {
    bus_.reset();
    stream_capture::reset_for_tests();
  }
  std::filesystem::path dir() const { return tmp_->path(); }
  events::EventBus& bus() { return *bus_; }

  // Parses each line on its own, cutting at the line feeds: in "{}\n[]\n" the first is at 2, so
  // the second piece starts at 3.
  std::vector<Json> capture_lines() {
    std::vector<Json> out;
    std::string text = read_file(dir() / "stream_capture.jsonl");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.push_back(Json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }

  std::optional<core::TempDir> tmp_;
  std::optional<events::EventBus> bus_;
};

TEST_F(BusTest, DeliversOnlyToTheKeysSubscribersInOrder) {
  auto a1 = bus().subscribe("s1");
  auto a2 = bus().subscribe("s1");
  auto b = bus().subscribe("s2");
  bus().emit("s1", "message.created", Json{{"n", 1}});
  bus().emit("s1", "message.part", Json{{"n", 2}});
  for (auto* rx : {&a1, &a2}) {
    auto e1 = rx->try_recv();
    auto e2 = rx->try_recv();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->type, "message.created");
    EXPECT_EQ(e2->type, "message.part");
    EXPECT_EQ(e2->properties["n"], 2);
    EXPECT_FALSE(rx->try_recv());
  }
  EXPECT_FALSE(b.try_recv());
}

TEST_F(BusTest, ClosedQueuesArePrunedAtTheNextEventAndUnsubscribeEndsStreams) {
  {
    // Leaving the block closes this queue, yet the bus still counts it: pruning waits for the next
    // emit, so the count goes from 2 to 1 only then.
    auto gone = bus().subscribe("s1");
  }
  auto kept = bus().subscribe("s1");
  EXPECT_EQ(bus().subscriber_count("s1"), 2u);
  bus().emit("s1", "todo.updated", Json::object());
  EXPECT_EQ(bus().subscriber_count("s1"), 1u);
  {
    auto tmp = std::move(kept);
  }
  // The last queue was closed in the block above, so this emit drops the key along with it.
  bus().emit("s1", "todo.updated", Json::object());
  EXPECT_FALSE(bus().has_key("s1"));

  auto reader = bus().subscribe("s2");
  bus().emit("s2", "message.created", Json::object());
  bus().unsubscribe("s2");
  EXPECT_TRUE(reader.recv().has_value());   // what was queued is still read
  EXPECT_FALSE(reader.recv().has_value());  // then the stream ends
  bus().emit("s2", "message.created", Json::object());
  EXPECT_FALSE(bus().has_key("s2"));
}

TEST_F(BusTest, GlobalTypesReachTheBroadcastOthersDoNot) {
  auto global = bus().subscribe_global();
  auto session = bus().subscribe("s1");
  bus().emit("s1", "session.created", Json{{"id", "s1"}});
  bus().emit("s1", "message.part", Json::object());
  bus().emit("s1", "message.updated", Json::object());
  bus().emit("s1", "Session.Created", Json::object());  // case matters
  // emit_global skips the type check that emit makes: custom.thing reaches the broadcast though
  // message.part did not. The queue of s1 gets the four emits and not this event.
  bus().emit_global("custom.thing", Json{{"x", 1}});

  auto r1 = global.try_recv();
  ASSERT_EQ(r1.kind, core::BroadcastRecv<events::Event>::Kind::Value);
  EXPECT_EQ(r1.value->type, "session.created");
  auto r2 = global.try_recv();
  ASSERT_EQ(r2.kind, core::BroadcastRecv<events::Event>::Kind::Value);
  EXPECT_EQ(r2.value->type, "custom.thing");
  EXPECT_EQ(global.try_recv().kind, core::BroadcastRecv<events::Event>::Kind::Empty);

  int n = 0;
  while (auto e = session.try_recv()) {
    EXPECT_NE(e->type, "custom.thing");
    ++n;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(events::kGlobalTypes.size(), 39u);
}

TEST_F(BusTest, ASlowBroadcastReaderIsToldWhatItMissed) {
  auto slow = bus().subscribe_global();
  // Only the newest 256 events are kept for a reader: of 300, the first 44 are lost, the reader is
  // told so once, and the next value is i = 44.
  for (int i = 0; i < 300; ++i) bus().emit_global("routine.status", Json{{"i", i}});
  auto first = slow.try_recv();
  ASSERT_EQ(first.kind, core::BroadcastRecv<events::Event>::Kind::Lagged);
  EXPECT_EQ(first.skipped, 44u);
  auto next = slow.try_recv();
  ASSERT_EQ(next.kind, core::BroadcastRecv<events::Event>::Kind::Value);
  EXPECT_EQ(next.value->properties["i"], 44);
}

TEST_F(BusTest, CaptureWritesOneLinePerEventAndTwoForGlobalTypes) {
  bus().emit("s1", "message.created", Json{{"a", 1}});
  bus().emit("s1", "session.created", Json{{"id", "s1"}});
  bus().emit_global("channels.updated", Json::array());
  bus().emit_message_part("s1", "m1", Json{{"type", "text"}, {"text", "hi"}});
  bus().emit_message_update("s1", "m1", "");

  auto lines = capture_lines();
  // One line for each call plus a second for session.created, which is written first under s1 and
  // then under __global: five calls, six lines.
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"s1", "message.created"}, {"s1", "session.created"},   {"__global", "session.created"},
      {"__global", "channels.updated"}, {"s1", "message.part"}, {"s1", "message.updated"}};
  for (size_t i = 0; i < want.size(); ++i) {
    std::vector<std::string> keys;
    for (auto& [k, v] : lines[i].items()) keys.push_back(k);
    // Key order is part of the format, so a vector is compared, not a set.
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "session_id", "event", "data"}));
    EXPECT_EQ(lines[i]["kind"], "backend_sse");
    EXPECT_EQ(lines[i]["session_id"], want[i].first);
    EXPECT_EQ(lines[i]["event"], want[i].second);
  }
  EXPECT_EQ(core::json::dump_compact(lines[4]["data"]),
            R"({"message_id":"m1","part":{"type":"text","text":"hi"}})");
  EXPECT_EQ(core::json::dump_compact(lines[5]["data"]), R"({"message_id":"m1","content":""})");
  // The shadow file receives the same lines.
  EXPECT_EQ(read_file(dir() / "shadow" / "stream.jsonl"), read_file(dir() / "stream_capture.jsonl"));
  // The line is compact: no blanks between tokens.
  std::string raw = read_file(dir() / "stream_capture.jsonl");
  EXPECT_NE(raw.find(R"("kind":"backend_sse","session_id":"s1","event":"message.created","data":{"a":1}})"),
            std::string::npos);
}

TEST_F(BusTest, ConcurrentEmittersNeverInterleaveLines) {
  std::vector<std::jthread> threads;
  std::string big(2000, 'x');
  for (int t = 0; t < 8; ++t) {
    // t is copied into the lambda, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) bus().emit("s" + std::to_string(t), "message.part", Json{{"pad", big}});
    });
  }
  // Destroying a jthread joins it, so the file is read only after 8 x 50 = 400 emits have ended.
  threads.clear();
  EXPECT_EQ(capture_lines().size(), 400u);  // every line parses
}

}  // namespace
