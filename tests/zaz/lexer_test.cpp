#include <gtest/gtest.h>
#include "zaz/lexer.hpp"
TEST(ZazLexer, Placeholder) { EXPECT_EQ(zaz::discover::shell_split("a b").size(), 2u); }
