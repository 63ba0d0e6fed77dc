#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/detail/thread_slot.h"
#include "platform/ranked_mutex.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

// What the destructors saw: each object must still hold what its thread put there when its thread ends.
struct Ends {
  std::mutex mutex;
  std::vector<std::string> seen;
};
Ends& ends() {
  static Ends e;
  return e;
}

constexpr std::uint64_t intact = 0x4d75726d69614f4bULL;

struct Owned {
  std::uint64_t mark = intact;
  std::string text;
  std::vector<int> numbers;
  ~Owned() {
    std::lock_guard lock(ends().mutex);
    ends().seen.push_back(mark == intact ? text + "/" + std::to_string(numbers.size()) : "broken");
  }
};

detail::ThreadSlot<Owned>& slot() {
  static auto* s = new detail::ThreadSlot<Owned>;
  return *s;
}

TEST(ThreadSlotTest, EachThreadHasItsOwnObjectFreedIntactWhenTheThreadEnds) {
  { std::lock_guard lock(ends().mutex); ends().seen.clear(); }
  EXPECT_EQ(slot().find(), nullptr);
  Owned& mine = slot().get();
  mine.text = "main";
  constexpr int threads = 40;
  std::vector<std::string> expected;
  for (int i = 0; i < threads; ++i) {
    // Longer than any short-string buffer, so the string owns heap memory that the end of the thread frees.
    std::string text = "thread " + std::to_string(i) + " with a name longer than a short string holds";
    expected.push_back(text + "/" + std::to_string(i + 1));
    std::thread t([&, text, i] {
      EXPECT_EQ(slot().find(), nullptr);
      Owned& own = slot().get();
      EXPECT_EQ(&own, &slot().get());
      EXPECT_NE(&own, &mine);
      own.text = text;
      own.numbers.assign(static_cast<std::size_t>(i + 1), i);
    });
    t.join();
  }
  std::lock_guard lock(ends().mutex);
  EXPECT_EQ(ends().seen, expected);
  EXPECT_EQ(mine.text, "main");
}

// The per-thread state of the platform's own threads and locks outlives many short threads: each names itself,
// takes and lets go ranked locks in order, and ends.
TEST(ThreadSlotTest, ShortThreadsWithNamesAndRankedLocksEndCleanly) {
  RankedMutex outer(10, "slot test outer");
  RankedMutex inner(20, "slot test inner");
  std::atomic<int> ran{0};
  for (int i = 0; i < 60; ++i) {
    auto started = spawn(ThreadOptions{.name = std::string("slot-test-thread-with-a-long-name-") + std::to_string(i)}, [&, i] {
      std::lock_guard a(outer);
      std::lock_guard b(inner);
      if (current_thread_name() == "slot-test-thread-with-a-long-name-" + std::to_string(i)) ++ran;
    });
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->join().has_value());
  }
  EXPECT_EQ(ran.load(), 60);
}

}  // namespace
}  // namespace murmia::platform
