#pragma once

#include "async_context.hpp"

#include <core/redis/reply.hpp>

#include <hiredis/hiredis.h>

#include <boost/utility/string_view.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orq::libs::core::redis {

// One blocking hiredis connection, made (and closed) together with the
// non-blocking one whose companion it is. It connects to an address literal
// (no name lookup), at most for the connect time-out, and sends its SELECT
// without waiting for the reply there: the first command's call reads both
// replies. The loop is held no longer than a connect to a literal address. Each command gives up after the command time-out.
class sync_context final : public companion_connection {
public:
    // Not connected until open().
    sync_context(int _db, std::chrono::milliseconds _connect_timeout);

    // Connects: throws "Connection error: ..." when no connection is made.
    void open(const std::string& _address, int _port) override;
    // Closes the connection; commands fail at once with the reason until the
    // next open().
    void close(const std::string& _reason) override;
    // Applies to the current connection and those made later.
    void set_command_timeout(std::chrono::milliseconds _timeout);
    // Called with the reason when a command finds the connection gone or
    // times out (the connection is closed by then), before the command
    // throws.
    void set_lost_callback(std::function<void(const std::string&)> _callback);

    // Blocks until the reply has arrived. An error reply throws
    // "Command: <name>, error: <server text>"; no reply at all (the
    // connection failed or timed out, or is down) throws the same with the
    // reason.
    reply run_command(std::vector<const char*>& _argv, std::vector<std::size_t>& _argv_len);

private:
    struct context_deleter {
        void operator()(redisContext* _context) const { redisFree(_context); }
    };
    using context_ptr = std::unique_ptr<redisContext, context_deleter>;

    // One reply read from the connection; null with the reason in _reason
    // when none came.
    redisReply* read_reply(std::string& _reason);

    context_ptr m_context_ptr;
    // SELECT <db> in the protocol's form, built once.
    std::string m_select;
    // The SELECT is queued and its reply not read yet.
    bool m_select_pending = false;
    std::chrono::milliseconds m_connect_timeout;
    std::chrono::milliseconds m_command_timeout{10000};
    std::string m_reason = "not connected";
    std::function<void(const std::string&)> m_lost_callback;
};

}  // namespace orq::libs::core::redis
