#include "app/runtime.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <malloc.h>
#include <thread>

namespace quillvane_lib::runtime {

struct Runtime::Pools {
  Pools(std::size_t workers, std::size_t blocking) : workers(workers), blocking(blocking) {}
  asio::thread_pool workers;
  asio::thread_pool blocking;
};

namespace {
std::size_t parallelism() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
} // namespace

void limit_allocator_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : pools_(std::make_unique<Pools>(
          workers ? workers : std::min<std::size_t>(parallelism(), 4),
          // Bodies block on disks and child processes; the
          // coordinator keeps exclusive work to one at a time, so
          // a generous fixed pool never starves a short command.
          blocking_threads ? blocking_threads : std::max<std::size_t>(16, parallelism() * 2))) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(Job job) {
  if (pools_) asio::post(pools_->workers, std::move(job));
}

void Runtime::spawn_blocking(Job job) {
  if (pools_) asio::post(pools_->blocking, std::move(job));
}

void Runtime::shutdown() {
  if (!pools_) return;
  if (pools_->workers.get_executor().running_in_this_thread() ||
      pools_->blocking.get_executor().running_in_this_thread()) {
    // The last holder let go from inside a pool: a thread cannot join itself,
    // so the pools are stopped and left to the process.
    pools_->workers.stop();
    pools_->blocking.stop();
    (void)pools_.release();
    return;
  }
  pools_->blocking.join();
  pools_->workers.join();
  pools_.reset();
}

} // namespace quillvane_lib::runtime
