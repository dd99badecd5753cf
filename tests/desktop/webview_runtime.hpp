// The WebKitGTK engine tests' common start: a private Xvfb display whose environment the
// process takes on, the embedded UI runtime started on it, and an engine window shown at a
// page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "browser_agent/adapter/webview_backend.hpp"
#include "desktop/engine_host.hpp"
#include "desktop_session.hpp"

namespace webview_runtime {

// Starts the display and the UI runtime; the reason to skip when no desktop can be made.
inline std::optional<std::string> start(std::optional<testing_support::DesktopSession>& session) {
  if (auto why = testing_support::DesktopSession::start(session)) return why;
  for (auto& [k, v] : session->env()) ::setenv(k.c_str(), v.c_str(), 1);
  // WebKit's sandbox cannot start as root inside the test container.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  desktop::spawn_embedded_ui_runtime();
  for (int i = 0; i < 500 && !browser_agent::adapter::app_handle(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::nullopt;
}

// The engine kept under `data_dir`, in its own shown window (so the page has a real viewport),
// navigated to `url`; null when there is no engine.
inline std::shared_ptr<browser_agent::adapter::TauriWebviewBackend> shown_engine_at(const std::filesystem::path& data_dir,
                                                                                   const std::string& url) {
  auto e = browser_agent::adapter::TauriWebviewBackend::get_or_create(true, data_dir);
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  if (!e) return nullptr;
  EXPECT_TRUE((*e)->show_window());
  auto page = (*e)->navigate(url, false);
  EXPECT_TRUE(page) << (page ? "" : page.error().message);
  return *e;
}

}  // namespace webview_runtime
