#include "state/prices.hpp"

namespace models {

// The model information table (modelinfo::lookup) belongs to the LLM client. Until it is
// connected here, every id is one the table does not hold, and such an id gets the table's
// default row: input 2, output 8, cache read 0.5, cache write 2 per million tokens.
stores::sessions::PriceLookup session_price_lookup() {
  return [](std::string_view) {
    stores::sessions::ModelPrices p;
    p.input = 2;
    p.output = 8;
    p.cache_read = 0.5;
    p.cache_write = 2;
    return p;
  };
}

}  // namespace models
