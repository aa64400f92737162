// Writing hiredis' output buffer: the commands queued in one turn of the
// loop go out together, at its end.

#include "output_buffer.hpp"

#include "async_context.hpp"
#include "sigpipe_guard.hpp"

// sdslen, sdsalloc and sdssetlen, inline, for hiredis' output buffer
// (hiredis.h includes this header with C++ linkage, so its functions that are
// not inline cannot be linked from here).
#include <hiredis/sds.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orq::libs::core::redis {

namespace {

// An output buffer that has grown this large is written by hiredis, which
// frees it once empty. Smaller ones are written here, in place: hiredis' own
// write (a fresh buffer after each complete write) costs 4 to 8 % more
// instructions per pipelined request, prepared or built afresh.
constexpr std::size_t large_output = 256 * 1024;

}  // namespace

boost::string_view pending_output(const redisContext& _context) {
    return {_context.obuf, sdslen(_context.obuf)};
}

std::size_t output_capacity(const redisContext& _context) {
    return sdsalloc(_context.obuf);
}

void consume_output(redisContext& _context, std::size_t _written) {
    const std::size_t length = sdslen(_context.obuf);
    const std::size_t rest = length - std::min(_written, length);
    std::memmove(_context.obuf, _context.obuf + (length - rest), rest);
    sdssetlen(_context.obuf, rest);
    _context.obuf[rest] = '\0';
}

std::size_t async_context::output_capacity() const {
    return m_context == nullptr ? 0 : redis::output_capacity(m_context->c);
}

bool async_context::connected() const {
    return m_context != nullptr && (m_context->c.flags & REDIS_CONNECTED) != 0;
}

void async_context::schedule_flush() {
    m_flush_due = true;
    if (m_hiredis_depth > 0 || m_delivering || m_flush_posted) {
        return;
    }
    m_flush_posted = true;
    m_events_loop.post(
        [this, alive = m_context_is_alive] {
            if (!*alive) {
                return;
            }
            m_flush_posted = false;
            if (m_flush_due) {
                flush();
            }
        },
        source_location());
}

void async_context::flush() {
    m_flush_due = false;
    if (!connected()) {
        operate();
        return;
    }
    redisContext& context = m_context->c;
    for (;;) {
        const boost::string_view pending = pending_output(context);
        if (pending.empty()) {
            // All written: what hiredis does after its own write.
            m_write_requested = false;
            m_read_requested = true;
            operate();
            return;
        }
        if (redis::output_capacity(context) >= large_output) {
            // Our write keeps the buffer's memory for the connection's life;
            // hiredis' own gives it back once everything is written. Large
            // buffers are rare: they go through hiredis.
            int done = 0;
            int status = REDIS_OK;
            {
                const detail::sigpipe_guard no_sigpipe;
                status = redisBufferWrite(&context, &done);
            }
            if (status != REDIS_OK) {
                handle_io([](redisAsyncContext* _context) { redisAsyncHandleWrite(_context); });
                return;
            }
            if (done != 0) {
                continue;
            }
            // The socket is full: the rest waits for writability.
            break;
        }
        // MSG_NOSIGNAL: a connection that the server has closed fails the
        // send with EPIPE instead of raising SIGPIPE.
        const ssize_t written = ::send(context.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (written > 0) {
            consume_output(context, static_cast<std::size_t>(written));
            if (static_cast<std::size_t>(written) < pending.size()) {
                // The socket is full: the rest waits for writability.
                break;
            }
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The connection failed: hiredis' own write meets the same error
            // and reports it the usual way.
            handle_io([](redisAsyncContext* _context) {
                const detail::sigpipe_guard no_sigpipe;
                redisAsyncHandleWrite(_context);
            });
            return;
        }
    }
    m_write_requested = true;
    operate();
}

}  // namespace orq::libs::core::redis
