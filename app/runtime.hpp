#pragma once
// The asynchronous runtime of the command layer: a few worker threads that
// read arguments, map errors and write answers, and the blocking pool on which
// every command body runs as one job. Disk, registry and process work never
// runs on the workers.
#include <cstddef>
#include <functional>
#include <memory>

namespace quillvane_lib::runtime {

using Job = std::move_only_function<void()>;

// The allocator's arenas of this process, fixed at start-up before any thread
// of ours exists. Command bodies run on the blocking pool, but the walks and
// the hashing start threads of their own for each operation, and glibc gives
// threads arenas of their own (up to eight per core) whose freed memory it
// seldom hands back: the resident size then grows with every analysis. One
// shared arena keeps it flat (bench/memory_compare). A MALLOC_ARENA_MAX set in
// the environment is left to rule.
inline constexpr int kAllocatorArenas = 1;
void limit_allocator_arenas();

class Runtime {
public:
  // Zero picks a size from the machine's parallelism.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `job` on a worker thread.
  void spawn(Job job);
  // Runs `job` on the blocking pool.
  void spawn_blocking(Job job);
  // Stops taking work and waits for the running jobs.
  void shutdown();

private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

} // namespace quillvane_lib::runtime
