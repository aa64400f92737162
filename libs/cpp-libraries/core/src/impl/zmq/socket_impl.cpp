/*
 * Implements the library's ZeroMQ socket over detail::asio_socket. The factories map the socket
 * type, connect or bind it, and wrap it. Receiving is a chain of single asynchronous receives,
 * each queuing the next after it runs the user's callback. The pending receive shares a
 * shared_data block with the object, so a completion that arrives after destruction sees
 * m_socket_alive false and returns without touching the object. Sends are synchronous
 * pass-throughs.
 */
#include "socket_impl.hpp"

#include "../receive_loop.hpp"

#include <core/exception.hpp>
#include <core/scope_guard.hpp>

#include <boost/system/system_error.hpp>

#include <zmq.h>

#include <utility>

namespace orq::libs::core::zmq {

int socket_impl::zmq_type(socket::type _type) noexcept {
    switch (_type) {
    case socket::type::push:
        return ZMQ_PUSH;
    case socket::type::pull:
        return ZMQ_PULL;
    case socket::type::pub:
        return ZMQ_PUB;
    case socket::type::req:
        return ZMQ_REQ;
    case socket::type::rep:
        return ZMQ_REP;
    }
    // Reached only for a value outside the enumerators.
    return -1;
}

socket::ptr socket_impl::connect(socket::type _type, boost::asio::io_context& _io_context,
                                 const component_logger& _logger, std::string _address) {
    // Both factories pass their own location, so a failure's exception points to the public
    // factory, not to open.
    return open(_type, _io_context, _logger, _address, &detail::asio_socket::connect, "connect", ORQ_SOURCE_LOCATION);
}

socket::ptr socket_impl::bind(socket::type _type, boost::asio::io_context& _io_context, const component_logger& _logger,
                              std::string _address) {
    return open(_type, _io_context, _logger, _address, &detail::asio_socket::bind, "bind", ORQ_SOURCE_LOCATION);
}

socket::ptr socket_impl::open(socket::type _type, boost::asio::io_context& _io_context, const component_logger& _logger,
                              const std::string& _address, void (detail::asio_socket::*_attach)(const std::string&),
                              const char* _name, const source_location& _location) {
    // Created outside the try: only an error from the attach step is rewrapped as the library
    // exception.
    detail::asio_socket socket(_io_context, zmq_type(_type));
    try {
        (socket.*_attach)(_address);
    } catch (const boost::system::system_error& e) {
        throw exception(std::string("zmq::socket_impl::") + _name + " to " + _address + ": " + e.code().message(),
                        _location);
    }
    return std::make_unique<socket_impl>(_logger, std::move(socket));
}

socket_impl::socket_impl(const component_logger& _logger, detail::asio_socket _socket)
    : m_socket(std::move(_socket)), m_logger(_logger), m_data(std::make_shared<shared_data>()) {}

socket_impl::~socket_impl() {
    // Cleared first so that a receive completion, which still holds the shared block, returns at
    // once instead of calling the callback or re-arming through a dangling self.
    m_data->m_socket_alive = false;
    boost::system::error_code error;
    // Cancels the pending receive; a failure is only logged, since a destructor must not throw.
    m_socket.cancel(error);
    if (error) {
        m_logger.log_error(error, ORQ_SOURCE_LOCATION);
    }
    // Drops only the object's share; the pending handler's copy keeps the block alive until that
    // handler runs.
    m_data.reset();
    m_socket.close();
}

void socket_impl::set_receive_callback(callback _callback) {
    // check_and_arm decides, from the new callback and whether one was already installed, whether
    // the lambda starts the receive chain.
    core::detail::check_and_arm(
        _callback, m_data->m_receive_callback != nullptr, [this] { setup_receive(); },
        "zmq::socket_impl::set_receive_callback", ORQ_SOURCE_LOCATION);
    m_data->m_receive_callback = std::make_shared<callback>(std::move(_callback));
}

void socket_impl::setup_receive() {
    // The block is captured by value and the object by raw pointer; the pointer is used only after
    // m_socket_alive confirms the object still exists.
    m_socket.async_receive([data = m_data, self = this](const boost::system::error_code& _error, message& _message) {
        if (!data->m_socket_alive) {
            return;
        }
        // An error, such as the cancel from the destructor, can end the chain here without queuing
        // another receive.
        if (core::detail::receive_loop_ends(_error, self->m_logger, ORQ_SOURCE_LOCATION)) {
            return;
        }
        // The next receive is queued by a guard, built from m_socket_alive, that runs when this
        // handler's scope ends after the callback.
        const scope_guard next =
            core::detail::rearm_guard(data->m_socket_alive, self->m_logger, [self] { self->setup_receive(); });
        // Held while it runs: the callback may replace itself through
        // set_receive_callback.
        const std::shared_ptr<callback> receive_callback = data->m_receive_callback;
        (*receive_callback)(_message);
    });
}

void socket_impl::send(message _message) {
    send(std::move(_message), flags::none);
}

void socket_impl::send(message _message, flags _flags) {
    // The flags value is cast straight to ZeroMQ's int flags.
    m_socket.send(std::move(_message), static_cast<int>(_flags));
}

bool socket_impl::try_send(message _message) {
    return try_send(std::move(_message), flags::none);
}

bool socket_impl::try_send(message _message, flags _flags) {
    // Unlike send, returns whether asio_socket accepted the message.
    return m_socket.try_send(_message, static_cast<int>(_flags));
}

message socket_impl::receive_more() {
    // Reads the next frame directly from the socket, outside the asynchronous receive chain.
    return m_socket.receive();
}

}  // namespace orq::libs::core::zmq
