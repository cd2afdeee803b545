#include <gtest/gtest.h>

#include "platform/model_lock.h"

#include <atomic>
#include <thread>

TEST(ModelLock, IsRecursiveAndExcludesOtherThreads)
{
    ModelLock outer;
    ModelLock inner;  // same thread takes it again
    std::atomic<bool> got{false};
    std::thread t([&] { got = model_lock().try_lock(); if (got) model_lock().unlock(); });
    t.join();
    EXPECT_FALSE(got);
}

// The held-lock assertions rely on this: held only by the thread that took it,
// through every level of recursion, and no longer once the last level is gone.
TEST(ModelLock, KnowsWhetherThisThreadHoldsIt)
{
    OwnedRecursiveMutex mx;
    EXPECT_FALSE(mx.held());
    {
        std::lock_guard outer(mx);
        {
            std::lock_guard inner(mx);
            EXPECT_TRUE(mx.held());
        }
        EXPECT_TRUE(mx.held());
        std::atomic<bool> seen_elsewhere{true};
        std::thread t([&] { seen_elsewhere = mx.held(); });
        t.join();
        EXPECT_FALSE(seen_elsewhere);
    }
    EXPECT_FALSE(mx.held());
    ASSERT_TRUE(mx.try_lock());
    EXPECT_TRUE(mx.held());
    mx.unlock();
    EXPECT_FALSE(mx.held());
}
