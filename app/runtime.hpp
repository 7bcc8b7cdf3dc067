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
