#pragma once

#include <mutex>

// The one process-wide lock of the object model: registry, object records, the
// engine memory behind them, event queues, transaction table, address cache and
// the application layer's transmit buffer. Recursive because object code calls
// back into services that take it again.
std::recursive_mutex& model_lock();

// RAII guard: take it around each object pass, request dispatch, client send,
// engine slice and memory command of the TCP port.
class ModelLock {
public:
    ModelLock() : guard_(model_lock()) {}
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

private:
    std::lock_guard<std::recursive_mutex> guard_;
};
