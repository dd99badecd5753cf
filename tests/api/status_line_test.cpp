// The status line of every answer carries the registered reason phrase of its code.
#include <gtest/gtest.h>

#include "api/http/http.hpp"
#include "api/http/wire.hpp"

TEST(StatusLine, EveryStatusTheServerSendsHasItsStandardPhrase) {
  const std::pair<int, std::string> cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {204, "HTTP/1.1 204 No Content\r\n"},
      {303, "HTTP/1.1 303 See Other\r\n"},
      {307, "HTTP/1.1 307 Temporary Redirect\r\n"},
      {308, "HTTP/1.1 308 Permanent Redirect\r\n"},
      {411, "HTTP/1.1 411 Length Required\r\n"},
      {413, "HTTP/1.1 413 Content Too Large\r\n"},
      {416, "HTTP/1.1 416 Range Not Satisfiable\r\n"},
      {503, "HTTP/1.1 503 Service Unavailable\r\n"},
      // A code without a registered phrase keeps the separating blank and no invented words.
      {299, "HTTP/1.1 299 \r\n"},
  };
  for (const auto& [status, line] : cases) {
    api::Response res = api::Response::empty(status);
    const std::string head = api::wire::serialize_head(res, 0, false, false);
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), line) << status;
  }
}
