// Error helpers: classification, retry waits, stream error codes and transport sentences.
#include <gtest/gtest.h>

#include "llm/errors.hpp"

using namespace llm::errors;

// An empty optional means the text matched nothing; otherwise the pair holds a stable code and a
// message for the user. Structured JSON fields and plain text go through the same entry point.
TEST(Errors, ClassificationOrder) {
  auto c = [](const std::string& t) { return classify_error(t); };
  // Both fields name a known condition here, and the rate limit has to win over the credit code.
  EXPECT_EQ(c(R"({"error":{"type":"too_many_requests","code":"insufficient_credit"}})")->first, "rate_limited");
  EXPECT_EQ(c(R"({"error":{"code":"rate_limit_exhausted"}})")->first, "rate_limited");
  EXPECT_EQ(*c(R"({"error":{"code":"model_unavailable","message":"m"}})"),
            std::make_pair(std::string("overloaded"), std::string("Provider is overloaded")));
  EXPECT_EQ(c(R"({"error":{"code":429,"message":"Rate limit hit"}})")->first, "rate_limited");
  // A numeric 429 in the body decides nothing by itself. With "Rate limit hit" the previous body
  // is classified, with "nope" this one is not, so the message text carries the decision.
  EXPECT_FALSE(c(R"({"error":{"code":429,"message":"nope"}})").has_value());
  // Text that is not JSON is matched by its wording, and the message comes back with the
  // surrounding spaces and newline trimmed.
  EXPECT_EQ(*c("  The service is too busy now \n"),
            std::make_pair(std::string("rate_limited"), std::string("The service is too busy now")));
  EXPECT_FALSE(c("plain failure").has_value());
}

TEST(Errors, ConstructorsAndDisplay) {
  auto i = LlmError::interrupted();
  EXPECT_EQ(i.code, "interrupted");
  EXPECT_EQ(i.message, "Agent interrupted.");
  EXPECT_FALSE(i.retryable);
  // Only the cause after the URL part should survive into detail, so the request address is not
  // repeated to the user.
  auto n = LlmError::network("error sending request for url (http://x/y): connection refused");
  EXPECT_EQ(n.detail, "connection refused");
  EXPECT_TRUE(n.retryable);
  auto p = LlmError::parse("broken");
  EXPECT_EQ(p.code, "parse");
  EXPECT_FALSE(p.retryable);
  // The parse constructor also runs the classification: "broken" keeps the code "parse", while
  // rate limit wording replaces it and makes the error retryable.
  auto p2 = LlmError::parse("Too many requests from you");
  EXPECT_EQ(p2.code, "rate_limited");
  EXPECT_TRUE(p2.retryable);
  // The 400-character body shows the two lengths: message is cut to 300, detail keeps the whole
  // body behind the status line.
  auto h = LlmError::http(400, 5u, std::string(400, 'a'));
  EXPECT_EQ(h.message.size(), 300u);
  EXPECT_EQ(h.detail, "HTTP 400 Bad Request: " + std::string(400, 'a'));
  EXPECT_EQ(h.retry_after_ms, 5u);
  std::ostringstream os;
  os << h;
  EXPECT_EQ(os.str(), h.detail);
  // With no message the error type stands in. An empty message does not count as one, so the next
  // case falls back to the reason phrase and the raw body.
  EXPECT_EQ(llm::http_error_message(404, R"({"error":{"type":"not_found"}})"), "HTTP 404: not_found");
  EXPECT_EQ(llm::http_error_message(404, R"({"error":{"message":""}})"), "HTTP 404 Not Found: {\"error\":{\"message\":\"\"}}");
}

