/*
 * Asks for a tray from two libraries that cannot supply one and expects a null pointer and no
 * callback.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Tray, WithoutAnIndicatorLibraryThereIsNoTrayAndNoFailure) {
  int calls = 0;
  auto tray = desktop::Tray::create("", [&](const std::string&) { ++calls; },
                                    {"libtolvane-no-such-indicator.so.1", "libc.so.6"});  // libc lacks the entry points
  EXPECT_EQ(tray, nullptr);
  EXPECT_EQ(calls, 0);
}

}  // namespace
