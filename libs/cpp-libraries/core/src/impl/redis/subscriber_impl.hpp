#pragma once

#include "connection_machine.hpp"
#include "machine_timer.hpp"

#include <core/events_loop.hpp>
#include <core/logger.hpp>
#include <core/redis/subscriber.hpp>

#include <hiredis/hiredis.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orq::libs::core::redis {

// The subscriber over a plain TCP socket of the loop: hiredis formats the
// commands and parses what the server pushes. The connection's life
// (connecting, selecting, up, lost, backing off) is a connection_machine's,
// with the context's time-outs and back-off; here "selecting" is subscribing
// again. hiredis' asynchronous context is not used: its point is matching
// replies to commands, which a subscribed connection does not have.
//
// Once connected, the subscriber sends SUBSCRIBE with every live channel,
// PSUBSCRIBE with every live pattern, then a PING: the server answers in
// order, so its PONG says that all of them are in place, and only then is the
// connection up. While up, a PING goes out every half health interval; one
// still unanswered at the next loses the connection.
class subscriber_impl final : public subscriber, private connection_machine::actions {
public:
    static constexpr std::chrono::milliseconds default_health_interval{30000};

    // Starts connecting. A port outside 0..65535 throws
    // boost::system::system_error.
    subscriber_impl(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip, int _port);
    ~subscriber_impl() override;
    subscriber_impl(const subscriber_impl&) = delete;
    subscriber_impl& operator=(const subscriber_impl&) = delete;

    subscription::ptr subscribe(std::string _channel, message_callback _callback) override;
    subscription::ptr psubscribe(std::string _pattern, pattern_callback _callback) override;
    void set_connection_callback(std::function<void(bool _connected, boost::string_view _reason)> _callback) override;
    bool is_connected() const override { return m_connected; }

    // A server that stops answering is noticed within this (from the next
    // PING on).
    void set_health_interval(std::chrono::milliseconds _interval);

    // One subscription: its callback and the topic it belongs to. Shared with
    // a delivery in progress, which keeps the callback alive through its call
    // whatever the call drops.
    struct receiver {
        message_callback m_message;
        pattern_callback m_pattern;
        bool m_live = true;
        // Told when the subscriber goes first.
        subscription* m_subscription = nullptr;
    };
    // A channel or a pattern with its subscriptions, in the order made.
    struct topic {
        std::string m_name;
        bool m_pattern;
        std::vector<std::shared_ptr<receiver>> m_receivers;
        std::size_t m_live = 0;
    };

    // From a subscription's destructor.
    void drop(topic& _topic, receiver& _receiver);

private:
    using topics = std::unordered_map<std::string_view, std::unique_ptr<topic>>;

    subscription::ptr add(topics& _topics, bool _pattern, std::string _name, std::shared_ptr<receiver> _receiver);
    // The subscriptions dropped during a delivery go once no delivery runs.
    void sweep();

    // The machine's actions.
    connection_machine::clock::time_point now() override;
    void open() override;
    void select() override;
    void close(const std::string& _reason) override;
    void arm(connection_machine::clock::time_point _at) override { m_machine_timer.arm(_at); }
    void disarm() override { m_machine_timer.disarm(); }
    void report(bool _up, const std::string& _reason) override;

    // Sends a command of the given words (copied at once), after whatever
    // was sent before it.
    void send(const std::vector<std::string_view>& _words);
    // SUBSCRIBE or PSUBSCRIBE with every live topic of _topics, in as many
    // commands as it takes.
    void send_all(const topics& _topics, std::string_view _command);
    void write();
    void read();
    // Hands every complete reply to its receivers; false once the connection
    // or this object went meanwhile.
    bool dispatch_replies(std::uint64_t _generation);
    void dispatch(const redisReply& _reply, const std::shared_ptr<bool>& _alive);
    void deliver(topic& _topic, boost::string_view _pattern, boost::string_view _channel, boost::string_view _message,
                 const std::shared_ptr<bool>& _alive);
    void pong();
    void arm_health();
    void on_health();

    events_loop& m_events_loop;
    const component_logger& m_logger;
    std::string m_ip;
    unsigned short m_port;
    std::string m_address;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::ip::tcp::resolver m_resolver;
    redisReader* m_reader = nullptr;
    // Read from the socket, then handed to the reader.
    std::vector<char> m_input;
    // Commands not yet written, and those being written.
    std::string m_output;
    std::string m_writing;
    bool m_write_in_progress = false;
    // The connection is made (commands can be written).
    bool m_open = false;
    // Counts the connections: completions of an earlier one do nothing.
    std::uint64_t m_generation = 0;

    topics m_channels;
    topics m_patterns;
    // A delivery is running callbacks: what they drop stays until it ends.
    int m_delivering = 0;
    bool m_sweep_due = false;

    bool m_connected = false;
    std::function<void(bool _connected, boost::string_view _reason)> m_connection_callback;

    std::chrono::milliseconds m_health_interval = default_health_interval;
    boost::asio::steady_timer m_health_timer;
    int m_unanswered_pings = 0;
    // Each arming of a timer gets a new ticket: a wait that completed before
    // it was re-armed or cancelled (its handler already queued) does nothing.
    std::uint64_t m_health_ticket = 0;
    machine_timer m_machine_timer;

    // Last: destroyed first.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    connection_machine m_machine;
};

}  // namespace orq::libs::core::redis
