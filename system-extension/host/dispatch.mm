#include <dispatch/dispatch.h>

#import <Foundation/Foundation.h>

#include "main_queue.hpp"
#include "record.hpp"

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
  static auto* queue = new dispatch_queue_s;  // lives as long as the process
  return queue;
}

extern "C" void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  zunor::host::async(queue, [context, work] { work(context); });
}

extern "C" void dispatch_main(void) {
  zunor::host::record("dispatch_main pools=" + std::to_string(zunor::host::openAutoreleasePools()));
  dispatch_queue_t queue = dispatch_get_main_queue();
  servingMainQueue = true;
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock guard(queue->lock);
      queue->ready.wait(guard, [queue] { return !queue->work.empty(); });
      next = std::move(queue->work.front());
      queue->work.pop_front();
    }
    // As on the platform, each piece of main-queue work runs in a pool of
    // its own, so what it autoreleases is released when it is done.
    @autoreleasepool {
      next();
    }
  }
}

namespace zunor::host {

void async(dispatch_queue_t queue, std::function<void()> work) {
  {
    std::lock_guard guard(queue->lock);
    queue->work.push_back(std::move(work));
  }
  queue->ready.notify_one();
}

bool onMainQueue() { return servingMainQueue; }

}  // namespace zunor::host
