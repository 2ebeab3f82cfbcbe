// The library's event thread: a timer runs at its due time, never before,
// also when it is due before every item already waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/runtime.h"

using QUORVELA::wire::Runtime;
using Clock = Runtime::Clock;
using std::chrono::milliseconds;

TEST(RuntimeTest, TimersRunAtTheirTimeWhateverTheOrderTheyCameIn) {
  Runtime& rt = Runtime::instance();
  const uint64_t owner = rt.new_owner();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, Clock::time_point>> ran;  // (due in ms, when it ran)
  const auto t0 = Clock::now();
  // First a timer due far off (it never runs here), then the others latest
  // first, while the thread sleeps until the earliest one so far: each new
  // one is due before all that wait. A thread that kept sleeping until the
  // earliest it knew of would run them all a minute late.
  constexpr int kFarMs = 60000;
  for (int due_ms : {kFarMs, 700, 450, 300, 180}) {
    rt.schedule(owner, t0 + milliseconds(due_ms), [&, due_ms] {
      std::lock_guard<std::mutex> lk(m);
      ran.emplace_back(due_ms, Clock::now());
      cv.notify_all();
    });
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::unique_lock<std::mutex> lk(m);
  // Far beyond any delay of a loaded machine, far short of the far timer.
  const bool all_ran = cv.wait_for(lk, milliseconds(kFarMs / 2), [&] { return ran.size() == 4; });
  lk.unlock();
  rt.cancel_owner(owner);
  ASSERT_TRUE(all_ran) << "the timers due before the far one waited for it";
  std::vector<int> order;
  for (auto& [due_ms, at] : ran) {
    order.push_back(due_ms);
    EXPECT_GE(at, t0 + milliseconds(due_ms)) << "the timer due at " << due_ms << " ms ran early";
  }
  EXPECT_EQ(order, (std::vector<int>{180, 300, 450, 700}));
}
