// The image-input probe: one tiny chat request carrying a one-pixel picture tells whether an
// OpenAI-compatible model accepts images.
#pragma once

#include <optional>

#include "llm/types.hpp"
#include "net/http.hpp"

namespace llm::probe {

// A 1x1 red PNG (alpha 127) as a data URL.
inline constexpr const char* kTestImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// True when the model took the image (2xx), false when a 400 says it cannot read images,
// nullopt without a verdict: another protocol, no reply, a cancelled exchange or any
// other answer. The request is bounded by a 20-second time-out.
std::optional<bool> probe_image_support(const LlmConfig& config, net::Cancel cancel = {});

}  // namespace llm::probe
