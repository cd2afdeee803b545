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
