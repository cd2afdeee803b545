#include "cmdport/tcpman.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

// Placeholder body of the command thread: it holds its place in the process
// lifecycle (created at start-up, joined at stop) until the command port is
// built. It serves nothing and waits for the stop request.

namespace {
std::mutex g_mx;
std::condition_variable g_cv;
bool g_stop = false;
}

void* TCPMan_task(void* params)
{
    if (!params)
        std::puts("[TCPMAN] parameters are NULL!");
    std::unique_lock<std::mutex> lk(g_mx);
    g_cv.wait(lk, [] { return g_stop; });
    // Consumed, so a later thread of this body runs again.
    g_stop = false;
    return nullptr;
}

void TCPMan_requestStop()
{
    {
        std::lock_guard<std::mutex> lk(g_mx);
        g_stop = true;
    }
    g_cv.notify_all();
}
