#pragma once
// The hand-off of the hash workers' results to the scan's thread: a bounded
// channel that costs no system call per message while both sides are busy.
//
// Threading: any number of sending threads and one receiving thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quillvane_core::storage::duplicates {

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a sender facing a full channel keeps looking before it sleeps: the
// receiver is awake then and empties the channel within that time.
inline constexpr std::chrono::microseconds kBriefWait{200};

// Waits up to about kBriefWait for `ready`: spinning at first, then giving the
// processor away between looks. True once ready.
template <class Ready> bool wait_briefly(const Ready& ready) {
  for (int spin = 0; spin < 64; ++spin) {
    if (ready()) return true;
    cpu_relax();
  }
  const auto until = std::chrono::steady_clock::now() + kBriefWait;
  do {
    std::this_thread::yield();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

} // namespace detail

// A bounded channel from worker threads to one receiving thread. The receiver
// takes every waiting message at once and sleeps only on an empty channel; a
// sender facing a full channel first waits briefly, and sleeps only when that
// was not enough. Each side is woken only when it sleeps, so a hand-off costs
// no system call while both are busy.
template <class Message> class BoundedChannel {
public:
  BoundedChannel(std::size_t capacity, std::size_t senders)
      : senders_(senders), capacity_(capacity) {
    queue_.reserve(capacity);
  }
  // False when the receiver is gone.
  bool send(Message message) {
    const auto room = [&] {
      return size_.load(std::memory_order_acquire) < capacity_ ||
             receiver_gone_.load(std::memory_order_acquire);
    };
    if (!room()) detail::wait_briefly(room);
    std::unique_lock lock(mutex_);
    if (queue_.size() >= capacity_ && !receiver_gone_) {
      ++senders_sleeping_;
      not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_gone_; });
      --senders_sleeping_;
    }
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    size_.store(queue_.size(), std::memory_order_release);
    const bool wake = receiver_sleeping_;
    lock.unlock(); // a receiver woken under the lock would only wait for it again
    if (wake) not_empty_.notify_one();
    return true;
  }
  void sender_done() {
    std::unique_lock lock(mutex_);
    senders_.fetch_sub(1, std::memory_order_release);
    const bool wake = receiver_sleeping_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }
  // Moves every waiting result into `into` (emptied first); false once all
  // senders are done and nothing is left.
  bool receive(std::vector<Message>& into) {
    into.clear();
    std::unique_lock lock(mutex_);
    if (queue_.empty() && senders_.load(std::memory_order_relaxed) > 0) {
      receiver_sleeping_ = true;
      not_empty_.wait(
          lock, [&] { return !queue_.empty() || senders_.load(std::memory_order_relaxed) == 0; });
      receiver_sleeping_ = false;
    }
    if (queue_.empty()) return false;
    into.swap(queue_); // the emptied buffer of `into` becomes the queue
    size_.store(0, std::memory_order_release);
    const bool wake = senders_sleeping_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_.store(true, std::memory_order_release);
    not_full_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::vector<Message> queue_;
  // The queue's length and the senders still running, for the brief waits,
  // which look without the lock.
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> senders_;
  std::atomic<bool> receiver_gone_{false};
  bool receiver_sleeping_ = false;
  std::size_t senders_sleeping_ = 0;
  std::size_t capacity_;
};

} // namespace quillvane_core::storage::duplicates
