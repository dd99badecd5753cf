// A guard against running out of thread stack in the recursive parts of the interpreter
// (parsers, evaluator). Depth counters bound the nesting in ordinary builds; this guard
// measures the stack that is really left, whatever the frame sizes of the build and the
// stack size of the calling thread, so hostile input ends with an error sentence.
#pragma once

namespace executor::stack_guard {

// True when less than a safety reserve (256 KiB, or a quarter of a small stack) of this
// thread's stack is left.
bool nearly_exhausted();

}  // namespace executor::stack_guard
