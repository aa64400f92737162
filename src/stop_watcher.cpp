#include "stop_watcher.hpp"

#include <signal.h>

#include <chrono>

namespace orq {

namespace {

extern "C" void on_wake(int) {}

}  // namespace

stop_watcher::stop_watcher()
    : m_watched(::pthread_self()), m_signals(m_io_context, SIGINT, SIGTERM), m_timer(m_io_context) {
    struct sigaction action {};
    action.sa_handler = on_wake;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the interrupted write returns instead of going on.
    action.sa_flags = 0;
    ::sigaction(SIGURG, &action, nullptr);
    m_signals.async_wait([this](const boost::system::error_code& _error, int) {
        if (_error) {
            return;
        }
        m_stopping.store(true, std::memory_order_relaxed);
        wake_while_writing();
    });
    m_thread = std::thread([this] { m_io_context.run(); });
}

stop_watcher::~stop_watcher() {
    m_io_context.stop();
    m_thread.join();
}

void stop_watcher::wake_while_writing() {
    // Again and again: the signal may come just before the write begins.
    if (m_writing.load(std::memory_order_acquire)) {
        ::pthread_kill(m_watched, SIGURG);
    }
    m_timer.expires_after(std::chrono::milliseconds(50));
    m_timer.async_wait([this](const boost::system::error_code& _error) {
        if (!_error) {
            wake_while_writing();
        }
    });
}

}  // namespace orq
