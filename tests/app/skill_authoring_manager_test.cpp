// Skills made and improved from a chat in the real `tolvane manager`: the make-skill request
// that hands the skill-writing prompt to the chat's agent, and the update proposal and apply
// steps, with a loopback fake as the model.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "manager_fixture.hpp"

namespace {

using core::json::Json;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

// Later checks depend on these values: 1.0 is the expected current_version, "Old body" must appear
// in the proposal prompt, and the whole text must survive a failed apply byte for byte.
constexpr const char* kSkillMd = "---\nname: notes\ndescription: Keeps notes\nversion: 1.0\n---\nOld body";

// Each test starts with an installed skill named notes, a stored provider and a chat that already
// holds one exchange, because both make-skill and propose-update refuse a source without messages.
class SkillAuthoringTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    testing_support::write_file(skill_dir() / "SKILL.md", kSkillMd);
    provider_ = add_fake_provider();
    // One handler serves both kinds of request, telling them apart by a phrase in the prompt. It
    // reads proposal_ and slow_ when a request arrives, so a test can change them after SetUp has
    // run.
    fake_.on_request([this](const RecordedRequest& r) -> std::optional<FakeReply> {
      if (r.body.find("meticulous skill maintainer") != std::string::npos) {
        // Pairs with the lock in propose_reply(), which replaces the text from the test's own
        // thread.
        std::lock_guard g(mu_);
        return FakeReply::text(proposal_);
      }
      if (!r.stream) return FakeReply::text("CONTINUE");
      // With slow_ set, the 40 ms pace stretches the streamed answer so that the chat is still
      // busy when the next request comes in.
      return FakeReply::text("<final>Done.</final>").split(4).pace(std::chrono::milliseconds(slow_ ? 40 : 0));
    });
    start_manager(false);
    sid_ = call("POST", "/api/sessions")["id"].get<std::string>();
    // The words "notes.txt by date" are what the make-skill test later looks for as proof that the
    // source chat reached the prompt.
    say(sid_, "I keep notes in notes.txt by date");
  }
  fs::path skill_dir() const { return dir() / "config" / "ai" / "skills" / "notes"; }
  Json error_of(const test_client::Reply& r) { return Json::parse(r.body)["error"]; }
  void propose_reply(std::string text) {
    std::lock_guard g(mu_);
    proposal_ = std::move(text);
  }

  // Guards proposal_ alone. slow_ is set without it, before the chat whose pace depends on it.
  std::mutex mu_;
  std::string proposal_;
  bool slow_ = false;
  std::string provider_;
  std::string sid_;
};

TEST_F(SkillAuthoringTest, MakeSkillHandsThePromptToTheTargetChat) {
  // Requests before this index belong to the turn in SetUp, which also contains "notes.txt by
  // date" and must not count as the make-skill prompt.
  const size_t before = fake_.requests().size();
  // The chat is both source and target here, so its own messages are distilled and the resulting
  // prompt is posted back into it.
  auto made = call("POST", "/api/sessions/" + sid_ + "/make-skill",
                   Json{{"source_session_id", sid_}, {"name", "dated-notes"}, {"provider_id", provider_},
                        {"model_id", "fake-model"}, {"api_key", "sk-request"}});
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["session_id"], sid_);
  EXPECT_EQ(made["queued"], false);
  ASSERT_TRUE(made["message_id"].is_string());
  ASSERT_TRUE(eventually([&] { return session_idle(sid_) && fake_.requests().size() > before; }));
  auto requests = fake_.requests();
  bool prompted = false;
  // The requested name and the source chat's words must appear in the same streamed request.
  // Finding them in two different requests would not show that the prompt combines them.
  for (size_t i = before; i < requests.size(); ++i)
    if (requests[i].stream && requests[i].body.find("dated-notes") != std::string::npos &&
        requests[i].body.find("notes.txt by date") != std::string::npos) {
      prompted = true;
      // The request's own key wins over the stored provider's.
      EXPECT_EQ(requests[i].header("authorization").value_or(""), "Bearer sk-request");
    }
  EXPECT_TRUE(prompted);
  // The returned id must also be found in the session files, which shows that the prompt was
  // stored as a message of the chat.
  EXPECT_NE(session_files().find(made["message_id"].get<std::string>()), std::string::npos);

  // The target is looked up before the source; an empty or unknown source is a 400.
  const std::string empty = call("POST", "/api/sessions")["id"].get<std::string>();
  EXPECT_EQ(error_of(send("POST", "/api/sessions/nope/make-skill", Json{{"source_session_id", empty}}, 404)),
            "Session 'nope' not found");
  for (const std::string& source : {empty, std::string("nope")})
    EXPECT_EQ(error_of(send("POST", "/api/sessions/" + sid_ + "/make-skill", Json{{"source_session_id", source}}, 400)),
              "The source chat has no messages to distill.");
  // A missing source_session_id or a generalize that is not a boolean fails as a malformed body
  // with 422, whereas the well-formed requests above get 400 or 404.
  send("POST", "/api/sessions/" + sid_ + "/make-skill", Json{{"name", "x"}}, 422);
  send("POST", "/api/sessions/" + sid_ + "/make-skill", Json{{"source_session_id", sid_}, {"generalize", "no"}}, 422);
}

