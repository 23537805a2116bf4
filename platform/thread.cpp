// pthreads directly: std::thread cannot set a stack size. The threads of
// run_scoped are kept parked between calls and reused.
#include "platform/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

namespace {

std::atomic<std::size_t> started_count{0}, running{0}, most_running{0};

// One run handed to a thread other than its caller's, counted while it lasts.
class Counted {
 public:
  Counted() {
    const std::size_t now = running.fetch_add(1) + 1;
    for (std::size_t most = most_running.load(); most < now && !most_running.compare_exchange_weak(most, now);) {
    }
  }
  ~Counted() { running.fetch_sub(1); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

pthread_t start(std::function<void()> fn, std::size_t stack, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) die("pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, stack) != 0) die("cannot set thread stack size");
  if (detached && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
    die("cannot make a detached thread");
  auto* boxed = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, boxed);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete boxed;
    die("cannot start thread: error " + std::to_string(rc));
  }
  return t;
}

// Threads of run_scoped, parked between calls: a program that fans out often
// (discovery does so a hundred times) would otherwise spend much of its time
// starting and ending threads. A call takes idle threads and starts new ones
// when none is idle, so nested calls never wait for a thread. The threads
// live as long as the program.
class Parked {
 public:
  void run(std::function<void()> task) {
    std::unique_lock<std::mutex> hold(lock_);
    if (idle_.empty()) {
      auto* w = new Worker{{}, std::move(task)};
      hold.unlock();
      start([this, w] { serve(*w); }, kThreadStack, true);
      return;
    }
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    w->wake.notify_one();
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;  // empty while idle
  };

  void serve(Worker& w) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      w.wake.wait(hold, [&] { return bool(w.task); });
      std::function<void()> task = std::move(w.task);
      w.task = nullptr;
      hold.unlock();
      task();
      hold.lock();
      idle_.push_back(&w);
    }
  }

  std::mutex lock_;
  std::vector<Worker*> idle_;
};

Parked& parked() {
  static Parked* p = new Parked;  // never destroyed: its threads outlive every static
  return *p;
}

// fn(i) for every i in [0, count) on parked threads, except that fn(0) runs
// on the calling thread when `caller_first`; returns when all have finished.
void fan_out(std::size_t count, bool caller_first, const std::function<void(std::size_t)>& fn) {
  const std::size_t first = caller_first && count > 0 ? 1 : 0;
  started_count.fetch_add(count - first, std::memory_order_relaxed);
  std::mutex lock;
  std::condition_variable finished;
  std::size_t left = count - first;
  for (std::size_t i = first; i < count; ++i)
    parked().run([&, i] {
      {
        const Counted run;
        fn(i);
      }
      std::lock_guard<std::mutex> hold(lock);
      if (--left == 0) finished.notify_one();
    });
  if (first == 1) fn(0);
  std::unique_lock<std::mutex> hold(lock);
  finished.wait(hold, [&] { return left == 0; });
}

}  // namespace

Thread::Thread(std::function<void()> fn, std::size_t stack) {
  started_count.fetch_add(1, std::memory_order_relaxed);
  auto run = [fn = std::move(fn)] {
    const Counted counted;
    fn();
  };
  handle_ = static_cast<unsigned long>(start(std::move(run), stack, false));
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
  if (stack != kThreadStack) {
    std::vector<Thread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&fn, i] { fn(i); }, stack);
    for (auto& t : threads) t.join();
    return;
  }
  fan_out(count, false, fn);
}

void run_pair(bool beside, const std::function<void()>& a, const std::function<void()>& b) {
  if (!beside) {
    a();
    b();
    return;
  }
  Thread other(b);
  a();
  other.join();
}

void parallel_for(std::size_t count, std::size_t threads, std::size_t chunk,
                  const std::function<void(std::size_t)>& fn) {
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t runs = (count + chunk - 1) / chunk;
  const std::size_t workers = std::min(std::max<std::size_t>(threads, 1), runs);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  // The calling thread takes runs too, so the work goes on while the parked
  // threads wake up.
  std::atomic<std::size_t> cursor{0};
  fan_out(workers, true, [&](std::size_t) {
    for (std::size_t from; (from = cursor.fetch_add(chunk, std::memory_order_relaxed)) < count;)
      for (std::size_t i = from, to = std::min(count, from + chunk); i < to; ++i) fn(i);
  });
}

ThreadCounts thread_counts() { return {started_count.load(), most_running.load()}; }

void reset_most_threads_at_once() { most_running.store(running.load()); }

}  // namespace platform
