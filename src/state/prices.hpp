// The model prices the session store uses to recompute message costs.
#pragma once

#include "stores/sessions.hpp"

namespace models {

// The one place the model information table reaches the session store.
stores::sessions::PriceLookup session_price_lookup();

}  // namespace models
