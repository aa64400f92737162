// hiredis' side of the non-blocking connection: its event hooks and connect
// callback, and the teardown of its contexts (also from inside hiredis).

#include "async_glue.hpp"

#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orq::libs::core::redis {

namespace detail {

namespace {

thread_local std::exception_ptr t_escaped;

// hiredis' context once its owner has gone while hiredis was still using it
// (the owner was destroyed from inside one of its callbacks). Freed on a
// later turn of the loop, unless hiredis frees it first.
struct orphan {
    redisAsyncContext* m_context;
    std::vector<std::unique_ptr<async_context::pending>> m_kept;
};

void orphan_cleanup(void* _data) {
    static_cast<orphan*>(_data)->m_context = nullptr;
}

}  // namespace

void keep_escaped() noexcept {
    if (!t_escaped) {
        t_escaped = std::current_exception();
    }
}

std::exception_ptr exchange_escaped(std::exception_ptr _with) noexcept {
    return std::exchange(t_escaped, std::move(_with));
}

std::exception_ptr free_context(redisAsyncContext* _context) {
    std::exception_ptr outer = std::exchange(t_escaped, nullptr);
    redisAsyncFree(_context);
    return std::exchange(t_escaped, std::move(outer));
}

void keep_receiver(redisAsyncContext* _context, async_context::pending* _receiver) {
    if (_context->data != nullptr) {
        cast(_context->data)->keep(_receiver);
    } else if (_context->ev.cleanup == &orphan_cleanup) {
        static_cast<orphan*>(_context->ev.data)->m_kept.emplace_back(_receiver);
    }
}

extern "C" {

static void add_read_wrapper(void* _data) {
    guarded([&] { cast(_data)->add_read(); });
}

static void del_read_wrapper(void* _data) {
    guarded([&] { cast(_data)->del_read(); });
}

static void add_write_wrapper(void* _data) {
    guarded([&] { cast(_data)->add_write(); });
}

static void del_write_wrapper(void* _data) {
    guarded([&] { cast(_data)->del_write(); });
}

static void cleanup_wrapper(void* _data) {
    guarded([&] { cast(_data)->cleanup(); });
}

static void connect_callback_wrapper(const redisAsyncContext* _context, int _status) {
    auto* self = cast(_context->data);
    if (self == nullptr) {
        return;
    }
    guarded([&] {
        const std::string error = _context->errstr;
        if (_status == REDIS_ERR) {
            // hiredis frees its context as soon as this callback returns: no
            // hook may reach us after that, whatever the callback does to us.
            auto* context = const_cast<redisAsyncContext*>(_context);
            context->ev = {};
            context->data = nullptr;
        }
        self->connect_callback(_status, error.c_str());
    });
}

}  // extern "C"

void install_hooks(redisAsyncContext* _context, async_context* _owner) {
    _context->ev.addRead = &add_read_wrapper;
    _context->ev.delRead = &del_read_wrapper;
    _context->ev.addWrite = &add_write_wrapper;
    _context->ev.delWrite = &del_write_wrapper;
    _context->ev.cleanup = &cleanup_wrapper;
    _context->ev.data = _owner;
    _context->data = _owner;
    // Asks for write readiness at once, through add_write: the first wait.
    redisAsyncSetConnectCallback(_context, &connect_callback_wrapper);
}

}  // namespace detail

using namespace detail;

async_context::~async_context() {
    m_machine.stop();
    *m_context_is_alive = false;
    m_state_callback = nullptr;
    if (redisAsyncContext* context = m_context) {
        m_context = nullptr;
        // Pending commands get NIL now rather than never (nothing would
        // drive the connection once we are gone).
        release(context, false);
    }
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void async_context::release(redisAsyncContext* _context, bool _rethrow) {
    // From here on nothing reaches this object from the context: the reply
    // callbacks that hiredis runs while freeing it may destroy this object.
    // The receivers that hiredis keeps calling go after its last call.
    auto left = std::make_shared<orphan>(orphan{_context, std::move(m_kept)});
    m_kept.clear();
    _context->ev = {};
    _context->ev.data = left.get();
    _context->ev.cleanup = &orphan_cleanup;
    _context->data = nullptr;
    if (m_hiredis_depth > 0) {
        // Inside one of hiredis' callbacks: hiredis goes on using its context
        // when the callback returns. It is freed on a later turn of the loop
        // instead (its pending commands then get NIL), unless hiredis frees
        // it first.
        m_events_loop.post(
            [left] {
                if (left->m_context == nullptr) {
                    return;
                }
                if (std::exception_ptr escaped = free_context(left->m_context)) {
                    std::rethrow_exception(escaped);
                }
            },
            source_location());
        return;
    }
    const component_logger& logger = m_logger;
    // Nothing of this object is used below.
    if (std::exception_ptr escaped = free_context(_context)) {
        if (_rethrow) {
            std::rethrow_exception(escaped);
        }
        try {
            std::rethrow_exception(escaped);
        } catch (...) {
            logger.log_exception(ORQ_SOURCE_LOCATION);
        }
    }
}

void async_context::keep(pending* _pending) {
    if (_pending->m_kept) {
        return;
    }
    _pending->m_kept = true;
    m_kept.emplace_back(_pending);
}

void async_context::add_read() {
    m_read_requested = true;
    operate();
}

void async_context::del_read() {
    m_read_requested = false;
}

void async_context::add_write() {
    m_write_requested = true;
    if (m_flush_due) {
        // Another command of this turn already asked for the write.
        return;
    }
    if (connected() && !m_write_in_progress) {
        // Commands were queued: they are written at the end of this turn,
        // together with whatever else it queues, without waiting for the
        // socket to report writability first.
        schedule_flush();
        return;
    }
    operate();
}

void async_context::del_write() {
    m_write_requested = false;
}

void async_context::cleanup() {
    // Our own free (the context is no longer ours) needs nothing; otherwise
    // hiredis is freeing it by itself: the server closed the connection or
    // failed. Every callback has run by now.
    if (m_context == nullptr) {
        return;
    }
    const std::string reason = m_context->c.err != 0 ? m_context->c.errstr : "connection closed";
    m_kept.clear();
    forget(reason);
}

void async_context::connect_callback(int _status, const char* _error) {
    if (_status != REDIS_OK) {
        // hiredis frees its context after this call.
        forget(_error);
        return;
    }
    m_machine.connected();
}

}  // namespace orq::libs::core::redis
