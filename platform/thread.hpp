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

// Runs fn(i) for i in [0, count) on `count` threads and joins them all.
void run_scoped(std::size_t count, const std::function<void(std::size_t)>& fn,
                std::size_t stack = kThreadStack);

}  // namespace platform
