#pragma once

// What the units of the non-blocking connection share: the way exceptions
// cross hiredis' C frames, the reply function, and the receiver of a plain
// callback. Private to them.

#include "async_context.hpp"

#include <exception>
#include <utility>

namespace orq::libs::core::redis::detail {

// An exception thrown by one of our callbacks while hiredis is running it
// must not unwind through hiredis' C frames (its context would be left
// half-updated): it is kept, per thread, and rethrown once hiredis has
// returned. A thread-local rather than a member: the callback that throws may
// have destroyed its connection, or run for a context whose owner has gone
// (while hiredis frees it), and the exception must still reach the caller of
// hiredis on this thread, as errno would. Each call into hiredis saves and
// restores what an outer call may have kept (exchange_escaped).
void keep_escaped() noexcept;
std::exception_ptr exchange_escaped(std::exception_ptr _with) noexcept;

inline async_context* cast(void* _data) {
    return static_cast<async_context*>(_data);
}

template <typename F>
void guarded(F&& _f) noexcept {
    try {
        _f();
    } catch (...) {
        keep_escaped();
    }
}

// Runs hiredis' free of a context; an exception that a reply callback threw
// meanwhile is returned.
std::exception_ptr free_context(redisAsyncContext* _context);

// Points hiredis' event hooks and its connect callback at _owner.
void install_hooks(redisAsyncContext* _context, async_context* _owner);

// hiredis goes on calling the receiver of a subscription or of MONITOR for
// every message: it then lives as long as hiredis' context (or its orphan).
void keep_receiver(redisAsyncContext* _context, async_context::pending* _receiver);

// Makes hiredis build the replies of _context in the pool's memory, to be
// taken whole by the reply function (unless hiredis was built to make them
// its own way).
void take_replies(redisAsyncContext* _context);

// The reply function of every command.
void reply_function(redisAsyncContext* _context, void* _reply, void* _privdata);

// A plain callback as the receiver of a reply.
class function_pending final : public async_context::pending {
public:
    explicit function_pending(async_context::callback _callback) : m_callback(std::move(_callback)) {}
    void deliver(reply _reply) override { m_callback(std::move(_reply)); }

private:
    async_context::callback m_callback;
};

}  // namespace orq::libs::core::redis::detail
