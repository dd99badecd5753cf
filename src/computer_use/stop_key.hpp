// The safety stop of desktop control: while an agent run may drive the desktop, the key
// chord Ctrl+Shift+Space is grabbed on the X display and, when pressed, sets that run's
// interrupt flag. The grab is released (and its thread joined) when the object goes.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/result.hpp"

namespace computer_use {

class StopKey {
 public:
  // Grabs the chord on the display named by DISPLAY; an error text when the display cannot
  // be opened or another client holds the chord.
  static core::Result<std::unique_ptr<StopKey>> grab(std::shared_ptr<std::atomic<bool>> interrupt);
  ~StopKey();
  StopKey(const StopKey&) = delete;
  StopKey& operator=(const StopKey&) = delete;

 private:
  StopKey() = default;
  struct Conn;
  std::unique_ptr<Conn> conn_;
  std::jthread thread_;
};

}  // namespace computer_use
