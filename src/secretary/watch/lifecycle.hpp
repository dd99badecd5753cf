// When the Zaderurud's watchers run: spawn_daemon starts the watcher of one application
// channel (one per channel, the registry checked and filled under one lock); ensure_running
// brings every company's Zaderurud into shape at start-up and when a company switches it on;
// mark_logged_out turns a connected application whose session was lost into a disconnected
// one and tells the user. The watchers end in daemon::shutdown_all with the browsers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "secretary/watch/loop.hpp"

namespace secretary::daemon {

// Starts the channel's watcher unless the channel is missing, its company's Zaderurud is off
// or a watcher is registered for it. Never fails visibly; returns at once.
void spawn_daemon(const std::shared_ptr<app_state::AppState>& app, const std::string& channel_id,
                  WatcherOptions options = {});

// The start-up sweep: staff files, group backfill, workspace assignments, the channel repair
// (channels of deleted apps removed, capabilities refreshed), stale profile locks cleared for
// apps not watched, and for every connected app its headless browser opened and its watcher
// started, those last two in the background. Returns before the background work ends.
void ensure_running(const std::shared_ptr<app_state::AppState>& app, WatcherOptions options = {});

// A connected application whose session was lost: "disconnected" with the reason, its channel
// removed, "secretary.logged_out" emitted and the user told on another connected app of the
// company. Nothing when the app is missing or not connected.
void mark_logged_out(app_state::AppState& app, std::string_view company_id, std::string_view app_id);

// The text the record carries after a logout, and the message the user gets.
std::string logged_out_error(std::string_view title);
std::string logged_out_notice(std::string_view title);

}  // namespace secretary::daemon
