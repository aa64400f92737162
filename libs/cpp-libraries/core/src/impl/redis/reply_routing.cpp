// Replies on their way from hiredis to their receivers, and commands on
// their way in.

#include "async_glue.hpp"
#include "protocol.hpp"
#include "reply_objects.hpp"

#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace orq::libs::core::redis {

namespace detail {

namespace {

// hiredis frees every reply right after its reply function returns. The
// reply function takes the reply whole instead, and marks it here so that the
// free that follows at once leaves it alone. One loop thread per connection,
// and nothing runs between the two calls but the reply function itself.
thread_local void* t_taken = nullptr;

void free_unless_taken(void* _reply) {
    if (_reply != nullptr && _reply == t_taken) {
        t_taken = nullptr;
        return;
    }
    detail::free_reply(static_cast<redisReply*>(_reply));
}

// The reader functions of every connection: replies from the pool, and
// free_unless_taken as the free function.
redisReplyObjectFunctions* taking_functions() {
    static redisReplyObjectFunctions functions = [] {
        redisReplyObjectFunctions result = detail::pool_reply_functions();
        result.freeObject = &free_unless_taken;
        return result;
    }();
    return &functions;
}

// Whether hiredis makes the replies of _context with taking_functions.
bool takes_replies(const redisAsyncContext* _context) {
    const redisReader* reader = _context->c.reader;
    return reader != nullptr && reader->fn != nullptr && reader->fn->freeObject == &free_unless_taken;
}

// A reply read in the current readiness turn, with its receiver, both owned,
// waiting for the end of the turn.
struct ready_reply {
    async_context::pending* m_receiver;
    redisReply* m_reply;
};

// The ready replies of every connection of this thread. Each readiness turn
// delivers those it added (from the size it found on) once hiredis has
// returned, and leaves the list as it found it: the list is a stack, and a
// turn inside a reply callback keeps to its own part. Per thread rather than
// per connection: a receiver may destroy its connection (or start a turn of
// another one) while the list is being delivered, and the list must outlive
// that.
thread_local std::vector<ready_reply> t_ready;
// Reads in progress on this thread: only their replies wait for the turn's end.
thread_local int t_reading = 0;

// Hands one ready reply to its receiver, and frees the receiver.
void hand_over(const ready_reply& _ready) {
    const std::unique_ptr<async_context::pending> receiver(_ready.m_receiver);
    receiver->deliver_now(reply(_ready.m_reply));
}

// Ready replies that their turn could not deliver (a receiver threw, or
// hiredis itself let an exception out): a posted turn delivers them, in order.
class later_replies {
public:
    later_replies(std::vector<ready_reply>::const_iterator _first, std::vector<ready_reply>::const_iterator _last,
                  events_loop& _loop)
        : m_replies(_first, _last), m_loop(&_loop) {}
    later_replies(later_replies&& _other) noexcept
        : m_replies(std::exchange(_other.m_replies, {})), m_loop(_other.m_loop) {}
    later_replies(const later_replies&) = delete;
    later_replies& operator=(const later_replies&) = delete;
    later_replies& operator=(later_replies&&) = delete;

    // Those never delivered (the loop went first).
    ~later_replies() {
        for (const ready_reply& ready : m_replies) {
            delete ready.m_receiver;
            detail::free_reply(ready.m_reply);
        }
    }

