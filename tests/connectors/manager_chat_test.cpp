// The channel catalogue in a real manager's agent runs.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "test_support.hpp"

namespace {

using testing_support::FakeReply;
using testing_support::FakeToolCall;

// Counts the times a file of a folder is replaced by a rename (how every store file is written).
class ReplaceCounter {
 public:
  // Watches the folder, not the file: a rename puts a new inode under the name, so a watch on the
  // old file would miss later replacements. The folder must already exist here, and replacements
  // made before this point are not counted.
  ReplaceCounter(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
    // Non-blocking, so that count() can drain what is queued and return instead of waiting for the
    // next event.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~ReplaceCounter() { ::close(fd_); }
  int count() {
    // The kernel packs records of varying length into the buffer, and the alignment makes the cast
    // to inotify_event below valid.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // An event's name is padded with NUL bytes up to len, so it is compared as a C string. The
        // total grows over calls: each call adds only the events that came in since the last one.
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

class ChannelsManagerTest : public ManagerWithFakeTest {};

TEST_F(ChannelsManagerTest, TheSystemPromptCarriesTheStoredEnabledChannelsOnly) {
  testing_support::write_file(dir() / "data" / "channels.json", R"({
  "shop": {"id": "shop", "connector": "generic-webhook", "title": "Shop hook",
           "capabilities": {"interfaces": [{"name": "reply", "description": "Answer the caller.",
                                            "args": [{"name": "payload", "type": "object", "required": true}]}]}},
  "quiet": {"id": "quiet", "connector": "telegram", "title": "Muted", "enabled": false}
})");
  // Only the request that reaches the model is examined, so no replies need scripting.
  script_steps({});
  start_manager();
  const std::string sid = call("POST", "/api/sessions")["id"];
  say(sid, "Which channels do you have?");
  const std::string sent = sent_to_model();
  EXPECT_NE(sent.find(stored("=== CONNECTED CHANNELS ===")), std::string::npos);
  EXPECT_NE(sent.find(stored("- shop (connector: generic-webhook, title: \"Shop hook\")\n    interface "
                             "reply(payload: object (required)) \u2014 Answer the caller.")),
            std::string::npos)
      << sent.substr(0, 4000);
  // The search covers the whole request, so the question asked above must not contain this word
  // either.
  EXPECT_EQ(sent.find("quiet"), std::string::npos);
}

// Ignores one peer, repeats that in other letter case, lifts it and then lists. Each step checks
// the store file, and the write counter tells a real change from a call that changes nothing.
TEST_F(ChannelsManagerTest, TheChannelToolIgnoresAndListsOnTheStoredChannels) {
  const auto file = dir() / "data" / "channels.json";
  testing_support::write_file(file, R"({
  "b-shop": {"id": "b-shop", "connector": "generic-webhook", "title": "Shop",
             "capabilities": {"interfaces": [{"name": "reply", "title": "Reply", "description": "Answer.",
                                              "args": [{"name": "payload", "title": "Body", "type": "object",
                                                        "required": true}]}]}},
  "a-chat": {"id": "a-chat", "connector": "telegram", "title": "Chat", "enabled": false,
             "routing": {"mode": "staff", "default_staff": "anna", "peers": {"7": "bob"}}}
})");
  auto tool = [](const std::string& id, const std::string& args) {
    return FakeReply::text("").with_tool_call(FakeToolCall{id, "channel", args});
  };
  // Steps are used up in order: each of the first three turns takes a tool call and its closing
  // text. The peer is spelled three ways to show that blanks around it and letter case do not
  // matter when peers are matched.
  script_steps({tool("i1", R"({"operation":"ignore","channel":"b-shop","peer":" Spammer ","title":"Ads Inc"})"),
                FakeReply::text("<final>Muted.</final>"),
                tool("i2", R"({"operation":"ignore","channel":"b-shop","peer":"SPAMMER"})"),
                FakeReply::text("<final>Again.</final>"),
                tool("u1", R"({"operation":"unignore","channel":"b-shop","peer":"spammer"})"),
                FakeReply::text("<final>Back.</final>"),
                tool("l1", R"({"operation":"list"})")});
  start_manager();
  // Created after the manager has started, so that any write made during start-up stays out of the
  // counts below.
  ReplaceCounter writes(dir() / "data", "channels.json");
  auto global = open_events("/api/events");
  const std::string sid = call("POST", "/api/sessions")["id"];

  say(sid, "Mute the spammer");
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(wait_for(*global, "channels.updated"), Json({{"channel", "b-shop"}}));
  auto stored = core::json::parse(testing_support::read_file(file));
  ASSERT_TRUE(stored);
  const Json& entry = (*stored)["b-shop"]["ignore"][0];
  // The blanks around the peer are gone, but its letter case is kept as given.
  EXPECT_EQ(entry["peer"], "Spammer");
  EXPECT_EQ(entry["title"], "Ads Inc");
  const auto mtime = std::filesystem::last_write_time(file);

  say(sid, "Mute them again");
  // The peer is already on the list, so the count stays at 1. The unchanged modification time also
  // rules out a write in place, which a counter of renames would not notice.
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(std::filesystem::last_write_time(file), mtime);
  EXPECT_NE(sent_to_model().find("Peer 'SPAMMER' was already ignored on 'b-shop'."), std::string::npos);

  say(sid, "Let them back");
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(wait_for(*global, "channels.updated"), Json({{"channel", "b-shop"}}));
  stored = core::json::parse(testing_support::read_file(file));
  ASSERT_TRUE(stored);
  // Lifting the last ignored peer leaves an empty array under the key; a missing key would read as
  // null and fail here.
  EXPECT_EQ((*stored)["b-shop"]["ignore"], Json::array());

  say(sid, "List the channels");
  // The exact listing: a-chat comes before b-shop although the file has them the other way round,
  // and the disabled channel is included. The per-peer routes and the argument's own title are
  // left out, while absent values appear as empty strings or lists.
  const std::string listed =
      R"({"channels":[{"id":"a-chat","connector":"telegram","title":"Chat","enabled":false,"allow_from":[],)"
      R"("ignored":[],"routing":{"mode":"staff","default_staff":"anna","group":"","workflow":""},"interfaces":[]},)"
      R"({"id":"b-shop","connector":"generic-webhook","title":"Shop","enabled":true,"allow_from":[],"ignored":[],)"
      R"("routing":{"mode":"","default_staff":"","group":"","workflow":""},"interfaces":[{"name":"reply","title":"Reply",)"
      R"("description":"Answer.","args":[{"name":"payload","type":"object","required":true,"description":""}]}]}]})";
  bool found = false;
  // Looks through every recorded streaming request for the tool's answer. The content is parsed
  // and dumped again, so spacing does not matter but the fields and their values do.
  for (const auto& r : fake_.requests()) {
    if (!r.stream || !r.json.contains("messages")) continue;
    for (const auto& m : r.json["messages"])
      if (m.value("role", "") == "tool")
        if (auto v = core::json::parse(m.value("content", "")); v && core::json::dump_compact(*v) == listed) found = true;
  }
  EXPECT_TRUE(found) << sent_to_model().substr(0, 6000);
  // Listing only reads: the two writes are still those of the first ignore and the unignore.
  EXPECT_EQ(writes.count(), 2);
}

}  // namespace
