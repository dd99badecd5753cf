// One HTTP or HTTPS request of a plugin script (tvp.http): options as JSON text in, the
// result record as JSON text out; every failure is a record with "ok" false, never a throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace plugins::quickjs {

// Bounds of one exchange: the whole request (connect, TLS, redirects, body), the redirects
// followed, and the largest body read. Tests lower the time.
struct PluginHttpLimits {
  std::chrono::milliseconds time{90000};
  int max_redirects = 10;
  uint64_t max_body = 128ull << 20;
};
void set_plugin_http_limits(PluginHttpLimits limits);
PluginHttpLimits plugin_http_limits();

std::string tv_http(std::string_view url, std::string_view init_json, std::stop_token stop = {});

}  // namespace plugins::quickjs