    void operator()();

private:
    std::vector<ready_reply> m_replies;
    events_loop* m_loop;
};

// Leaves _replies with _keep entries, posting those from _next on for a
// later turn.
void post_rest(std::vector<ready_reply>& _replies, std::size_t _next, std::size_t _keep, events_loop& _loop) {
    if (_next < _replies.size()) {
        later_replies rest(_replies.begin() + static_cast<std::ptrdiff_t>(_next), _replies.end(), _loop);
        _replies.resize(_keep);
        _loop.post(std::move(rest), source_location());
        return;
    }
    _replies.resize(_keep);
}

// Delivers _replies from _first on, in order, and leaves _first entries. A
// receiver that throws ends the turn: the replies after it wait for a posted
// turn, as they would have in the loop's queue. (One that stops the loop does
// not: the replies of the turn are all delivered before run() returns.)
void deliver_ready(std::vector<ready_reply>& _replies, std::size_t _first, events_loop& _loop) {
    std::size_t next = _first;
    try {
        // By index: a receiver may add to the list (and move it) meanwhile.
        while (next < _replies.size()) {
            hand_over(_replies[next++]);
        }
    } catch (...) {
        post_rest(_replies, next, _first, _loop);
        throw;
    }
    _replies.resize(_first);
}

void later_replies::operator()() {
    deliver_ready(m_replies, 0, *m_loop);
}

}  // namespace

void take_replies(redisAsyncContext* _context) {
    if (redisReader* reader = _context->c.reader;
        reader != nullptr && reader->fn != nullptr && reader->fn->freeObject == &freeReplyObject) {
        reader->fn = taking_functions();
    }
}

// Hands the reply to its receiver without copying its text or elements.
void reply_function(redisAsyncContext* _context, void* _reply, void* _privdata) {
    auto* receiver = static_cast<async_context::pending*>(_privdata);
    auto* source = static_cast<redisReply*>(_reply);
    // The common case: a reply that one of our reads made with the pool's
    // functions waits, owned by the list, for the end of the turn.
    if (source != nullptr && t_reading > 0 && _context != nullptr && _context->data != nullptr &&
        (_context->c.flags & (REDIS_SUBSCRIBED | REDIS_MONITORING)) == 0 && takes_replies(_context)) {
        bool queued = false;
        try {
            t_ready.push_back({receiver, source});
            queued = true;
        } catch (...) {
            // No room: delivered the other way below.
        }
        if (queued) {
            cast(_context->data)->answered(_context);
            t_taken = source;
            return;
        }
    }
    const bool again = _context != nullptr && (_context->c.flags & (REDIS_SUBSCRIBED | REDIS_MONITORING)) != 0;
    std::unique_ptr<async_context::pending> owned(again ? nullptr : receiver);
    guarded([&] {
        if (again) {
            keep_receiver(_context, receiver);
        } else if (_context != nullptr && _context->data != nullptr) {
            cast(_context->data)->answered(_context);
        }
        if (source != nullptr && _context != nullptr && takes_replies(_context)) {
            // Owned by the result from here on, whatever the receiver does.
            reply result(source);
            t_taken = source;
            receiver->deliver(std::move(result));
            return;
        }
        auto* moved = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
        if (moved == nullptr) {
            throw std::bad_alloc();
        }
        if (source != nullptr) {
            // hiredis frees its reply after this call: it keeps the shell,
            // the text and the elements now belong to the moved reply.
            *moved = *source;
            source->str = nullptr;
            source->len = 0;
            source->element = nullptr;
            source->elements = 0;
        } else {
            // Abandoned: the connection went away before the reply came.
            moved->type = REDIS_REPLY_NIL;
        }
        reply result(moved);
        receiver->deliver(std::move(result));
    });
}

}  // namespace detail

using namespace detail;

void async_context::run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len,
                                callback _callback) {
    // No words would be sent as an empty request that the server never
    // answers, and every later reply would go to the wrong callback.
    if (_argv.empty() || _argv.size() != _argv_len.size()) {
        refuse_command(_argv.empty() ? boost::string_view() : boost::string_view(_argv[0], _argv_len[0]));
    }
    const boost::string_view name(_argv[0], _argv_len[0]);
    refuse_subscription(name);
    std::string text;
    format_command(_argv, _argv_len, text);
    run_formatted(text, _argv.size(), name, std::make_unique<function_pending>(std::move(_callback)));
}

void async_context::run_formatted(boost::string_view _text, std::size_t _words, boost::string_view _name,
                                  std::unique_ptr<pending>&& _pending) {
    // No words would be sent as an empty request that the server never
    // answers, and every later reply would go to the wrong receiver.
    if (!m_machine.is_up() || _words == 0) {
        refuse_command(_name);
    }
    queue(_text, _name, std::move(_pending));
}

void async_context::queue(boost::string_view _text, boost::string_view _name, std::unique_ptr<pending>&& _pending) {
    if (m_context == nullptr || redisAsyncFormattedCommand(m_context, &reply_function, _pending.get(), _text.data(),
                                                           _text.size()) != REDIS_OK) {
        refuse_command(_name);
    }
    _pending.release();
    ++m_queued;
    if (!m_reply_timer_armed) {
        m_marks.push_back({std::chrono::steady_clock::now(), m_queued});
        arm_reply_timer();
    }
}

void async_context::handle_io(void (*_handle)(redisAsyncContext*)) {
    if (m_context == nullptr) {
        return;
    }
    // A copy: the object may be destroyed inside hiredis (by a callback, or
    // when the failed connect drops its last owner), or by a reply's receiver.
    const auto alive = m_context_is_alive;
    events_loop& loop = m_events_loop;
    std::exception_ptr outer = exchange_escaped(nullptr);
    const bool reading = _handle == &redisAsyncHandleRead;
    const std::size_t ready = t_ready.size();
    ++m_hiredis_depth;
    t_reading += reading ? 1 : 0;
    _handle(m_context);
    t_reading -= reading ? 1 : 0;
    std::exception_ptr escaped = exchange_escaped(std::move(outer));
    if (*alive) {
        --m_hiredis_depth;
    }
    if (escaped) {
        // The exception ends this turn: the replies follow on the next.
        post_rest(t_ready, ready, ready, loop);
    } else if (t_ready.size() > ready) {
        // Commands that the receivers queue are written together afterwards.
        const bool delivering = *alive && std::exchange(m_delivering, true);
        try {
            deliver_ready(t_ready, ready, loop);
        } catch (...) {
            escaped = std::current_exception();
        }
        if (*alive) {
            m_delivering = delivering;
        }
    }
    if (*alive) {
        if (m_flush_due && m_hiredis_depth == 0 && !m_delivering && connected()) {
            if (escaped) {
                // The exception leaves this turn: the commands go on the next.
                schedule_flush();
            } else {
                flush();
            }
        }
        operate();
    }
    if (escaped) {
        std::rethrow_exception(escaped);
    }
}

}  // namespace orq::libs::core::redis
