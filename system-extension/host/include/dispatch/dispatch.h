/* Stand-in for the part of libdispatch that the extension and the stand-in
 * platform use: the main queue, work submitted to it, and dispatch_main()
 * serving it. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

dispatch_queue_t dispatch_get_main_queue(void);

/* Queues work to run on queue after the work already queued there. */
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

/* Serves the main queue on the calling thread for the rest of the process. */
__attribute__((__noreturn__)) void dispatch_main(void);

#ifdef __cplusplus
}
#endif
