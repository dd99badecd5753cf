// A private desktop for tests: an Xvfb display on a free display number and a session bus
// from dbus-run-session, both started here and always stopped when the object goes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"

namespace testing_support {

class DesktopSession {
 public:
  // The reason why no desktop can be made (a missing program, a start failure), or
  // nullopt with `session` filled. With `end_with_last_client` the display also ends when
  // its last client disconnects, so a test process that connects and then crashes takes
  // it along.
  static std::optional<std::string> start(std::optional<DesktopSession>& session, bool end_with_last_client = false);
  ~DesktopSession();
  DesktopSession(DesktopSession&&) = default;
  DesktopSession& operator=(DesktopSession&&) = default;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS, plus settings that keep GTK from starting the
  // accessibility bus.
  std::vector<std::pair<std::string, std::string>> env() const;

  // Runs a program against this display and collects its output (10 s limit).
  core::process::Output run(std::vector<std::string> argv) const;

 private:
  DesktopSession() = default;
  core::process::Child xvfb_;
  core::process::Child bus_child_;
  std::string display_;
  std::string bus_;
};

// Reads one line from `fd` within `timeout_ms`; nullopt on time-out or end of stream.
std::optional<std::string> read_line(int fd, int timeout_ms);

}  // namespace testing_support
