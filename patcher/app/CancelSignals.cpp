/*
 * Records the first of SIGINT, SIGTERM or SIGHUP in one atomic instead of letting it end the
 * process, and cancelSignal reads that note from any thread. holdSignalsDuring blocks the same
 * three signals around a piece of work, then restores the thread's earlier mask.
 */
#include "CancelSignals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>

#include <pthread.h>

namespace kelvo::patcher
{

namespace
{
    // Written by the handler, so lock-free: a plain store is all it does.
    std::atomic<int> noted { 0 };
    static_assert (std::atomic<int>::is_always_lock_free);

    extern "C" void noteSignal (int number)
    {
        int none = 0;
        // Only the first signal sticks: the exchange succeeds only while the note is still 0, so a
        // later signal leaves the first one in place.
        noted.compare_exchange_strong (none, number);
    }
} // namespace

void noteCancelSignals()
{
    struct sigaction action {};
    action.sa_handler = noteSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (const int number : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction (number, &action, nullptr);

    ::signal (SIGPIPE, SIG_IGN);
}

void holdSignalsDuring (const std::function<void()>& work)
{
    sigset_t held, before;
    sigemptyset (&held);

    for (const int number : { SIGINT, SIGTERM, SIGHUP })
        sigaddset (&held, number);

    ::pthread_sigmask (SIG_BLOCK, &held, &before);
    work();
    ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
}

int cancelSignal()
{
    return noted.load();
}

int exitStatusFor (int signal)
{
    return 128 + signal;
}

} // namespace kelvo::patcher
