// Stand-in for the part of libdispatch the extension and the platform use:
// the main queue, work submitted to it, and dispatch_main() serving it.
#pragma once

extern "C" {

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

dispatch_queue_t dispatch_get_main_queue(void);

// Queues work to run on queue after the work already queued there.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// Serves the main queue on the calling thread for the rest of the process.
[[noreturn]] void dispatch_main(void);
}

#include <functional>

namespace dispatch {

// The platform's work items, written as C++ callables.
void async(dispatch_queue_t queue, std::function<void()> work);

// Whether the calling code runs as work of the main queue.
bool onMainQueue();

}  // namespace dispatch
