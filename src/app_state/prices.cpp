/*
 * Adapts the model table to the session store's price callback: each call looks the model up
 * afresh and copies four prices across unconverted.
 */
#include "app_state/prices.hpp"

#include "llm/modelinfo.hpp"

namespace app_state {

stores::sessions::PriceLookup session_price_lookup() {
  return [](std::string_view model_id) {
    modelinfo::ModelInfo info = modelinfo::lookup(model_id);
    stores::sessions::ModelPrices p;
    p.input = info.input_price;
    p.output = info.output_price;
    p.cache_read = info.cache_read_price;
    p.cache_write = info.cache_write_price;
    return p;
  };
}

}  // namespace app_state
