// Running independent pieces of one job side by side on threads of the shared blocking pool.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// Runs fn(0) … fn(n - 1) on up to `most` threads (this one and helpers from the blocking
// pool; never more than the machine runs at once), each taking the next number not yet
// taken; returns when all are done. The calling thread works too, so the loop ends even when
// no helper gets a thread. fn must not throw.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t most = 8);

// As parallel_for, but fewer than `side_by_side` pieces run on this thread alone: for pieces
// so cheap that a short list is done before helpers would start.
void parallel_for_many(size_t n, const std::function<void(size_t)>& fn, size_t side_by_side = 128);

// As many threads as the machine runs at once: for work a user waits on that would keep the
// whole machine busy for a moment.
size_t machine_threads();

}  // namespace core
