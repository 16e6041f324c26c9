// The stand-in main queue as the other stand-ins use it: work written as a
// C++ callable, and whether the calling code runs as work of that queue.
#pragma once

#include <dispatch/dispatch.h>

#include <functional>

namespace zunor::host {

// Queues work on queue, after the work queued there before it.
void async(dispatch_queue_t queue, std::function<void()> work);

// Whether the calling code runs as work of the main queue.
bool onMainQueue();

}  // namespace zunor::host
