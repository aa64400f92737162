/*
 * Adapts the raw ZeroMQ stream to frames made of a topic and a JSON body. subscribe turns the
 * channel into a topic with topic_of and wraps the callback so that it sees only the body. The
 * connection and receive-end callbacks go straight through to the raw stream.
 */
#include "message_stream_zmq.hpp"

#include <core/exception.hpp>

#include <utility>

namespace orq::libs::core {

message_stream_zmq::message_stream_zmq(boost::asio::io_context& _io_context, const component_logger& _logger,
                                       const std::string& _address)
    : m_stream_zmq_raw(_io_context, _logger, _address) {}

std::string message_stream_zmq::topic_of(boost::string_view _channel) {
    // ASCII letters only, whatever the locale.
    if (!_channel.empty()) {
        const char first = _channel.front();
        if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) {
            // For example "orders" becomes "#orders", while "1x" or an empty channel is returned
            // unchanged.
            return "#" + std::string(_channel);
        }
    }
    return std::string(_channel);
}

message_stream::subscription::ptr message_stream_zmq::subscribe(boost::string_view _channel, callback _callback) {
    // Checked here because the wrapping lambda below is never empty, so the raw stream's own check
    // could not catch this.
    if (!_callback) {
        throw exception("message_stream_zmq::subscribe: empty callback", ORQ_SOURCE_LOCATION);
    }
    return m_stream_zmq_raw.subscribe(topic_of(_channel),
                                      [callback = std::move(_callback)](boost::string_view _message) {
                                          // For example, the frame "#orders {\"id\":1}" gives the
                                          // body "{\"id\":1}".
                                          const std::size_t body = _message.find('{');
                                          if (body != boost::string_view::npos) {
                                              callback(_message.substr(body));
                                          }
                                      });
}

void message_stream_zmq::set_connection_callback(
    std::function<void(bool _connected, boost::string_view _endpoint)> _callback) {
    m_stream_zmq_raw.set_connection_callback(std::move(_callback));
}

void message_stream_zmq::set_receive_end_callback(receive_end_callback _callback) {
    m_stream_zmq_raw.set_receive_end_callback(std::move(_callback));
}

}  // namespace orq::libs::core
