#pragma once

#include <boost/utility/string_view.hpp>

#include <functional>
#include <memory>
#include <string>

namespace orq::libs::core::redis {

// Redis publish/subscribe on a connection of its own. Created by
// events_loop::create_redis_subscriber, which returns at once: the subscriber
// connects in the background, and after every loss connects again (back-off
// from 100 ms to a few seconds) and subscribes again to every live channel
// and pattern before it reports itself connected. Messages published while it
// was not connected are lost (the server keeps none); the false/true pair of
// the connection callback says when that was. An idle connection is checked
// with PING, so a server that stops answering is noticed within 30 s.
//
// Used on the loop's thread only; every callback runs there, and may drop any
// subscription or the subscriber itself. Channels, patterns and messages are
// bytes (zero bytes included); the views are valid during the call only.
class subscriber {
public:
    using ptr = std::unique_ptr<subscriber>;
    using message_callback = std::function<void(boost::string_view _channel, boost::string_view _message)>;
    using pattern_callback =
        std::function<void(boost::string_view _pattern, boost::string_view _channel, boost::string_view _message)>;
    // Receiving lasts as long as this object: dropping the last one of a
    // channel (or pattern) unsubscribes from it. It may outlive the
    // subscriber, and then does nothing.
    class subscription {
    public:
        using ptr = std::unique_ptr<subscription>;
        virtual ~subscription() = default;
    };
    // Dropping the subscriber closes its connection: no callback runs after.
    virtual ~subscriber() = default;
    // Each subscription of a channel receives every message published to it,
    // in the order published.
    virtual subscription::ptr subscribe(std::string _channel, message_callback _callback) = 0;
    // The same for a glob-style pattern (PSUBSCRIBE): the callback also gets
    // the channel the message was published to.
    virtual subscription::ptr psubscribe(std::string _pattern, pattern_callback _callback) = 0;
    // Called each time the connection goes or never came up (false, with the
    // reason) and each time it is back with every subscription in place
    // (true, empty reason).
    virtual void set_connection_callback(
        std::function<void(bool _connected, boost::string_view _reason)> _callback) = 0;
    virtual bool is_connected() const = 0;
};

}  // namespace orq::libs::core::redis
