// A process killed with SIGKILL between or during the steps of a long reply leaves the
// session file of the last finished step or of the step it was writing, whole.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "core/process.hpp"
#include "sessions_fixture.hpp"

using namespace sessions_test;

namespace {

// Reads what the child printed until `enough` steps were announced or `limit` passes; the
// number of the last step announced whole (0 when none).
unsigned long read_steps(int fd, std::string& buf, unsigned long enough, std::chrono::milliseconds limit) {
  auto last = [&] {
    size_t end = buf.rfind('\n');
    if (end == std::string::npos) return 0ul;
    size_t start = buf.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return std::stoul(buf.substr(start, end - start));
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (last() < enough) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return last();
}

}  // namespace

TEST_F(SessionStoreTest, KillBetweenStepsLeavesTheOldOrTheNewFile) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    fs::remove_all(sdir(), ec);
    core::process::Options opts;
    opts.argv = {SESSION_STEP_LOOP, sdir().string()};
    opts.out = core::process::Stdio::Pipe;
    opts.err = core::process::Stdio::Null;
    auto child = core::process::spawn(opts);
    ASSERT_TRUE(child.ok()) << child.error().message;
    std::string printed;
    ASSERT_GE(read_steps(child->stdout_fd(), printed, 20 + 5 * static_cast<unsigned long>(round), std::chrono::seconds(20)),
              1ul);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child->kill_group(SIGKILL);
    auto st = child->wait();
    ASSERT_EQ(st.signal, SIGKILL) << st.describe();
    // Steps whose write returned before the kill are announced; at most one more was written.
    const unsigned long finished = read_steps(child->stdout_fd(), printed, ~0ul, std::chrono::milliseconds(200));

    std::string file_path;
    for (const auto& e : fs::directory_iterator(sdir()))
      if (e.path().extension() == ".json" && e.path().filename() != "session_keys.json") file_path = e.path();
    ASSERT_FALSE(file_path.empty());
    const std::string text = testing_support::read_file(file_path);
    auto doc = core::json::parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message;
    // Whole: the text is exactly the serialisation of what it holds.
    EXPECT_EQ(core::json::dump_pretty(*doc), text);
    const Json& reply = (*doc)["messages"].back();
    const size_t steps = reply["parts"].size() / 3;
    EXPECT_EQ(reply["parts"].size() % 3, 0u);
    EXPECT_TRUE(steps == finished || steps == finished + 1) << steps << " steps in the file, " << finished << " finished";
    EXPECT_EQ(reply["content"], "step " + std::to_string(steps));
    EXPECT_NEAR((*doc)["session"]["cost"].get<double>(), 0.001 * static_cast<double>(steps), 1e-9);
  }
}
