#pragma once

// What the Redis benchmarks share: CPU time, pinning to a CPU, and hiredis'
// own asynchronous client on a minimal Asio readiness loop, the floor of any
// client built on hiredis, to measure the library against.

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace orq::bench {

// CPU time (user + system) in microseconds, of this process (RUSAGE_SELF) or
// of its waited-for children (RUSAGE_CHILDREN).
inline double cpu_us(int _who) {
    rusage usage{};
    ::getrusage(_who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Moves this process (and the children it starts from now on) to one CPU;
// false when there are fewer than two or the move fails.
inline bool pin_to_cpu(int _cpu) {
    if (std::thread::hardware_concurrency() < 2) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(_cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// hiredis' asynchronous client: a stream_descriptor on a duplicate of
// hiredis' socket waits for what hiredis asks for and calls
// redisAsyncHandleRead or redisAsyncHandleWrite.

class plain_hiredis {
public:
    // Starts a connection to 127.0.0.1:_port; the loop completes it. With
    // _drain, a read turn reads again while the socket holds more (hiredis
    // reads at most 16 KiB at a time, and Asio's readiness is edge-triggered:
    // what is left would wait for the next packet).
    plain_hiredis(int _port, bool _drain) : m_descriptor(m_io), m_drain(_drain) {
        m_context = redisAsyncConnect("127.0.0.1", _port);
        if (m_context == nullptr || m_context->err != 0) {
            throw std::runtime_error("plain hiredis: no connection");
        }
        m_descriptor.assign(::dup(m_context->c.fd));
        m_context->ev.data = this;
        m_context->ev.addRead = [](void* _self) { static_cast<plain_hiredis*>(_self)->want(read, true); };
        m_context->ev.delRead = [](void* _self) { static_cast<plain_hiredis*>(_self)->want(read, false); };
        m_context->ev.addWrite = [](void* _self) { static_cast<plain_hiredis*>(_self)->want(write, true); };
        m_context->ev.delWrite = [](void* _self) { static_cast<plain_hiredis*>(_self)->want(write, false); };
    }

    ~plain_hiredis() {
        m_context->ev = {};
        redisAsyncFree(m_context);
    }

    plain_hiredis(const plain_hiredis&) = delete;
    plain_hiredis& operator=(const plain_hiredis&) = delete;

    redisAsyncContext* context() const { return m_context; }
    boost::asio::io_context& io() { return m_io; }

    // Runs the loop until it is stopped, and leaves it ready to run again.
    void run() {
        m_io.run();
        m_io.restart();
    }

private:
    static constexpr int read = 0;
    static constexpr int write = 1;

    void want(int _which, bool _on) {
        m_want[_which] = _on;
        arm(read, boost::asio::posix::stream_descriptor::wait_read, &redisAsyncHandleRead);
        arm(write, boost::asio::posix::stream_descriptor::wait_write, &redisAsyncHandleWrite);
    }

    // One readiness wait for what hiredis wants, unless one is pending.
    void arm(int _which, boost::asio::posix::stream_descriptor::wait_type _wait, void (*_handle)(redisAsyncContext*)) {
        if (!m_want[_which] || m_waiting[_which]) {
            return;
        }
        m_waiting[_which] = true;
        m_descriptor.async_wait(_wait, [this, _which, _handle](const boost::system::error_code& _error) {
            m_waiting[_which] = false;
            if (_error) {
                return;
            }
            _handle(m_context);
            int available = 0;
            while (m_drain && _which == read && ::ioctl(m_context->c.fd, FIONREAD, &available) == 0 && available > 0) {
                _handle(m_context);
            }
            want(_which, m_want[_which]);
        });
    }

    boost::asio::io_context m_io;
    boost::asio::posix::stream_descriptor m_descriptor;
    redisAsyncContext* m_context = nullptr;
    const bool m_drain;
    bool m_want[2] = {false, false};
    bool m_waiting[2] = {false, false};
};

}  // namespace orq::bench
