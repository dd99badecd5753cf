// The text of a failed transfer for an outbound failure: its descriptions from the outermost
// to the innermost, each once, joined with ": ".
#pragma once

#include <string>

#include "net/http.hpp"

namespace connectors::runtime {

inline std::string transfer_text(const net::TransportError& e) {
  std::string text;
  for (const auto& c : e.causes) {
    if (c.empty() || text.find(c) != std::string::npos) continue;
    if (!text.empty()) text += ": ";
    text += c;
  }
  return text.empty() ? std::string("request failed") : text;
}

}  // namespace connectors::runtime
