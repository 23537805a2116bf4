// Threads with an explicit stack size. Every thread of the kit runs with a
// 2 MiB stack so deep recursion behaves the same on every host; a thread that
// cannot be started or joined is a broken invariant and aborts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

constexpr std::size_t kThreadStack = 2u << 20;

class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> fn, std::size_t stack = kThreadStack);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins when still joinable

  bool joinable() const { return started_; }
  void join();

 private:
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Runs fn(i) for i in [0, count), each on a thread of its own, and returns
// when all have finished. With the default stack the threads are parked
// ones, started once and reused by later calls.
void run_scoped(std::size_t count, const std::function<void(std::size_t)>& fn,
                std::size_t stack = kThreadStack);

// Runs a and b, side by side when `beside` holds (b on a thread of its own),
// else a first, and returns when both have finished.
void run_pair(bool beside, const std::function<void()>& a, const std::function<void()>& b);

// Runs fn(i) once for every i in [0, count) on up to `threads` threads, the
// calling one among them, which take runs of `chunk` indices in turn from one
// shared cursor, so uneven items still spread; with one thread or one run it
// all happens on the calling thread. Each fn(i) must only write what belongs
// to i.
void parallel_for(std::size_t count, std::size_t threads, std::size_t chunk,
                  const std::function<void(std::size_t)>& fn);

// Work handed to threads other than the calling one: every Thread, and every
// run that run_scoped, parallel_for or run_pair give to a thread of their own.
// `started` counts them since the program began; `most_at_once` is the most
// that ran at the same time since the last reset. Tests read them to check
// that a step keeps to its worker bound.
struct ThreadCounts {
  std::size_t started = 0;
  std::size_t most_at_once = 0;
};
ThreadCounts thread_counts();
void reset_most_threads_at_once();

}  // namespace platform
