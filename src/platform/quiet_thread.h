#pragma once

// Threads other than the supervisor's must not take the termination signals:
// they are for the supervisor, and a blocking call of another thread should
// not see EINTR. A thread created inside `start` inherits the blocked set.

#include <csignal>

#include <pthread.h>

template <typename Start>
auto with_termination_signals_blocked(Start start)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto result = start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}
