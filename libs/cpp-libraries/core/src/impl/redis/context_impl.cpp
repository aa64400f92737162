/*
 * Makes and runs a Redis context. create() starts a non-blocking connection with a blocking
 * companion and returns a context only when the first state report says up, or an empty result
 * otherwise. The context shares one link with every command it builds; its destructor nulls that
 * link so that commands made earlier find the connections gone. Later state reports become log
 * lines and calls of the user's connection callback, and a loss of the blocking connection drops
 * the non-blocking one, so both reconnect together. Commands are lists of words; scan() loops SCAN
 * on the blocking connection.
 */
#include "context_impl.hpp"

#include "command_impl.hpp"

#include "../ip_literal.hpp"

#include <core/async_operation_handle_impl.hpp>
#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

namespace orq::libs::core::redis {

async_operation_handle<context_impl::create_result>::ptr context_impl::create(events_loop& _events_loop,
                                                                              const component_logger& _logger,
                                                                              boost::string_view _ip, int _port,
                                                                              int _db) {
    ::orq::libs::core::detail::checked_port(_port);
    using handle = async_operation_handle_impl<create_result>;
    // _events_loop and _logger are captured by reference and must outlive the operation; the
    // connect callback gets only the weak pointer, so a pending connect does not keep the
    // operation alive.
    auto result = handle::create(_events_loop, [&_events_loop, &_logger, ip = std::string(_ip), _port, _db](
                                                   const handle::ptr& /*_self*/, const std::weak_ptr<handle>& _weak) {
        // Logs the reason and completes the operation with an empty result.
        const auto fail = [&_logger](const handle::ptr& _handle, const std::string& _reason) {
            _logger.error("%1%") % _reason;
            _handle->return_result(create_result());
        };
        const connection_options options;
        // The blocking connection uses the same connect time-out as each step of the non-blocking
        // one.
        auto sync = std::make_shared<sync_context>(_db, options.connect_timeout);
        auto async = std::make_shared<async_context>(_events_loop, _logger, ip, _port, _db, options);
        async->set_companion(sync.get());
        // Holds the connecting context until its first report; the running
        // copy of the callback keeps it through the call.
        async->set_state_callback(
            [&_events_loop, &_logger, ip, _port, _db, _weak, async, sync, fail](bool _up, const std::string& _reason) {
                // Only the first report matters here; later ones go to the callback that the
                // context_impl constructor installs.
                async->set_state_callback(nullptr);
                const auto self = _weak.lock();
                // On a down report, or once the users have dropped the operation, nothing is
                // returned and async and sync go with this lambda's last copy.
                if (!_up || !self) {
                    async->set_companion(nullptr);
                    if (self) {
                        fail(self, _reason);
                    }
                    return;
                }
                _logger.info("Connected to Redis %1%:%2% db %3%") % ip % _port % _db;
                // The new context takes over both connections and installs its own state callback
                // on async.
                self->return_result(
                    create_result(std::make_unique<context_impl>(_events_loop, _logger, async, sync, ip, _port, _db)));
            });
    });
    result->start();
    return result;
}

context_impl::context_impl(events_loop& _events_loop, const component_logger& _logger, async_context::ptr _async,
                           std::shared_ptr<sync_context> _sync, std::string _ip, int _port, int _db)
    : m_events_loop(_events_loop),
      m_logger(_logger),
      m_async(std::move(_async)),
      m_sync(std::move(_sync)),
      m_link(std::make_shared<command_impl::link>(command_impl::link{m_async.get(), m_sync.get()})),
      m_ip(std::move(_ip)),
      m_port(_port),
      m_db(_db) {
    // Captures this: the destructor clears this callback before the members go.
    m_async->set_state_callback([this](bool _up, const std::string& _reason) { on_async_state(_up, _reason); });
    // Both connections go and come back together.
    m_sync->set_lost_callback([this](const std::string& _reason) { m_async->drop(_reason); });
}

context_impl::~context_impl() {
    // Commands still holding the link now see nulls: execute() throws and asynchronous runs get a
    // NIL reply.
    m_link->m_async = nullptr;
    m_link->m_sync = nullptr;
    // Unhooks every callback that captures this before either connection is destroyed and could
    // report.
    m_async->set_state_callback(nullptr);
    m_async->set_companion(nullptr);
    m_sync->set_lost_callback(nullptr);
    // The blocking connection first, then the non-blocking one.
    m_sync.reset();
    m_async.reset();
}

void context_impl::on_async_state(bool _up, const std::string& _reason) {
    set_connected(_up, _reason);
}

void context_impl::set_connected(bool _connected, const std::string& _reason) {
    // A repeated report of the same state is dropped, so the user sees up and down alternate.
    if (m_connected == _connected) {
        return;
    }
    m_connected = _connected;
    if (_connected) {
        m_logger.info("Connected to Redis %1%:%2% db %3%") % m_ip % m_port % m_db;
    } else {
        m_logger.info("Connection to Redis %1%:%2% lost: %3%") % m_ip % m_port % _reason;
    }
    if (m_connection_callback) {
        // A copy: the callback may replace itself, or destroy this object.
        const connection_callback callback = m_connection_callback;
        callback(_connected, _reason);
    }
}

void context_impl::set_connection_callback(connection_callback _callback) {
    m_connection_callback = std::move(_callback);
}

void context_impl::set_command_timeout(std::chrono::milliseconds _timeout) {
    // Both connections keep the same command time-out.
    m_async->set_command_timeout(_timeout);
    m_sync->set_command_timeout(_timeout);
}

template <typename... Words>
command::ptr context_impl::build(Words&&... _words) {
    // Each word becomes one argument, and reserve sizes for exactly that many: set() builds SET,
    // key, value in three slots.
    auto result = std::make_unique<command_impl>(m_events_loop, m_link);
    result->reserve(sizeof...(Words));
    (result->add_argument(std::string(std::forward<Words>(_words))), ...);
    return result;
}

command::ptr context_impl::get(std::string _key) {
    return build("GET", std::move(_key));
}

command::ptr context_impl::set(std::string _key, std::string _value) {
    return build("SET", std::move(_key), std::move(_value));
}

command::ptr context_impl::del(std::string _key) {
    return build("DEL", std::move(_key));
}

// Only SADD and the key: the members are expected to be added with add_argument before the command
// runs; the same holds for HMGET and HMSET below.
command::ptr context_impl::add_to_set(std::string _key) {
    return build("SADD", std::move(_key));
}

command::ptr context_impl::add_to_set(std::string _key, std::string _value) {
    return build("SADD", std::move(_key), std::move(_value));
}

command::ptr context_impl::remove_from_set(std::string _key, std::string _value) {
    return build("SREM", std::move(_key), std::move(_value));
}

command::ptr context_impl::get_set_members(std::string _key) {
    return build("SMEMBERS", std::move(_key));
}

command::ptr context_impl::get_table(std::string _table) {
    return build("HGETALL", std::move(_table));
}

command::ptr context_impl::get_from_table(std::string _table, std::string _field) {
    return build("HGET", std::move(_table), std::move(_field));
}

command::ptr context_impl::get_from_table_multi(std::string _table) {
    return build("HMGET", std::move(_table));
}

command::ptr context_impl::set_to_table(std::string _table, std::string _field, std::string _value) {
    return build("HSET", std::move(_table), std::move(_field), std::move(_value));
}

command::ptr context_impl::set_to_table_multi(std::string _table) {
    return build("HMSET", std::move(_table));
}

command::ptr context_impl::increment_in_table(std::string _table, std::string _field, std::string _value) {
    return build("HINCRBY", std::move(_table), std::move(_field), std::move(_value));
}

command::ptr context_impl::delete_from_table(std::string _table, std::string _field) {
    return build("HDEL", std::move(_table), std::move(_field));
}

// Offers each key that matches _pattern to _callback, one batch at a time, and stops as soon as
// the callback interrupts. It runs blocking, so execute() throws once the context has gone.
iteration_result context_impl::scan(boost::string_view _pattern, callback _callback) {
    std::uint64_t cursor = 0;
    do {
        // The first batch asks with cursor 0; each later one uses the cursor parsed from the
        // previous reply.
        const reply batch = create_command({"SCAN", std::to_string(cursor), "MATCH", std::string(_pattern)})->execute();
        const reply_array parts = batch.as_array();
        // An unsigned 64-bit number in decimal, nothing else.
        const boost::string_view text = parts[0].as_string_view();
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), cursor);
        // from_chars refuses a sign or an overflow, and a leftover such as the x in "17x" leaves
        // ptr short, so such a cursor throws instead of restarting or looping.
        if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
            throw exception("Command: SCAN, error: malformed cursor " + std::string(text), ORQ_SOURCE_LOCATION);
        }
        const iteration_result offered = parts[1].as_array().for_each_element(
            [&](const reply_element& _key) { return _callback(_key.as_string_view()); });
        if (offered == iteration_result::interrupted) {
            return iteration_result::interrupted;
        }
    } while (cursor != 0);
    return iteration_result::finished;
}

command::ptr context_impl::create_command(args _args) {
    // Same as build(), for a list of words given at run time; each argument is moved into the
    // command.
    auto result = std::make_unique<command_impl>(m_events_loop, m_link);
    result->reserve(_args.size());
    for (auto& argument : _args) {
        result->add_argument(std::move(argument));
    }
    return result;
}

}  // namespace orq::libs::core::redis
