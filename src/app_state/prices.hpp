// The model prices the session store uses to recompute message costs.
#pragma once

#include "stores/sessions.hpp"

namespace app_state {

// The model information table's prices, as the session store takes them.
stores::sessions::PriceLookup session_price_lookup();

}  // namespace app_state
