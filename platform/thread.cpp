// pthreads directly: std::thread cannot set a stack size.
#include "platform/thread.hpp"

#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> fn, std::size_t stack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) die("pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, stack) != 0) die("cannot set thread stack size");
  auto* boxed = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    die("cannot start thread: error " + std::to_string(rc));
  }
  handle_ = static_cast<unsigned long>(t);
  started_ = true;
}

Thread::Thread(Thread&& o) noexcept : handle_(o.handle_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (started_) join();
    handle_ = o.handle_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

void Thread::join() {
  if (!started_) return;
  int rc = pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) die("cannot join thread: error " + std::to_string(rc));
  started_ = false;
}

void run_scoped(std::size_t count, const std::function<void(std::size_t)>& fn, std::size_t stack) {
  std::vector<Thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&fn, i] { fn(i); }, stack);
  for (auto& t : threads) t.join();
}

}  // namespace platform
