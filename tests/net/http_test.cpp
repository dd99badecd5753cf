#include <gtest/gtest.h>

#include "net/http.hpp"

TEST(NetHttp, DatesAndHeaders) {
  EXPECT_EQ(net::parse_http_date("Wed, 21 Oct 2015 07:28:00 GMT"), 1445412480);
  EXPECT_FALSE(net::parse_http_date("soon").has_value());
  net::Headers h = {{"Retry-After", "1"}, {"retry-after", "2"}};
  EXPECT_EQ(net::header_value(h, "RETRY-AFTER"), "2");
}