TEST(Errors, RetryAfter) {
  int64_t now = 1445412480000;  // Wed, 21 Oct 2015 07:28:00 GMT
  auto wait = [&](net::Headers h) { return parse_retry_after_at(h, now); };
  EXPECT_EQ(wait({{"retry-after-ms", "1500"}}), 1500u);
  // Fractions of a millisecond are dropped, so 12.9 gives 12.
  EXPECT_EQ(wait({{"retry-after-ms", "12.9"}}), 12u);
  EXPECT_EQ(wait({{"Retry-After", "2"}}), 2000u);
  // 0.0004 s is 0.4 ms; a positive wait becomes at least 1 ms instead of vanishing as zero.
  EXPECT_EQ(wait({{"Retry-After", "0.0004"}}), 1u);
  EXPECT_EQ(wait({{"Retry-After", "0"}}), std::nullopt);
  // A zero in the millisecond header counts as no answer, so the seconds header is still consulted
  // and 3 s gives 3000.
  EXPECT_EQ(wait({{"retry-after-ms", "0"}, {"Retry-After", "3"}}), 3000u);
  EXPECT_EQ(wait({{"Retry-After", "Wed, 21 Oct 2015 07:29:00 GMT"}}), 60000u);
  EXPECT_EQ(wait({{"Retry-After", "Wed, 21 Oct 2015 07:29:00 +0000"}}), 60000u);
  // This date lies one minute before now, and a wait that is already over is reported as none.
  EXPECT_EQ(wait({{"Retry-After", "Wed, 21 Oct 2015 07:27:00 GMT"}}), std::nullopt);
  EXPECT_EQ(wait({{"Retry-After", "soon"}}), std::nullopt);
  EXPECT_EQ(wait({{"Retry-After", "2\x01"}}), std::nullopt);
  EXPECT_EQ(wait({}), std::nullopt);
}

TEST(Errors, StreamErrorsAndCodes) {
  EXPECT_EQ(error_event_message(nullptr), "Provider error");
  EXPECT_EQ(error_event_message(core::json::Json("model 'm' not found")), "model 'm' not found");
  EXPECT_EQ(error_event_message(core::json::Json(" ")), "Provider error");
  EXPECT_EQ(error_event_message(core::json::Json{{"type", "overloaded_error"}}), "overloaded_error");
  // When code and type are both present, the code goes into the parentheses.
  EXPECT_EQ(error_event_message(core::json::Json{{"message", "m"}, {"code", "c"}, {"type", "t"}}), "m (c)");
  // The reverse direction: the code is read back from the trailing parentheses, or from the whole
  // text when it is a single word. A space inside the parentheses or nothing between them gives no
  // code.
  EXPECT_EQ(error_event_code("Overloaded (overloaded_error)"), "overloaded_error");
  EXPECT_EQ(error_event_code("overloaded_error"), "overloaded_error");
  EXPECT_EQ(error_event_code("Overloaded (bad code)"), std::nullopt);
  EXPECT_EQ(error_event_code("Overloaded ()"), std::nullopt);
  EXPECT_EQ(error_event_code(""), std::nullopt);
  for (const char* t : {"503", "429", "RateLimited", "overloaded_error", "SERVER_ERROR"})
    EXPECT_TRUE(is_transient_stream_code(t)) << t;
  for (const char* f : {"400", "70000", "invalid_request"}) EXPECT_FALSE(is_transient_stream_code(f)) << f;
}

TEST(Errors, TransportSentences) {
  EXPECT_EQ(humanize_transport_error("  "), "Network error");
  EXPECT_EQ(humanize_transport_error("connection refused"),
            "Connection to the AI provider was refused. The provider may be down, or your network is blocking it. "
            "(connection refused)");
  EXPECT_EQ(humanize_transport_error("Operation timed out after 5 ms"),
            "The AI provider did not respond in time. Check your network and try again. (Operation timed out after 5 ms)");
  EXPECT_EQ(strip_url("error sending request for url (http://a/b)"), "error sending request");
  EXPECT_EQ(humanize_transport_error(strip_url("error sending request for url (http://a/b)")), "error sending request");
  net::TransportError te;
  // The last cause is the one reported, cut here from 300 to 200 characters.
  te.causes = {"outer", std::string(300, 'x')};
  EXPECT_EQ(transport_error_message(te), std::string(200, 'x'));
  // A blank last cause is passed over in favour of the one before it, which then gets its readable
  // sentence.
  te.causes = {"outer connection reset", " "};
  EXPECT_EQ(transport_error_message(te),
            "The connection to the AI provider was reset. Check your network and try again. (outer connection reset)");
  // The limit counts characters, not bytes: "hél" is three characters but four bytes in UTF-8.
  EXPECT_EQ(truncate_text("héllo", 3), "hél");
  EXPECT_EQ(truncate_text("ab", 3), "ab");
}
