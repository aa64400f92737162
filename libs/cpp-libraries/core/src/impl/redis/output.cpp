// Writing hiredis' output buffer: the commands queued in one turn of the
// loop go out together, at its end.

#include "async_context.hpp"
#include "sigpipe_guard.hpp"

// sdslen, sdsalloc and sdssetlen, inline, for hiredis' output buffer
// (hiredis.h includes this header with C++ linkage, so its functions that are
// not inline cannot be linked from here).
#include <hiredis/sds.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace orq::libs::core::redis {

namespace {

// An output buffer that has grown this large is written by hiredis, which
// frees it once empty.
constexpr std::size_t large_output = 256 * 1024;

}  // namespace

std::size_t async_context::output_capacity() const {
    return m_context == nullptr ? 0 : sdsalloc(m_context->c.obuf);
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
        const std::size_t length = sdslen(context.obuf);
        if (length == 0) {
            // All written: what hiredis does after its own write.
            m_write_requested = false;
            m_read_requested = true;
            operate();
            return;
        }
        if (sdsalloc(context.obuf) >= large_output) {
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
        const ssize_t written = ::send(context.fd, context.obuf, length, MSG_NOSIGNAL);
        if (written > 0) {
            const auto rest = length - static_cast<std::size_t>(written);
            // What hiredis does with what was written, in place.
            std::memmove(context.obuf, context.obuf + written, rest);
            sdssetlen(context.obuf, rest);
            context.obuf[rest] = '\0';
            if (rest > 0) {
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