TEST_F(SkillAuthoringTest, MakeSkillWaitsInTheQueueOfABusyChat) {
  // Must be set before the chat starts. The chat request returns while the answer is still
  // streaming, and the make-skill request that follows has to find the session working to be
  // queued.
  slow_ = true;
  call("POST", "/api/chat", Json{{"session_id", sid_}, {"content", "keep going"}, {"model_id", "fake-model"}});
  auto made = call("POST", "/api/sessions/" + sid_ + "/make-skill", Json{{"source_session_id", sid_}});
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["queued"], true);
  // Lets the running turn and the queued one finish before the fixture is torn down.
  ASSERT_TRUE(eventually([&] { return session_idle(sid_); }));
}

TEST_F(SkillAuthoringTest, ProposalReadsTheMarkedSections) {
  const std::string path = "/api/sessions/" + sid_ + "/skills/notes/propose-update";
  // Each section is cut out between its markers and trimmed. The setup section is the word
  // UNCHANGED between blank lines, which comes back as null. The new version, 1.1, is read from
  // the proposed frontmatter and the current one, 1.0, from the file on disk.
  propose_reply(
      "SUMMARY_START\nAdds dates.\nSUMMARY_END\nSKILL_MD_START\n---\nname: notes\nversion: 1.1\n---\nNew body\n"
      "SKILL_MD_END\nSETUP_MD_START\n\nUNCHANGED\n\nSETUP_MD_END");
  auto p = call("POST", path, Json{{"focus", "dates"}, {"model_id", "fake-model"}, {"provider_id", provider_}});
  // Comparing the dumps checks the order of the keys as well as their values.
  EXPECT_EQ(p.dump(), Json({{"ok", true}, {"skill", "notes"}, {"current_version", "1.0"}, {"new_version", "1.1"},
                            {"summary", "Adds dates."}, {"skl_md", "---\nname: notes\nversion: 1.1\n---\nNew body"},
                            {"setup_md", nullptr}})
                          .dump());
  EXPECT_NE(sent_to_model().find("Old body"), std::string::npos);

  // Neither section has an end marker, so each runs to the end of the reply, and skl_md therefore
  // swallows the setup marker and its text. Lower-case "unchanged" is not the keyword and is
  // returned as content. The missing summary and version become empty strings.
  propose_reply("SKILL_MD_START\n---\nname: notes\n---\nB\nSETUP_MD_START\nunchanged");
  p = call("POST", path, Json::object());  // the provider store chooses the model
  EXPECT_EQ(p["summary"], "");
  EXPECT_EQ(p["new_version"], "");
  EXPECT_EQ(p["skl_md"], "---\nname: notes\n---\nB\nSETUP_MD_START\nunchanged");
  EXPECT_EQ(p["setup_md"], "unchanged");

  // Without a SKILL.md section there is nothing to propose, so the request fails instead of
  // returning an empty revision.
  propose_reply("I could not do it.");
  EXPECT_EQ(error_of(send("POST", path, Json{{"provider_id", provider_}}, 400)),
            "The model did not return a revised SKILL.md. Try again.");
  // Here an unknown session is treated like one without messages: a 400, not the 404 that
  // make-skill gives for an unknown target.
  EXPECT_EQ(error_of(send("POST", "/api/sessions/nope/skills/notes/propose-update", Json::object(), 400)),
            "The source chat has no messages to mine.");
  EXPECT_EQ(error_of(send("POST", "/api/sessions/" + sid_ + "/skills/other/propose-update", Json::object(), 400)),
            "Skill 'other' not found");
}

