#pragma once

#include <core/logger.hpp>
#include <core/message_stream.hpp>

#include "topic_dispatch.hpp"
#include "zmq/asio_socket.hpp"
#include "zmq/connection_monitor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orq::libs::core {

// Messages of a ZeroMQ publisher, read by a subscriber socket connected to one
// address. Each frame is a message; a topic is a prefix of the frame's bytes.
// A frame goes, whole, to the callbacks of the shortest subscribed topic that
// prefixes it.
class message_stream_zmq_raw : public message_stream {
public:
    // Throws boost::system::system_error (ZeroMQ category) when the subscriber
    // socket cannot be created or connected.
    message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                           const std::string& _address);
    ~message_stream_zmq_raw() override;
    message_stream_zmq_raw(const message_stream_zmq_raw&) = delete;
    message_stream_zmq_raw& operator=(const message_stream_zmq_raw&) = delete;

    subscription::ptr subscribe(boost::string_view _channel, callback _callback) override;
    void set_connection_callback(std::function<void(bool _connected, boost::string_view _endpoint)> _callback) override;
    void set_receive_end_callback(receive_end_callback _callback) override;

private:
    // What the stream tells besides messages. The pending operations hold it
    // weakly, so the stream's destruction silences them; every call goes
    // through a copy of the callback, which the callback may replace or
    // destroy with the stream.
    struct reports {
        std::string m_endpoint;
        std::function<void(bool _connected, boost::string_view _endpoint)> m_connection;
        receive_end_callback m_receive_end;
        // Set when the receive has ended: the error that ended it.
        boost::system::error_code m_end_error;

        static void connection_changed(const std::weak_ptr<reports>& _reports, bool _connected);
        static void receive_ended(const std::weak_ptr<reports>& _reports, const boost::system::error_code& _error);
        // Calls the receive-end callback once, if there is one.
        static void call_receive_end(const std::weak_ptr<reports>& _reports);
    };

    void setup_receive();

    // The dispatch works on the map alone: a callback may destroy the stream
    // while the map is kept alive by the receive that dispatches (it holds the
    // map until the stream's destruction cancels it).
    std::shared_ptr<detail::topic_subscribers_map> m_subscribers;
    std::shared_ptr<reports> m_reports;
    zmq::detail::asio_socket m_socket;
    // Logs the connection to the publisher made and lost, and reports it.
    std::unique_ptr<zmq::detail::connection_monitor> m_monitor;
    const component_logger& m_logger;
};

}  // namespace orq::libs::core
