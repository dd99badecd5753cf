/*
 * Runs the HTTP client against a fake provider to check header lookup, whole exchanges, streamed
 * reads, the total timeout and cancellation. A reply is queued on the fake before the request that
 * will use it. net::perform returns the finished response, while net::open returns a stream once
 * the head is in, so later failures surface from the reads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_provider.hpp"
#include "net/http.hpp"

using testing_support::FakeProvider;
using testing_support::FakeReply;

namespace {

net::Request post(const FakeProvider& fake, std::string body = R"({"stream":true})") {
  net::Request r;
  r.method = "POST";
  r.url = fake.base_url() + "/chat/completions";
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
  return r;
}

}  // namespace

TEST(NetHttp, DatesAndHeaders) {
  EXPECT_EQ(net::parse_http_date("Wed, 21 Oct 2015 07:28:00 GMT"), 1445412480);
  EXPECT_FALSE(net::parse_http_date("soon").has_value());
  // The two names differ only in case and the lookup uses a third spelling: case is ignored and
  // the last match wins, giving "2".
  net::Headers h = {{"Retry-After", "1"}, {"retry-after", "2"}};
  EXPECT_EQ(net::header_value(h, "RETRY-AFTER"), "2");
}

TEST(NetHttp, WholeExchangeSendsBodyAndHeaders) {
  FakeProvider fake;
  fake.push(FakeReply::http_error(418, "short and stout").header("X-Reply", "yes"));
  auto r = net::perform(post(fake, R"({"a":1})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 418);
  EXPECT_EQ(r.value().body, "short and stout");
  EXPECT_EQ(net::header_value(r.value().headers, "x-reply"), "yes");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.body, R"({"a":1})");
  EXPECT_EQ(req.header("x-test"), "1");
  // An Expect header would ask the server to agree before the body is sent, so the client must not
  // add one.
  EXPECT_FALSE(req.header("expect").has_value());
}

TEST(NetHttp, StreamReturnsAtTheHeadAndReadsChunks) {
  FakeProvider fake;
  // Six letters sent singly at 40 ms apiece take about 240 ms, hence the 200 ms lower bound at the
  // end and the idle results from 10 ms reads.
  fake.push(FakeReply::text("abcdef").split(1).pace(std::chrono::milliseconds(40)));
  auto t0 = std::chrono::steady_clock::now();
  auto s = net::open(post(fake));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value()->status(), 200);
  std::string all, chunk;
  int idle = 0;
  while (true) {
    auto r = s.value()->read(chunk, std::chrono::milliseconds(10));
    if (r == net::Stream::Read::Chunk) all += chunk;
    else if (r == net::Stream::Read::Idle) ++idle;
    else {
      // Anything other than Chunk or Idle leaves the loop, so a failed read is reported here and
      // cannot spin forever.
      EXPECT_EQ(r, net::Stream::Read::End);
      break;
    }
  }
  EXPECT_GT(idle, 0);  // the body really came in over time
  EXPECT_NE(all.find("[DONE]"), std::string::npos);
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(NetHttp, TotalTimeoutAndCancellation) {
  FakeProvider fake;
  fake.push(FakeReply::text("abc").stall_after(1));
  auto req = post(fake);
  // The limit spans the whole transfer: open succeeds because the head arrives in time, and the
  // timeout appears in read_all.
  req.timeout = std::chrono::milliseconds(300);
  auto s = net::open(req);
  ASSERT_TRUE(s.ok());
  auto body = s.value()->read_all();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().timed_out);
  EXPECT_NE(body.error().innermost().find("timed out"), std::string::npos) << body.error().innermost();

  // A stop token ends a stalled transfer promptly.
  fake.push(FakeReply::text("abc").stall_after(1));
  std::stop_source stop;
  auto s2 = net::open(post(fake), net::Cancel{stop.get_token(), nullptr});
  ASSERT_TRUE(s2.ok());
  // The thread captures stop by reference, which holds because stop is declared earlier and the
  // jthread joins before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto body2 = s2.value()->read_all();
  ASSERT_FALSE(body2.ok());
  EXPECT_TRUE(body2.error().cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

  // Cancelled before the head: open gives up.
  fake.on_request([](const testing_support::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::optional<FakeReply>(FakeReply::text("late"));
  });
  // This uses the other way to cancel, a shared flag. It is set after 50 ms while the fake holds
  // its reply for 300 ms, so open is still waiting for the head. The empty stop token passed with
  // it never fires.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::jthread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag->store(true);
  });
  auto s3 = net::open(post(fake), net::Cancel{{}, flag});
  ASSERT_FALSE(s3.ok());
  EXPECT_TRUE(s3.error().cancelled);
}
