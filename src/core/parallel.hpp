// Running independent pieces of one job side by side on short-lived threads.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// Runs fn(0) … fn(n - 1) on up to eight threads (this one and helpers from the blocking
// pool), each taking the next number not yet taken; returns when all are done. The calling
// thread works too, so the loop ends even when no helper gets a thread. fn must not throw.
void parallel_for(size_t n, const std::function<void(size_t)>& fn);

}  // namespace core
