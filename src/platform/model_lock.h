#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

// A recursive mutex that knows whether the calling thread holds it, for the
// held-lock assertions (KLX_ASSERT_HELD). Only the owner writes `owner_`, so
// a thread never reads its own id there unless it holds the lock.
class OwnedRecursiveMutex {
public:
    void lock()
    {
        mx_.lock();
        taken();
    }
    bool try_lock()
    {
        if (!mx_.try_lock())
            return false;
        taken();
        return true;
    }
    void unlock()
    {
        if (--depth_ == 0)
            owner_.store(std::thread::id{}, std::memory_order_relaxed);
        mx_.unlock();
    }
    [[nodiscard]] bool held() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    void taken()
    {
        if (depth_++ == 0)
            owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    std::recursive_mutex mx_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;   // touched by the owner only
};

// Where the lock map says a lock must already be held: checked in debug
// builds, nothing in release builds.
#define KLX_ASSERT_HELD(lock) assert((lock).held())

// The one process-wide lock of the object model: registry, object records, the
// engine memory behind them, event queues, transaction table, address cache and
// the application layer's transmit buffer. Recursive because object code calls
// back into services that take it again.
OwnedRecursiveMutex& model_lock();

// RAII guard: take it around each object pass, request dispatch, client send,
// engine slice and memory command of the TCP port.
class ModelLock {
public:
    ModelLock() : guard_(model_lock()) {}
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

private:
    std::lock_guard<OwnedRecursiveMutex> guard_;
};
