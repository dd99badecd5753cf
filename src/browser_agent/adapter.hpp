// The agent browser's engine as the tools hold it: the engine interface and the webview engine
// come from adapter/ (the interface runtime registers its application handle there).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_agent/adapter/app_handle.hpp"
#include "browser_agent/adapter/backend.hpp"
#include "browser_agent/adapter/webview_backend.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"

namespace browser_agent::adapter {

using Answer = TextResult;

// The process-wide engine handle.
struct TauriBrowserAdapter {
  std::shared_ptr<BrowserBackend> backend;
  bool persistent = false;
};

}  // namespace browser_agent::adapter
