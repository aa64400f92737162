#pragma once

// hiredis' own asynchronous client on a minimal Asio readiness loop, the
// floor of any client built on hiredis, for the Redis benchmarks to measure
// the library against: a stream_descriptor on a duplicate of hiredis' socket
// waits for what hiredis asks for and calls redisAsyncHandleRead or
// redisAsyncHandleWrite.

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>

namespace orq::bench {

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
