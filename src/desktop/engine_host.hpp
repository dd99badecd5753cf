// The browser engine's reach into GTK: the window and webview operations behind
// browser_agent::adapter::APP_HANDLE, carried out on the event-loop thread, and the
// embedded UI runtime that gives the headless manager such a loop on a thread of its own.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "browser_agent/adapter/app_handle.hpp"

namespace desktop {

class GtkEngineHost;

// The handle of this process's GTK loop (created on first use, on the loop's thread).
std::shared_ptr<GtkEngineHost> make_engine_host();

// Fills the application handle with this process's GTK loop (the desktop window's setup).
void install_engine_host();

// Makes `window` known to the engine under `label`; `stage` is the fixed container inside
// it where child webviews go. Call on the event-loop thread.
void register_host_window(GtkEngineHost& host, const std::string& label, GtkWidget* window, GtkWidget* stage);

// Puts `content` into `window` as its filling child with a layer above it where the engine's
// docked webview goes, and makes the window known to the engine as "main". The layer lets
// input through wherever no webview is, so `content` stays usable around the docked view.
// Call on the event-loop thread once the application handle is filled.
void attach_main_window(GtkWidget* window, GtkWidget* content);

// Starts the thread "tolvane-ui-runtime" running a GTK loop and fills the application
// handle from it; returns at once. Without a display it writes the unavailable line to
// standard error and the process runs on without a UI runtime.
void spawn_embedded_ui_runtime();

// Ends the embedded runtime's loop and joins its thread (nothing when none runs).
void stop_embedded_ui_runtime();

}  // namespace desktop
