#include "executor/stack_guard.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace executor::stack_guard {

namespace {

constexpr uintptr_t kReserve = 256u << 10;

// The address below which this thread's stack counts as nearly used up: its lowest address
// (stacks grow down on the supported platforms) plus a reserve for the work done at the
// deepest point (a quarter of the stack on small stacks). 0 when the stack cannot be
// found, which disables the guard.
uintptr_t stack_limit() {
  thread_local uintptr_t limit = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* addr = nullptr;
    size_t size = 0;
    uintptr_t result = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      uintptr_t reserve = size / 4 < kReserve ? size / 4 : kReserve;
      result = reinterpret_cast<uintptr_t>(addr) + reserve;
    }
    pthread_attr_destroy(&attr);
    return result;
  }();
  return limit;
}

}  // namespace

bool nearly_exhausted() {
  uintptr_t limit = stack_limit();
  if (limit == 0) return false;
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit;
}

}  // namespace executor::stack_guard
