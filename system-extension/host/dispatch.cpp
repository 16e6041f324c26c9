/*
 * Implements the libdispatch calls as a mutex-guarded deque of functions. dispatch::async appends
 * work and wakes a waiter, and dispatch_main runs queued work in order, forever, on its calling
 * thread. The main queue is the only queue created here. servingMainQueue lets onMainQueue tell
 * whether the caller is the thread inside dispatch_main.
 */
#include <dispatch/dispatch.h>

#include <objc/runtime.hpp>
#include <zunor_host/record.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct dispatch_queue_s {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> work;
};

namespace {

thread_local bool servingMainQueue = false;

}  // namespace

extern "C" dispatch_queue_t dispatch_get_main_queue(void) {
  // Allocated on the first call and never deleted; every later call returns the same queue.
  static dispatch_queue_s* queue = new dispatch_queue_s;  // lives as long as the process
  return queue;
}

extern "C" void dispatch_async_f(dispatch_queue_t queue, void* context,
                                 dispatch_function_t work) {
  dispatch::async(queue, [context, work] { work(context); });
}

extern "C" void dispatch_main(void) {
  zunor::host::record("dispatch_main pools=" + std::to_string(objc::autoreleasePoolDepth()));
  dispatch_queue_t queue = dispatch_get_main_queue();
  servingMainQueue = true;
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock guard(queue->lock);
      // The predicate makes the wait survive spurious wakeups and returns at once when work is
      // already queued.
      queue->ready.wait(guard, [queue] { return !queue->work.empty(); });
      next = std::move(queue->work.front());
      queue->work.pop_front();
    }
    // The lock is released before next runs, so that work can queue more work without deadlocking
    // on the queue's mutex.
    next();
  }
}

namespace dispatch {

void async(dispatch_queue_t queue, std::function<void()> work) {
  {
    std::lock_guard guard(queue->lock);
    queue->work.push_back(std::move(work));
  }
  // Notifying after the lock is dropped lets the woken thread take it straight away.
  queue->ready.notify_one();
}

// True only on the thread inside dispatch_main, since the flag is thread_local.
bool onMainQueue() { return servingMainQueue; }

}  // namespace dispatch
