#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>

#include <pthread.h>

namespace orq {

// Lets a stop asked for by SIGINT or SIGTERM reach a thread blocked in a
// write that does not end (a paused pipe reader, a stalled terminal) without
// changing the output's file status flags, which it may share with other
// processes (a shell's terminal must stay blocking).
//
// A thread of its own waits for the two signals (Asio hands each to every
// signal set that waits for it: the event loop's signal handle stops the loop
// as before). Once one came, stopping() is true,
// and while the watched thread says it is inside a write, it is sent SIGURG
// every 50 ms; the handler does nothing and is installed without SA_RESTART,
// so the write returns (EINTR or a short count) and the writer can see
// stopping() and give up. SIGURG is otherwise ignored by default, so a stray
// one harms nothing.
class stop_watcher {
public:
    // Watches the calling thread.
    stop_watcher();
    ~stop_watcher();
    stop_watcher(const stop_watcher&) = delete;
    stop_watcher& operator=(const stop_watcher&) = delete;

    bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }

    // Marks the watched thread inside a write that may block.
    class writing {
    public:
        explicit writing(stop_watcher& _watcher) : m_watcher(_watcher) {
            m_watcher.m_writing.store(true, std::memory_order_release);
        }
        ~writing() { m_watcher.m_writing.store(false, std::memory_order_release); }
        writing(const writing&) = delete;
        writing& operator=(const writing&) = delete;

    private:
        stop_watcher& m_watcher;
    };

private:
    void wake_while_writing();

    pthread_t m_watched;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_writing{false};
    boost::asio::io_context m_io_context;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_timer;
    std::thread m_thread;
};

}  // namespace orq
