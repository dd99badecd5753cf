// Waiting from the interpreter's thread for a tool body that may take long (a question to the
// user, a web request, a tool server): the body runs on the shared blocking pool, which adds
// a thread whenever every pooled one is busy, so any number of code actions can wait at once
// without holding each other up. The wait ends as soon as the run's interrupt flag is set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace agent::host {

// The body's text; the error "Agent interrupted." when the flag is set before, during or right
// after the wait (a body that ends because of the stop, such as a question dismissed by it,
// still counts as stopped); a body that throws gives "tool task failed: {what}". A body cut
// short by a stop runs on to its own end on its pooled thread; nobody reads its answer.
core::Result<std::string> drive(const std::shared_ptr<std::atomic<bool>>& interrupt,
                                std::function<std::string()> body);

}  // namespace agent::host
