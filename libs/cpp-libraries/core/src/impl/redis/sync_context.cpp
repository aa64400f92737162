#include "sync_context.hpp"

#include "sigpipe_guard.hpp"

#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <sys/time.h>

#include <cerrno>
#include <string>

namespace orq::libs::core::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds _timeout) {
    return timeval{static_cast<time_t>(_timeout.count() / 1000),
                   static_cast<suseconds_t>(_timeout.count() % 1000 * 1000)};
}

}  // namespace

sync_context::sync_context(int _db, std::chrono::milliseconds _connect_timeout)
    : m_select(select_command(_db)), m_connect_timeout(_connect_timeout) {}

void sync_context::open(const std::string& _address, int _port) {
    m_context_ptr.reset();
    m_select_pending = false;
    context_ptr context(redisConnectWithTimeout(_address.c_str(), _port, to_timeval(m_connect_timeout)));
    const auto fail = [&](std::string _reason) {
        m_reason = std::move(_reason);
        throw exception("Connection error: " + m_reason, ORQ_SOURCE_LOCATION);
    };
    if (!context) {
        fail("can't allocate redis context");
    }
    if (context->err != 0) {
        fail(context->errstr);
    }
    if (redisSetTimeout(context.get(), to_timeval(m_command_timeout)) != REDIS_OK ||
        redisAppendFormattedCommand(context.get(), m_select.data(), m_select.size()) != REDIS_OK) {
        fail(context->errstr);
    }
    // The SELECT goes out now (a few bytes into an empty socket buffer: the
    // write does not wait), its reply is read with the first command's.
    {
        const detail::sigpipe_guard no_sigpipe;
        int done = 0;
        while (done == 0) {
            if (redisBufferWrite(context.get(), &done) != REDIS_OK) {
                fail(context->errstr);
            }
        }
    }
    m_select_pending = true;
    m_context_ptr = std::move(context);
}

void sync_context::close(const std::string& _reason) {
    m_context_ptr.reset();
    m_reason = _reason;
}

void sync_context::set_command_timeout(std::chrono::milliseconds _timeout) {
    m_command_timeout = _timeout;
    if (m_context_ptr) {
        redisSetTimeout(m_context_ptr.get(), to_timeval(m_command_timeout));
    }
}

void sync_context::set_lost_callback(std::function<void(const std::string&)> _callback) {
    m_lost_callback = std::move(_callback);
}

redisReply* sync_context::read_reply(std::string& _reason) {
    redisContext* context = m_context_ptr.get();
    void* raw = nullptr;
    int error = 0;
    {
        const detail::sigpipe_guard no_sigpipe;
        if (redisGetReply(context, &raw) != REDIS_OK) {
            raw = nullptr;
        }
        error = errno;
    }
    if (raw == nullptr) {
        // An I/O failure; a read that the socket's time-out ended reports
        // EAGAIN.
        _reason = context->err == REDIS_ERR_IO && (error == EAGAIN || error == EWOULDBLOCK)
                      ? "no reply within " + std::to_string(m_command_timeout.count()) + " ms"
                      : std::string(context->errstr);
    }
    return static_cast<redisReply*>(raw);
}

reply sync_context::run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len) {
    const auto name = [&] { return _argv.empty() ? std::string() : std::string(_argv[0], _argv_len[0]); };
    // No words would be sent as an empty request that the server never
    // answers: the call would block for good.
    if (_argv.empty() || _argv.size() != _argv_len.size()) {
        throw exception("Command: " + name() + ", error: no arguments", ORQ_SOURCE_LOCATION);
    }
    refuse_subscription(boost::string_view(_argv[0], _argv_len[0]));
    if (!m_context_ptr) {
        throw exception("Command: " + name() + ", error: " + m_reason, ORQ_SOURCE_LOCATION);
    }
    std::string reason;
    redisReply* raw = nullptr;
    if (redisAppendCommandArgv(m_context_ptr.get(), static_cast<int>(_argv.size()), _argv.data(), _argv_len.data()) !=
        REDIS_OK) {
        reason = m_context_ptr->errstr;
    } else {
        if (m_select_pending) {
            // The SELECT queued when the connection was made goes out now,
            // ahead of this command.
            m_select_pending = false;
            if (redisReply* selected_raw = read_reply(reason)) {
                const reply selected(selected_raw);
                if (selected.get_type() == reply_type::ERROR) {
                    reason = "Command: SELECT, error: " + selected.to_string();
                }
            }
        }
        if (reason.empty()) {
            raw = read_reply(reason);
        }
    }
    if (raw == nullptr) {
        // The connection is of no use any more (a late reply would answer
        // the next command): it is closed, and made again by the owner.
        close(reason);
        if (m_lost_callback) {
            m_lost_callback(reason);
        }
        throw exception("Command: " + name() + ", error: " + reason, ORQ_SOURCE_LOCATION);
    }
    reply result(raw);
    if (result.get_type() == reply_type::ERROR) {
        throw exception("Command: " + name() + ", error: " + result.to_string(), ORQ_SOURCE_LOCATION);
    }
    return result;
}

}  // namespace orq::libs::core::redis
