// The address under which plugin processes call back into this process's API. It starts
// as the default port's address and is set once the serving port is known.
#pragma once

#include <string>

namespace app_state {

inline constexpr const char* kDefaultPluginHostUrl = "http://127.0.0.1:8090";

std::string plugin_host_url();
void set_plugin_host_url(std::string url);

}  // namespace app_state