TEST_F(SkillAuthoringTest, ApplyChecksThenReplacesBothFilesTogether) {
  const std::string path = "/api/skills/notes/apply-update";
  // The first text is blank. The second has a name, but a newline precedes the opening dashes, so
  // it does not count as frontmatter. The third differs from notes only by a capital letter, which
  // is enough to be a changed name.
  struct Refusal {
    std::string skl_md;
    std::string error;
  } refusals[] = {
      {" \n ", "The revised SKILL.md is empty."},
      {"\n---\nname: notes\n---\nx", "The revised SKILL.md frontmatter is invalid (needs a `name` field). Not applied."},
      {"---\nname: Notes\n---\nx",
       "The revised SKILL.md changed the skill name — not applied. Ask it to keep the name."},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error_of(send("POST", path, Json{{"skl_md", r.skl_md}}, 400)), r.error) << r.skl_md;
  EXPECT_EQ(error_of(send("POST", "/api/skills/other/apply-update", Json{{"skl_md", kSkillMd}}, 400)),
            "Skill 'other' not found");
  // Leaving skl_md out is a malformed body and gives 422, unlike the blank text above, which is
  // well formed and gives 400.
  send("POST", path, Json{{"setup_md", "x"}}, 422);

  // A setup.md that cannot be replaced leaves the old SKILL.md as it was.
  fs::create_directories(skill_dir() / "setup.md");
  // A folder now occupies the path of setup.md, so replacing that file fails although the new
  // SKILL.md passes the checks.
  auto failed = send("POST", path, Json{{"skl_md", "---\nname: notes\n---\nNew"}, {"setup_md", "pip install x"}}, 400);
  // Only the prefix is compared, since the rest of the message is the reason for the failure.
  EXPECT_EQ(error_of(failed).get<std::string>().rfind("Could not write setup.md: ", 0), 0u) << failed.body;
  EXPECT_EQ(testing_support::read_file(skill_dir() / "SKILL.md"), kSkillMd);
  // The folder has to go before the next apply, which writes a real setup.md at this path.
  fs::remove(skill_dir() / "setup.md");

  const int events = test_client::open_stream(port_, "/api/events");
  ASSERT_GE(events, 0);
  // The quoted name still equals notes, the bare 2 is reported as the string "2", and both texts
  // are trimmed before they are written: " pip x \n" is stored as "pip x".
  auto applied = call("POST", path, Json{{"skl_md", "---\nname: \"notes\"\nversion: 2\n---\nNew body\n\n"},
                                    {"setup_md", " pip x \n"}});
  EXPECT_EQ(applied.dump(), R"({"ok":true,"skill":"notes","version":"2"})");
  EXPECT_EQ(testing_support::read_file(skill_dir() / "SKILL.md"), "---\nname: \"notes\"\nversion: 2\n---\nNew body");
  EXPECT_EQ(testing_support::read_file(skill_dir() / "setup.md"), "pip x");
  const std::string stream = read_until(events, "skill.updated", 10);
  ::close(events);
  EXPECT_NE(stream.find(R"({"skill":"notes","version":"2"})"), std::string::npos) << stream;

  // UNCHANGED keeps the setup.md of the previous apply instead of being written as its content.
  call("POST", path, Json{{"skl_md", "---\nname: notes\n---\nAgain"}, {"setup_md", "UNCHANGED"}});
  EXPECT_EQ(testing_support::read_file(skill_dir() / "setup.md"), "pip x");
  // The file used while replacing SKILL.md must not remain in the skill's folder.
  EXPECT_FALSE(fs::exists(skill_dir() / ".SKILL.md.new"));
}

}  // namespace
