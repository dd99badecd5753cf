// The session stream renderer in process, on a real event bus and question service: the
// answer text in event order on standard output, a question asked on standard error and
// answered from standard input, and the end of the turn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "api/state.hpp"
#include "cli/render_session.hpp"
#include "harness.hpp"
#include "questions/pending_questions.hpp"
#include "test_support.hpp"

namespace {

// One standard descriptor pointed at a file while the object lives.
class FdToFile {
 public:
  // Redirects in an order that keeps output apart: flushing every stdio output stream first sends
  // text buffered so far to the old target, then dup keeps that target alive under a second number
  // before dup2 replaces it.
  FdToFile(int fd, const std::filesystem::path& file, bool for_reading) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    // The mode 0600 matters just when writing creates the file. For reading the file has to exist
    // already, so the tests write in.txt before they build this object.
    int f = ::open(file.c_str(), for_reading ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  // Flushes again before the old target returns. Text still held in the stdout buffer would
  // otherwise miss the file and come out on the restored descriptor.
  ~FdToFile() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  // The redirected number, and the owned duplicate of its earlier target, which the destructor
  // closes.
  int fd_, saved_;
};

// In each test a second thread plays the agent and emits events, while render_session blocks the
// test thread until an event ends the turn.
class RenderSession : public testing_support::DataDirTest {};

TEST_F(RenderSession, PlainAnswerQuestionAndEnd) {
  auto engine = api::ApiState::make(app_state::AppState::new_in_dir(dir()));
  auto& app = *engine.app;
  auto session = app.sessions.with([](auto& s) { return s.create_session("t", "", ""); });
  auto message = app.sessions.with([&](auto& s) { return s.add_message(session.id, "assistant", "", {}); });
  const std::string sid = session.id, mid = message.id;

  cli_test::write_file(dir() / "in.txt", "2\n");
  std::vector<std::string> got;
  // The agent waits until the renderer has subscribed before it emits, so no event goes out before
  // someone listens.
  std::thread agent([&] {
    while (app.bus().subscriber_count(sid) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto part = [&](core::json::Json p) { app.bus().emit_message_part(sid, mid, p); };
    part({{"type", "text"}, {"text", "Hello "}});
    // An event of another kind between the text pieces must leave no trace in the output.
    app.bus().emit(sid, "session.updated", core::json::Json::object());
    part({{"type", "tool"}});
    part({{"type", "mystery"}, {"text", "never shown"}});
    // Comes back once the renderer has passed on the line read from standard input, so "world" is
    // emitted after the answer. The line "2" counts from one and picks "b".
    auto answer = engine.questions->ask(engine.app, sid, mid, "Pick one", {"a", "b"}, "ask");
    if (answer.ok()) got = answer->answers;
    part({{"type", "text_delta"}, {"text", "world"}});
    // Ends the turn. The text part emitted after it must not show up in out.txt.
    app.bus().emit(sid, "message.completed", core::json::Json::object());
    part({{"type", "text"}, {"text", "after the end"}});
  });
  {
    // The inner scope ends the redirection before the checks: the files are then flushed and
    // complete, and failure messages reach the real output.
    FdToFile in(0, dir() / "in.txt", true);
    FdToFile out(1, dir() / "out.txt", false);
    FdToFile err(2, dir() / "err.txt", false);
    // Clears an end-of-file or error state left by earlier reads of standard input; with it set,
    // reads from the new file would fail at once.
    std::clearerr(stdin);
    std::cin.clear();
    cli::cmd::render_session(engine, sid, mid);
  }
  // The join has to come before `got` is read, since the agent thread writes it without a lock.
  agent.join();
  EXPECT_EQ(got, std::vector<std::string>{"b"});
  // Plain mode: the text in event order and one line feed; the question's answered part is
  // a "question" part and adds no text.
  EXPECT_EQ(cli_test::read_file(dir() / "out.txt"), "Hello world\n");
  std::string err = cli_test::read_file(dir() / "err.txt");
  EXPECT_EQ(err, "\n? Pick one (ask)\nOptions: [1] a  [2] b\n> ");  // no notices without a terminal
  // Neither the finished subscription nor the late emission may leave an entry for the session in
  // the bus.
  EXPECT_FALSE(app.bus().has_key(sid));
  // The answer must also be stored with the message, as a "question" part holding the chosen
  // option's text, not its number.
  auto stored = app.sessions.with([&](auto& s) { return s.get_message(sid, mid); });
  ASSERT_TRUE(stored);
  bool answered = false;
  for (const auto& p : stored->parts)
    if (p.value("type", "") == "question" && p.value("answer", "") == "b") answered = true;
  EXPECT_TRUE(answered);
}

// A part streamed as deltas and then announced whole under its id is shown once.
TEST_F(RenderSession, WholePartAfterItsDeltasIsShownOnce) {
  auto engine = api::ApiState::make(app_state::AppState::new_in_dir(dir()));
  auto& app = *engine.app;
  auto session = app.sessions.with([](auto& s) { return s.create_session("t", "", ""); });
  auto message = app.sessions.with([&](auto& s) { return s.add_message(session.id, "assistant", "", {}); });
  const std::string sid = session.id, mid = message.id;
  std::thread agent([&] {
    while (app.bus().subscriber_count(sid) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto part = [&](core::json::Json p) { app.bus().emit_message_part(sid, mid, p); };
    // Reasoning, as a delta or whole, is kept off standard output.
    part({{"type", "reasoning_delta"}, {"id", "reasoning-1"}, {"text", "pondering"}});
    part({{"type", "text_delta"}, {"id", "text-1"}, {"text", "The ans"}});
    part({{"type", "text_delta"}, {"id", "text-1"}, {"text", "wer."}});
    part({{"type", "reasoning"}, {"id", "reasoning-1"}, {"text", "pondering"}});
    // The deltas of text-1 already gave the 11 characters "The answer.", so only the rest, "
    // More.", is added.
    part({{"type", "text"}, {"id", "text-1"}, {"text", "The answer. More."}});
    // No delta came under this id, so its whole text is printed.
    part({{"type", "text"}, {"id", "text-2"}, {"text", " Next."}});
    app.bus().emit(sid, "session.idle", core::json::Json::object());
  });
  {
    FdToFile out(1, dir() / "out.txt", false);
    FdToFile err(2, dir() / "err.txt", false);
    cli::cmd::render_session(engine, sid, mid);
  }
  agent.join();
  EXPECT_EQ(cli_test::read_file(dir() / "out.txt"), "The answer. More. Next.\n");
}

// Two questions read one input line each: the empty line goes to the first and "skip" to the
// second, which makes ask return an error.
TEST_F(RenderSession, DeclinedQuestionIsRejectedAndIdleEnds) {
  auto engine = api::ApiState::make(app_state::AppState::new_in_dir(dir()));
  auto& app = *engine.app;
  auto session = app.sessions.with([](auto& s) { return s.create_session("t", "", ""); });
  auto message = app.sessions.with([&](auto& s) { return s.add_message(session.id, "assistant", "", {}); });
  const std::string sid = session.id, mid = message.id;
  bool rejected = false;
  std::thread agent([&] {
    while (app.bus().subscriber_count(sid) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app.bus().emit(sid, "question.asked", {{"question", "Go?"}, {"request_id", "nope"}});  // unknown id: no effect
    // The terminal title sequence from ESC to BEL must vanish from the printed question, leaving
    // "Really?". With no options given, no "Options:" line is printed.
    rejected = !engine.questions->ask(engine.app, sid, mid, "Really\x1b]0;owned\x07?", {}, "guard").ok();
    app.bus().emit(sid, "session.idle", core::json::Json::object());
  });
  cli_test::write_file(dir() / "in.txt", "\nskip\n");
  {
    FdToFile in(0, dir() / "in.txt", true);
    FdToFile out(1, dir() / "out.txt", false);
    FdToFile err(2, dir() / "err.txt", false);
    std::clearerr(stdin);
    std::cin.clear();
    cli::cmd::render_session(engine, sid, mid);
  }
  agent.join();
  EXPECT_TRUE(rejected);
  EXPECT_EQ(cli_test::read_file(dir() / "err.txt"), "\n? Go? (ask)\n> \n? Really? (guard)\n> ");
  // A turn without text still ends with its one line feed.
  EXPECT_EQ(cli_test::read_file(dir() / "out.txt"), "\n");
}

}  // namespace
