// The counts of work handed to other threads, which tests of worker bounds
// rely on: each helper and shape, with runs that wait for each other so that
// every one that was given a thread of its own is running at the same time.
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

// A run that waits until `together` runs have begun (at most a second), so
// that runs given threads of their own overlap.
std::function<void(std::size_t)> meeting(std::atomic<std::size_t>& arrived, std::size_t together) {
  return [&arrived, together](std::size_t) {
    ++arrived;
    for (int k = 0; k < 1000 && arrived.load() < together; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
}

TEST(ThreadCounts, StartedAndMostAtOnce) {
  struct Case {
    const char* name;
    std::function<void(std::atomic<std::size_t>&)> run;
    std::size_t started, most;
  };
  const Case cases[] = {
      {"parallel_for on one thread", [](auto& a) { parallel_for(8, 1, 1, meeting(a, 1)); }, 0, 0},
      {"parallel_for on three threads", [](auto& a) { parallel_for(3, 3, 1, meeting(a, 3)); }, 2, 2},
      {"parallel_for with fewer runs than threads", [](auto& a) { parallel_for(2, 8, 1, meeting(a, 2)); }, 1, 1},
      {"run_scoped", [](auto& a) { run_scoped(4, meeting(a, 4)); }, 4, 4},
      {"run_pair one after the other", [](auto& a) { run_pair(false, [&] { meeting(a, 1)(0); }, [&] { meeting(a, 1)(1); }); }, 0, 0},
      {"run_pair side by side", [](auto& a) { run_pair(true, [&] { meeting(a, 2)(0); }, [&] { meeting(a, 2)(1); }); }, 1, 1},
      {"a thread", [](auto& a) { Thread t([&] { meeting(a, 1)(0); }); }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_most_threads_at_once();
    const std::size_t before = thread_counts().started;
    std::atomic<std::size_t> arrived{0};
    c.run(arrived);
    EXPECT_EQ(thread_counts().started - before, c.started);
    EXPECT_EQ(thread_counts().most_at_once, c.most);
  }
}

}  // namespace
}  // namespace platform
