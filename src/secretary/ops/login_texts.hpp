// The texts that arrived on the Zaderurud's own phone, as the phone's plugin reports them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"

namespace secretary::login {

// (kind, text) pairs from the plugin tool "mobile_recent_texts" ({"limit"}, with "since_ms"
// when it is above 0), in the order given; empty when no plugin owns the tool, the call fails or the answer is not JSON
// with a "texts" array.
std::vector<std::pair<std::string, std::string>> phone_recent_texts(app_state::AppState& state, int64_t since_ms,
                                                                    size_t limit);

}  // namespace secretary::login
