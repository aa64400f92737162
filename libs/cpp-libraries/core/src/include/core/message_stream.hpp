#pragma once

#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include <functional>
#include <memory>

namespace orq::libs::core {

// A source of messages sorted by topic. A subscriber gets every message of its
// topic, on the thread that runs the stream's event loop, for as long as it
// keeps the subscription object.
class message_stream {
public:
    // The message is valid only during the call.
    using callback = std::function<void(boost::string_view)>;
    using ptr = std::unique_ptr<message_stream>;

    // Ends its subscription when destroyed; may outlive the stream.
    class subscription {
    public:
        using ptr = std::unique_ptr<subscription>;
        virtual ~subscription() = default;
    };

    virtual ~message_stream() = default;

    virtual subscription::ptr subscribe(boost::string_view _channel, callback _callback) = 0;

    // Called on the loop's thread each time the stream's connection to its
    // source is made (true) and each time it is lost (false), with the address
    // the stream was created for (valid only during the call). Replaces any
    // earlier callback; an empty one stops the calls. Nothing is called once
    // the stream's receive has ended (set_receive_end_callback).
    virtual void set_connection_callback(
        std::function<void(bool _connected, boost::string_view _endpoint)> _callback) = 0;

    // Called once, on the loop's thread, when the stream's receive ends for
    // good: with the error that ended it (its ZeroMQ context terminated, for
    // instance); no message arrives after it. The stream's own destruction
    // calls nothing. A callback set after the end is called from the loop
    // soon after, never from inside this call. Replaces any earlier callback;
    // the callback may destroy the stream.
    using receive_end_callback = std::function<void(const boost::system::error_code& _error)>;
    virtual void set_receive_end_callback(receive_end_callback _callback) = 0;
};

}  // namespace orq::libs::core
