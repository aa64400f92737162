// The non-blocking connection's life: the connection machine's actions, and
// the events that hiredis gives it.

#include "async_glue.hpp"
#include "protocol.hpp"

#include <core/async_operation_handle_impl.hpp>
#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orq::libs::core::redis {

void clear_context(async_context& _context) {
    _context.m_context = nullptr;
    ++_context.m_generation;
    _context.m_queued = 0;
    _context.m_answered = 0;
    _context.m_marks.clear();
    _context.m_reply_timer_armed = false;
    _context.m_reply_timer.cancel();
    // hiredis closes its descriptor; the duplicate is of no use any more, and
    // closing it ends the waits still outstanding.
    boost::system::error_code ignored;
    _context.m_socket.close(ignored);
}

async_operation_handle<async_context::ptr>::ptr async_context::create(events_loop& _events_loop,
                                                                      const component_logger& _logger, std::string _ip,
                                                                      int _port, int _db) {
    using handle = async_operation_handle_impl<ptr>;
    auto result = handle::create(_events_loop, [&_events_loop, &_logger, _ip = std::move(_ip), _port, _db](
                                                   const handle::ptr& /*_self*/, const std::weak_ptr<handle>& _weak) {
        auto context = std::make_shared<async_context>(_events_loop, _logger, _ip, _port, _db);
        // The callback keeps the connecting context alive until its first
        // report; a failed context goes then, and a connected one lives on
        // in the delivered result.
        context->set_state_callback([context, _weak](bool _up, const std::string& /*_reason*/) {
            context->set_state_callback(nullptr);
            if (const auto self = _weak.lock()) {
                self->return_result(_up ? ptr(context) : ptr());
            }
        });
    });
    result->start();
    return result;
}

async_context::async_context(events_loop& _events_loop, const component_logger& _logger, std::string _ip, int _port,
                             int _db, connection_options _options)
    : m_events_loop(_events_loop),
      m_logger(_logger),
      m_socket(_events_loop.get_io_context()),
      m_host(std::move(_ip)),
      m_port(_port),
      m_db(_db),
      m_select(select_command(_db)),
      m_resolver(_events_loop.get_io_context()),
      m_context_is_alive(std::make_shared<bool>(true)),
      m_machine(*this, _options),
      m_machine_timer(_events_loop.get_io_context(), m_machine),
      m_reply_timer(_events_loop.get_io_context()) {
    m_machine.start();
}

void async_context::open() {
    boost::system::error_code error;
    const auto literal = boost::asio::ip::make_address(m_host, error);
    if (!error) {
        connect_to(literal.to_string());
        return;
    }
    // hiredis would look the name up itself, on the loop: a slow name server
    // would hold everything else. Asio's resolver asks on a thread of its own.
    m_resolver.async_resolve(
        m_host, std::to_string(m_port),
        [this, alive = m_context_is_alive, arms = m_machine_timer.arms()](
            const boost::system::error_code& _error, const boost::asio::ip::tcp::resolver::results_type& _found) {
            // Cancelled by close(), or for an attempt given up meanwhile.
            if (!*alive || arms != m_machine_timer.arms() || _error == boost::asio::error::operation_aborted) {
                return;
            }
            if (_error || _found.empty()) {
                m_machine.failed("Cannot open connection to the redis server: " +
                                 (_error ? _error.message() : std::string("no address")));
                return;
            }
            connect_to(_found.begin()->endpoint().address().to_string());
        });
}

void async_context::connect_to(const std::string& _address) {
    m_address = _address;
    redisAsyncContext* context = redisAsyncConnect(m_address.c_str(), m_port);
    const auto fail = [&](const std::string& _text) {
        if (context != nullptr) {
            redisAsyncFree(context);
        }
        m_machine.failed("Cannot open connection to the redis server: " + _text);
    };
    if (context == nullptr) {
        fail("");
        return;
    }
    if (context->err != 0) {
        fail(context->errstr);
        return;
    }
    const int descriptor = ::dup(context->c.fd);
    if (descriptor < 0) {
        fail(std::strerror(errno));
        return;
    }
    if (const boost::system::error_code error = wait_on(descriptor)) {
        fail(error.message());
        return;
    }
    ++m_generation;
    m_read_requested = m_write_requested = m_read_in_progress = m_write_in_progress = m_flush_due = false;
    m_renew_socket = false;
    m_context = context;
    // Replies are made in the pool's memory and taken whole rather than
    // copied into a new shell, unless hiredis was built to make them its own
    // way.
    detail::take_replies(m_context);
    detail::install_hooks(m_context, this);
}

void async_context::select() {
    // hiredis sends in order: the switch precedes every user command.
    queue(m_select, "SELECT",
          std::make_unique<detail::function_pending>(
              [this, alive = std::weak_ptr<bool>(m_context_is_alive), generation = m_generation](reply _reply) {
                  const auto live = alive.lock();
                  if (live && *live && generation == m_generation) {
                      on_selected(_reply);
                  }
              }));
}

void async_context::on_selected(const reply& _reply) {
    if (_reply.get_type() == reply_type::NIL) {
        // Abandoned: whatever closed the connection told the machine why.
        return;
    }
    if (_reply.get_type() == reply_type::ERROR) {
        m_machine.failed("Command: SELECT, error: " + _reply.to_string());
        return;
    }
    if (m_companion != nullptr) {
        try {
            m_companion->open(m_address, m_port);
        } catch (const exception& e) {
            m_machine.failed(e.get_string_error());
            return;
        } catch (const std::exception& e) {
            m_machine.failed(e.what());
            return;
        }
    }
    m_machine.selected();
}

void async_context::close(const std::string& _reason) {
    m_resolver.cancel();
    if (m_companion != nullptr) {
        m_companion->close(_reason);
    }
    redisAsyncContext* context = m_context;
    if (context == nullptr) {
        return;
    }
    clear_context(*this);
    // Pending commands get their NIL here; this object may go meanwhile.
    release(context, true);
}

void async_context::set_state_callback(state_callback _callback) {
    m_state_callback = std::move(_callback);
}

void async_context::report(bool _up, const std::string& _reason) {
    m_events_loop.post(
        [this, alive = m_context_is_alive, _up, reason = _reason] {
            if (!*alive || !m_state_callback) {
                return;
            }
            // A copy: the callback may replace itself, or destroy this object.
            const state_callback callback = m_state_callback;
            callback(_up, reason);
        },
        source_location());
}

void async_context::forget(const std::string& _reason) {
    clear_context(*this);
    m_machine.failed(_reason);
}

}  // namespace orq::libs::core::redis
