// Readiness waits on a duplicate of hiredis' descriptor, on the loop.

#include "async_context.hpp"
#include "sigpipe_guard.hpp"

#include <unistd.h>

namespace orq::libs::core::redis {

void async_context::renew_socket() {
    m_renew_socket = false;
    const int descriptor = ::dup(m_context->c.fd);
    if (descriptor < 0) {
        // The old registration still serves, at the cost of the wake-ups.
        return;
    }
    if (const boost::system::error_code error = wait_on(descriptor)) {
        // Nothing left to wait on: the connection cannot go on.
        drop("cannot wait for the connection: " + error.message());
    }
}

boost::system::error_code async_context::wait_on(int _duplicate) {
    boost::system::error_code error;
    m_socket.close(error);
    m_socket.assign(boost::asio::ip::tcp::v4(), _duplicate, error);
    if (error) {
        ::close(_duplicate);
    }
    return error;
}

void async_context::operate() {
    if (m_context == nullptr) {
        return;
    }
    if (m_renew_socket && !m_read_in_progress && !m_write_in_progress) {
        renew_socket();
    }
    if (m_read_requested && !m_read_in_progress) {
        m_read_in_progress = true;
        m_socket.async_wait(
            boost::asio::ip::tcp::socket::wait_read,
            [this, alive = m_context_is_alive, generation = m_generation](const boost::system::error_code& _error) {
                if (*alive && generation == m_generation) {
                    handle_read(_error);
                }
            });
    }
    if (m_write_requested && !m_write_in_progress) {
        m_write_in_progress = true;
        m_socket.async_wait(
            boost::asio::ip::tcp::socket::wait_write,
            [this, alive = m_context_is_alive, generation = m_generation](const boost::system::error_code& _error) {
                if (*alive && generation == m_generation) {
                    handle_write(_error);
                }
            });
    }
}

void async_context::handle_read(const boost::system::error_code& _error) {
    m_read_in_progress = false;
    if (!_error) {
        handle_io(&redisAsyncHandleRead);
    } else if (_error == boost::asio::error::would_block) {
        operate();
    }
}

void async_context::handle_write(const boost::system::error_code& _error) {
    m_write_in_progress = false;
    // Asio keeps the descriptor registered for writability from now on, and
    // every send would wake the loop once more for nothing.
    m_renew_socket = true;
    if (!_error && connected()) {
        flush();
    } else if (!_error) {
        // Connecting: hiredis completes the connection and writes what its
        // connect callback queued.
        handle_io([](redisAsyncContext* _context) {
            const detail::sigpipe_guard no_sigpipe;
            redisAsyncHandleWrite(_context);
        });
    } else if (_error == boost::asio::error::would_block) {
        operate();
    }
}

}  // namespace orq::libs::core::redis
