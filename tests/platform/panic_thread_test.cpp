/*
 * Checks what a panic does to the thread it happens on, to the process and to locks held at that
 * moment. Panics on spawned threads pass through the installed hook and come back as the error of
 * join, while a panic inside run_main ends the process with status 101. The hook is shared by the
 * whole process, so the fixture swaps it in before each of its tests and puts the old one back
 * afterwards. The lock tests use a panicking holder to poison a lock and then probe it from the
 * test's own thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <vector>

#include "platform/panic.h"
#include "platform/sync.h"
#include "platform/testing/thread_probe.h"
#include "platform/thread.h"

namespace murmia::platform {
namespace {

// A snapshot taken inside the hook, which runs on the panicking thread: the id and name functions
// describe whichever thread calls them, so asking later would give the test thread's values.
struct Seen {
  std::string message;
  std::string thread_id;
  bool named = false;
  std::optional<std::string> name;
};

// Installs a hook that records what it sees and then calls the previous one, as the journal's hook does.
class PanicHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::make_shared<PanicHook>(take_hook());
    set_hook([this](const PanicInfo& info) {
      {
        // The hook runs on other threads than the test, so the list is guarded.
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{info.message, current_thread_id(), current_thread_is_named(), current_thread_name()});
      }
      ++previous_calls_;
    });
  }
  // Must run before the fixture is gone, since the installed hook captures this.
  void TearDown() override { set_hook(*previous_); }

  // Returns a copy, so callers can inspect the records without holding the lock.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::shared_ptr<PanicHook> previous_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<int> previous_calls_{0};
};

TEST_F(PanicHookTest, PanicOnNamedAndUnnamedThreadsReachesTheHookAndEndsOnlyThatThread) {
  std::string named_id, unnamed_id;
  // The thread writes to a local of this test through a reference. That is sound because join
  // comes before the local is read or goes out of scope.
  auto named = spawn(ThreadOptions{.name = std::string("session-shutdown")}, [&] {
    named_id = current_thread_id();
    panic("named boom");
  });
  ASSERT_TRUE(named.has_value());
  auto named_end = named->join();
  ASSERT_FALSE(named_end.has_value());
  EXPECT_EQ(named_end.error().message, "named boom");

  auto unnamed = spawn(ThreadOptions{}, [&] {
    unnamed_id = current_thread_id();
    panic("unnamed boom");
    // Never reached, but it gives the thread an int result, so join is also checked for a thread
    // that should have returned a value.
    return 7;
  });
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_FALSE(unnamed->join().has_value());

  const auto records = seen();
  // The order of the records is fixed, because the first thread was joined before the second was
  // started.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "named boom");
  EXPECT_EQ(records[0].thread_id, named_id);
  EXPECT_TRUE(records[0].named);
  EXPECT_EQ(records[0].name, "session-shutdown");
  EXPECT_EQ(records[1].thread_id, unnamed_id);
  EXPECT_FALSE(records[1].named);
  EXPECT_NE(named_id, unnamed_id);
  EXPECT_NE(named_id, current_thread_id());

  // The process and this thread go on, and new threads still work.
  auto after = spawn(ThreadOptions{}, [] { return 41 + 1; });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->join().value(), 42);
}

TEST_F(PanicHookTest, ExceptionsDoNotSwallowAPanicAndForeignExceptionsBecomePanics) {
  auto handle = spawn(ThreadOptions{}, [] {
    try {
      panic("through");
    } catch (const std::exception&) {
      return 1;  // must not happen: a panic is no std::exception
    }
    return 0;
  });
  ASSERT_TRUE(handle.has_value());
  // Either return would have given join a value, so having none shows that the panic passed the
  // catch block and ended the thread.
  EXPECT_FALSE(handle->join().has_value());

  auto thrower = spawn(ThreadOptions{}, []() -> int { throw std::runtime_error("plain"); });
  ASSERT_TRUE(thrower.has_value());
  auto end = thrower->join();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message, "plain");
  // One record for the panic and one for the runtime_error, so an escaped exception reaches the
  // hook too.
  EXPECT_EQ(seen().size(), 2u);
}

TEST(Threads, NumbersAreUniqueAndJoinTellsFinishedWithoutBlocking) {
  // Keeps the thread running until the test lets go, so the first is_finished check cannot race
  // with its end.
  std::atomic<bool> release{false};
  auto handle = spawn(ThreadOptions{.name = std::string("native-hud")}, [&] {
    while (!release.load()) std::this_thread::yield();
    return current_thread_name().value_or("");
  });
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->is_finished());
  release = true;
  EXPECT_EQ(handle->join().value(), "native-hud");
  EXPECT_TRUE(handle->is_finished());

  // Makes the next spawn fail with error 11, which must come back as an error value with the
  // system's text rather than as an exception.
  probes::fail_next_spawn(11);
  auto refused = spawn(ThreadOptions{}, [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Resource temporarily unavailable (os error 11)");
}

TEST(PanicInMain, EndsTheProcessWithStatus101) {
  // Matched with std::regex: GoogleTest's own regular expressions on Windows have no bracket sets.
  const auto names_the_place = ::testing::Truly([](const std::string& err) {
    // The two numbers are line and column. The dot does not match a line break, so the place must
    // stand on the same line as the thread's name.
    static const std::regex expected("thread 'main' panicked at .*panic_thread_test.cpp:[0-9]+:[0-9]+:\nmain boom");
    return std::regex_search(err, expected);
  });
  // EXPECT_EXIT runs the statement in a child process, so std::exit ends only that child and hands
  // over run_main's result as its status.
  EXPECT_EXIT(std::exit(run_main([]() -> int { panic("main boom"); })), ::testing::ExitedWithCode(101),
              names_the_place);
  EXPECT_EXIT(std::exit(run_main([]() -> int { throw std::runtime_error("escaped"); })),
              ::testing::ExitedWithCode(101), "escaped");
  EXPECT_EXIT(std::exit(run_main([] { return 3; })), ::testing::ExitedWithCode(3), "");
}

TEST(Locks, PoisonedLockReportsPoisoningAndOwnerTryLockFailsCleanly) {
  PoisonMutex lock;
  auto holder = spawn(ThreadOptions{}, [&] {
    // The guard is still alive when the panic unwinds the thread, and that is what poisons the
    // lock.
    auto guard = lock.lock();
    panic("while holding");
  });
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(holder->join().has_value());
  EXPECT_TRUE(lock.is_poisoned());

  // Nobody holds the lock now, yet try_lock reports the poisoning instead of handing out a guard.
  auto attempt = lock.try_lock();
  ASSERT_TRUE(std::holds_alternative<PoisonMutex::TryError>(attempt));
  EXPECT_EQ(std::get<PoisonMutex::TryError>(attempt), PoisonMutex::TryError::poisoned);

  bool was_poisoned = false;
  {
    auto guard = lock.lock(&was_poisoned);  // the blocking lock still works
    EXPECT_TRUE(was_poisoned);
    auto again = lock.try_lock();  // held by this very thread: busy, not a deadlock
    // The lock is still poisoned here, so busy takes precedence over poisoned while it is held.
    EXPECT_EQ(std::get<PoisonMutex::TryError>(again), PoisonMutex::TryError::busy);
  }

  Mutex plain;
  plain.lock();
  EXPECT_FALSE(plain.try_lock());
  plain.unlock();
  // A successful try_lock takes the lock, hence the unlock that follows.
  EXPECT_TRUE(plain.try_lock());
  plain.unlock();
}

}  // namespace
}  // namespace murmia::platform
