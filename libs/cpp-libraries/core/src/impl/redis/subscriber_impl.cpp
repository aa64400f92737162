/*
 * Keeps Redis channel and pattern subscriptions alive over one socket that it reconnects by
 * itself, driven by a connection machine. Callers register receivers through subscribe and
 * psubscribe; topics in m_channels and m_patterns count their live receivers and send SUBSCRIBE or
 * UNSUBSCRIBE only when that count moves between zero and one. On each new connection, open
 * connects, select resends every live topic and then a PING, and that PING's answer moves the
 * machine on. Input is parsed by a hiredis reader and routed by dispatch to deliver; a PING every
 * half health interval checks the connection. Each asynchronous handler captures m_alive and
 * m_generation so that it does nothing once the object is gone or its connection was replaced.
 */
#include "subscriber_impl.hpp"

#include "reply_objects.hpp"

#include "../ip_literal.hpp"

#include <core/exception.hpp>
#include <core/redis/reply.hpp>
#include <core/source_location.hpp>

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

namespace orq::libs::core::redis {

namespace {

// Enough for most bursts of messages in one read.
constexpr std::size_t input_size = 64 * 1024;
// Names per SUBSCRIBE or PSUBSCRIBE when subscribing again.
constexpr std::size_t names_per_command = 512;

// The context's time-outs and back-off; a subscriber also keeps trying
// until its first connection comes up, since its creation returns at once.
// Its session is set up by its subscriptions (and the PING after them).
connection_options machine_options() {
    // Without this, a first connection that fails would end the retries, yet the caller already
    // holds a subscriber and expects it to connect later.
    connection_options result;
    result.retry_before_first_up = true;
    result.session_setup = "the subscriptions";
    return result;
}

// A reply with no text, such as a nil element, yields an empty view instead of one built from a
// null pointer.
std::string_view view_of(const redisReply& _reply) {
    return _reply.str != nullptr ? std::string_view(_reply.str, _reply.len) : std::string_view();
}

boost::string_view boost_view(const redisReply& _reply) {
    return _reply.str != nullptr ? boost::string_view(_reply.str, _reply.len) : boost::string_view();
}

// Only these two types carry a text that can name a message kind, so a first element of any other
// type makes the array unroutable.
bool is_text(const redisReply* _reply) {
    return _reply != nullptr && (_reply->type == REDIS_REPLY_STRING || _reply->type == REDIS_REPLY_STATUS);
}

// The handle that callers hold for one receiver: destroying it unsubscribes that receiver, unless
// the subscriber was destroyed first and orphaned it.
class subscription_impl final : public subscriber::subscription {
public:
    subscription_impl(subscriber_impl& _owner, subscriber_impl::topic& _topic, subscriber_impl::receiver& _receiver)
        : m_owner(&_owner), m_topic(&_topic), m_receiver(&_receiver) {}
    ~subscription_impl() override {
        if (m_owner != nullptr) {
            m_owner->drop(*m_topic, *m_receiver);
        }
    }
    subscription_impl(const subscription_impl&) = delete;
    subscription_impl& operator=(const subscription_impl&) = delete;

    // The subscriber went first.
    void orphan() { m_owner = nullptr; }

private:
    subscriber_impl* m_owner;
    subscriber_impl::topic* m_topic;
    subscriber_impl::receiver* m_receiver;
};

}  // namespace

subscriber_impl::subscriber_impl(events_loop& _events_loop, const component_logger& _logger, boost::string_view _ip,
                                 int _port)
    : m_events_loop(_events_loop),
      m_logger(_logger),
      m_ip(_ip),
      m_port(::orq::libs::core::detail::checked_port(_port)),
      m_address(m_ip + ":" + std::to_string(_port)),
      m_socket(_events_loop.get_io_context()),
      m_resolver(_events_loop.get_io_context()),
      m_input(input_size),
      m_health_timer(_events_loop.get_io_context()),
      m_machine_timer(_events_loop.get_io_context(), m_machine),
      m_machine(*this, machine_options()) {
    // The machine is started only once every member is built, since it may call back into this
    // object.
    m_machine.start();
}

// Clearing the shared flag first makes every asynchronous handler still queued on the loop return
// without touching this object.
subscriber_impl::~subscriber_impl() {
    *m_alive = false;
    m_machine.stop();
    // Handles may outlive the subscriber; orphaning them stops their destructors from calling drop
    // on freed memory.
    for (topics* each : {&m_channels, &m_patterns}) {
        for (auto& entry : *each) {
            for (auto& receiver : entry.second->m_receivers) {
                if (receiver->m_subscription != nullptr) {
                    static_cast<subscription_impl*>(receiver->m_subscription)->orphan();
                }
            }
        }
    }
    boost::system::error_code ignored;
    m_resolver.cancel();
    m_socket.close(ignored);
    if (m_reader != nullptr) {
        redisReaderFree(m_reader);
    }
}

// An empty callback is refused here because deliver calls m_message if it is set and m_pattern
// otherwise, and would call an empty one.
subscriber::subscription::ptr subscriber_impl::subscribe(std::string _channel, message_callback _callback) {
    if (!_callback) {
        throw exception("Cannot subscribe to a channel without a callback", ORQ_SOURCE_LOCATION);
    }
    auto added = std::make_shared<receiver>();
    added->m_message = std::move(_callback);
    return add(m_channels, false, std::move(_channel), std::move(added));
}

subscriber::subscription::ptr subscriber_impl::psubscribe(std::string _pattern, pattern_callback _callback) {
    if (!_callback) {
        throw exception("Cannot subscribe to a pattern without a callback", ORQ_SOURCE_LOCATION);
    }
    auto added = std::make_shared<receiver>();
    added->m_pattern = std::move(_callback);
    return add(m_patterns, true, std::move(_pattern), std::move(added));
}

subscriber::subscription::ptr subscriber_impl::add(topics& _topics, bool _pattern, std::string _name,
                                                   std::shared_ptr<receiver> _receiver) {
    topic* target;
    // The lookup works by view, so a string_view key matches without building a string for it.
    if (const auto found = _topics.find(std::string_view(_name)); found != _topics.end()) {
        target = found->second.get();
    } else {
        auto created = std::make_unique<topic>();
        created->m_name = std::move(_name);
        created->m_pattern = _pattern;
        target = created.get();
        // The key views the topic's own name, which never moves.
        _topics.emplace(std::string_view(target->m_name), std::move(created));
    }
    target->m_receivers.push_back(_receiver);
    auto result = std::make_unique<subscription_impl>(*this, *target, *_receiver);
    _receiver->m_subscription = result.get();
    // m_live counts live receivers, so only the first of several receivers on one name sends a
    // command: two subscriptions to one channel send one SUBSCRIBE. While the connection is
    // closed, nothing is sent; select subscribes to the topic once a connection is set up.
    if (target->m_live++ == 0 && m_open) {
        // A new topic, or one whose UNSUBSCRIBE went out since: the server
        // handles both in the order sent.
        send({_pattern ? "PSUBSCRIBE" : "SUBSCRIBE", target->m_name});
    }
    return result;
}

// Runs from a subscription's destructor, so every failure is caught inside it.
void subscriber_impl::drop(topic& _topic, receiver& _receiver) {
    _receiver.m_subscription = nullptr;
    _receiver.m_live = false;
    // The last live receiver gone: the server is told, though the topic itself may linger until a
    // sweep.
    if (--_topic.m_live == 0 && m_open) {
        try {
            send({_topic.m_pattern ? "PUNSUBSCRIBE" : "UNSUBSCRIBE", _topic.m_name});
        } catch (const std::exception& e) {
            // From a destructor: nothing may leave. A new connection
            // subscribes to what is still wanted, and only to that.
            m_machine.failed(std::string("cannot unsubscribe: ") + e.what());
        }
    }
    // While any deliver runs, erasing would shift the vector that it walks by index; the receiver
    // is only marked not live, deliver skips it, and sweep removes it afterwards.
    if (m_delivering > 0) {
        // A delivery may be walking this topic, or running this very
        // callback: both stay until it ends.
        m_sweep_due = true;
        return;
    }
    auto& receivers = _topic.m_receivers;
    receivers.erase(std::find_if(receivers.begin(), receivers.end(),
                                 [&](const std::shared_ptr<receiver>& _each) { return _each.get() == &_receiver; }));
    // A topic with no receivers left is removed, so the registry holds only names that someone
    // wants.
    if (receivers.empty()) {
        topics& owner = _topic.m_pattern ? m_patterns : m_channels;
        // Destroys the topic: nothing of it is used after.
        owner.erase(std::string_view(_topic.m_name));
    }
}

// Removes every receiver that drop marked while deliveries ran, and every topic left with no
// receivers.
void subscriber_impl::sweep() {
    m_sweep_due = false;
    for (topics* each : {&m_channels, &m_patterns}) {
        for (auto entry = each->begin(); entry != each->end();) {
            auto& receivers = entry->second->m_receivers;
            receivers.erase(std::remove_if(receivers.begin(), receivers.end(),
                                           [](const std::shared_ptr<receiver>& _each) { return !_each->m_live; }),
                            receivers.end());
            entry = receivers.empty() ? each->erase(entry) : std::next(entry);
        }
    }
}

void subscriber_impl::set_connection_callback(
    std::function<void(bool _connected, boost::string_view _reason)> _callback) {
    m_connection_callback = std::move(_callback);
}

void subscriber_impl::set_health_interval(std::chrono::milliseconds _interval) {
    // The timer waits half this interval, so a floor of 2 ms keeps that wait at 1 ms or more.
    m_health_interval = std::max(_interval, std::chrono::milliseconds(2));
    // arm_health draws a new ticket, so the wait armed at the old pace is ignored when it ends.
    if (m_machine.is_up()) {
        // The PING already out keeps its due time; the next go out at the
        // new pace.
        arm_health();
    }
}

connection_machine::clock::time_point subscriber_impl::now() {
    return connection_machine::clock::now();
}

// The new generation makes every handler of an earlier connection attempt return at once.
void subscriber_impl::open() {
    ++m_generation;
    if (m_reader != nullptr) {
        redisReaderFree(m_reader);
    }
    // Nothing of the last connection's input is left. The replies are made
    // in the pool's memory: a message costs no allocation of its own.
    m_reader = redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&detail::pool_reply_functions()));
    if (m_reader == nullptr) {
        throw std::bad_alloc();
    }
    // The handler that both paths below share; the read starts and m_open is set before the
    // machine hears of the connection, so the replies to what follows are received.
    const auto connect = [this, alive = m_alive, generation = m_generation](const boost::system::error_code& _error) {
        if (!*alive || generation != m_generation) {
            return;
        }
        if (_error) {
            m_machine.failed("cannot connect: " + _error.message());
            return;
        }
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        m_open = true;
        read();
        m_machine.connected();
    };
    boost::system::error_code error;
    // A literal address connects at once; anything that does not parse is treated as a host name
    // and resolved first.
    const auto address = boost::asio::ip::make_address(m_ip, error);
    if (!error) {
        m_socket.async_connect({address, m_port}, connect);
        return;
    }
    // A name: each of its addresses in turn.
    m_resolver.async_resolve(
        m_ip, std::to_string(m_port),
        [this, alive = m_alive, generation = m_generation, connect](
            const boost::system::error_code& _error, const boost::asio::ip::tcp::resolver::results_type& _results) {
            if (!*alive || generation != m_generation) {
                return;
            }
            if (_error) {
                m_machine.failed("cannot resolve " + m_ip + ": " + _error.message());
                return;
            }
            boost::asio::async_connect(
                m_socket, _results,
                [connect](const boost::system::error_code& _connected,
                          const boost::asio::ip::tcp::endpoint& /*_endpoint*/) { connect(_connected); });
        });
}

// Resent in full on every connection, since a new connection holds no subscriptions of the old
// one.
void subscriber_impl::select() {
    m_unanswered_pings = 0;
    send_all(m_channels, "SUBSCRIBE");
    send_all(m_patterns, "PSUBSCRIBE");
    // Answered after every subscription above: then all are in place.
    send({"PING"});
    ++m_unanswered_pings;
}

// Commands still buffered belonged to the old connection and are dropped; select sends what is
// still wanted on the next one.
void subscriber_impl::close(const std::string& /*_reason*/) {
    ++m_generation;
    m_open = false;
    m_write_in_progress = false;
    m_output.clear();
    m_unanswered_pings = 0;
    // Drawing a new ticket makes a health wait already in flight do nothing, even if the cancel
    // comes too late.
    ++m_health_ticket;
    m_health_timer.cancel();
    m_resolver.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void subscriber_impl::report(bool _up, const std::string& _reason) {
    if (_up) {
        m_logger.info("Subscribed to Redis %1%: %2% channels, %3% patterns") % m_address % m_channels.size() %
            m_patterns.size();
    } else {
        m_logger.info("Subscriber's connection to Redis %1% lost: %2%") % m_address % _reason;
    }
    // On a turn of its own: the callback may destroy this object, which the
    // machine must not see.
    m_events_loop.post(
        [this, alive = m_alive, _up, _reason] {
            if (!*alive) {
                return;
            }
            // Set in the posted turn, so m_connected changes together with the callback the caller
            // sees.
            m_connected = _up;
            if (m_connection_callback) {
                // A copy: the callback may replace itself, or destroy this object.
                const auto callback = m_connection_callback;
                callback(_up, _reason);
            }
        },
        ORQ_SOURCE_LOCATION);
}

// Formats the words as one request and appends it to m_output; a write starts only when none is in
// flight, otherwise the running write's handler sends the rest.
void subscriber_impl::send(const std::vector<std::string_view>& _words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> argv_len;
    argv.reserve(_words.size());
    argv_len.reserve(_words.size());
    for (const auto& word : _words) {
        argv.push_back(word.data());
        argv_len.push_back(word.size());
    }
    char* text = nullptr;
    const int length = redisFormatCommandArgv(&text, static_cast<int>(argv.size()), argv.data(), argv_len.data());
    // A negative length from the formatter is treated as no memory; nothing has been added to
    // m_output.
    if (length < 0) {
        throw std::bad_alloc();
    }
    try {
        m_output.append(text, static_cast<std::size_t>(length));
    } catch (...) {
        redisFreeCommand(text);
        throw;
    }
    redisFreeCommand(text);
    if (!m_write_in_progress) {
        write();
    }
}

// Topics whose count is zero hold only receivers waiting for a sweep, so they are skipped. A
// command word plus at most 512 names goes per request: 1200 live channels give requests of 512,
// 512 and 176 names.
void subscriber_impl::send_all(const topics& _topics, std::string_view _command) {
    std::vector<std::string_view> words{_command};
    for (const auto& entry : _topics) {
        if (entry.second->m_live == 0) {
            continue;
        }
        words.push_back(entry.first);
        if (words.size() > names_per_command) {
            send(words);
            words.resize(1);
        }
    }
    if (words.size() > 1) {
        send(words);
    }
}

// Two buffers: m_writing stays unchanged while async_write uses it, and send keeps appending to
// m_output; swapping them hands over all bytes gathered so far in one write.
void subscriber_impl::write() {
    m_writing.clear();
    std::swap(m_writing, m_output);
    m_write_in_progress = true;
    boost::asio::async_write(m_socket, boost::asio::buffer(m_writing),
                             [this, alive = m_alive, generation = m_generation](const boost::system::error_code& _error,
                                                                                std::size_t /*_written*/) {
                                 if (!*alive || generation != m_generation) {
                                     return;
                                 }
                                 m_write_in_progress = false;
                                 if (_error) {
                                     m_machine.failed("cannot write: " + _error.message());
                                     return;
                                 }
                                 // Bytes that send queued during the write go out next, in the
                                 // order they were sent.
                                 if (!m_output.empty()) {
                                     write();
                                 }
                             });
}

void subscriber_impl::read() {
    m_socket.async_read_some(
        boost::asio::buffer(m_input),
        [this, alive = m_alive, generation = m_generation](const boost::system::error_code& _error, std::size_t _read) {
            if (!*alive || generation != m_generation) {
                return;
            }
            if (_error) {
                m_machine.failed(_error == boost::asio::error::eof ? "connection closed" : _error.message());
                return;
            }
            // The reader copies the bytes, so m_input can be reused for the next read at once.
            if (redisReaderFeed(m_reader, m_input.data(), _read) != REDIS_OK) {
                m_machine.failed("no memory for the input");
                return;
            }
            // The next read is issued only when the replies were all handled on this same live
            // connection; otherwise the connection that replaced it reads for itself.
            if (dispatch_replies(generation)) {
                read();
            }
        });
}

// Returns true once the reader holds no complete reply, and false when the connection failed, was
// replaced, or the object was destroyed during a callback.
bool subscriber_impl::dispatch_replies(std::uint64_t _generation) {
    const auto alive = m_alive;
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(m_reader, &raw) != REDIS_OK) {
            m_machine.failed(std::string("protocol error: ") + m_reader->errstr);
            return false;
        }
        // A null reply means the input ends partway through a reply; the rest comes with the next
        // read.
        if (raw == nullptr) {
            return true;
        }
        const std::unique_ptr<redisReply, reply_deleter> reply(static_cast<redisReply*>(raw));
        try {
            dispatch(*reply, alive);
        } catch (...) {
            // The exception leaves the loop's turn: the replies read already
            // and the next read follow on a later one.
            if (*alive && _generation == m_generation) {
                // The throw leaves read() unissued, so this posted turn drains the replies left in
                // the reader and resumes reading, unless a new connection or the destructor came
                // first.
                m_events_loop.post(
                    [this, alive, _generation] {
                        if (*alive && _generation == m_generation && dispatch_replies(_generation)) {
                            read();
                        }
                    },
                    ORQ_SOURCE_LOCATION);
            }
            throw;
        }
        // A callback may destroy the subscriber or drop the connection; the reader and members are
        // not touched after that.
        if (!*alive || _generation != m_generation) {
            return false;
        }
    }
}

void subscriber_impl::dispatch(const redisReply& _reply, const std::shared_ptr<bool>& _alive) {
    if (_reply.type == REDIS_REPLY_ARRAY && _reply.elements > 0 && is_text(_reply.element[0])) {
        const std::string_view kind = view_of(*_reply.element[0]);
        redisReply* const* element = _reply.element;
        // A channel message arrives as message, channel, payload; a pattern message as pmessage,
        // pattern, channel, payload, and is routed by the pattern it matched.
        if (kind == "message" && _reply.elements == 3) {
            const auto found = m_channels.find(view_of(*element[1]));
            if (found != m_channels.end()) {
                deliver(*found->second, boost::string_view(), boost_view(*element[1]), boost_view(*element[2]), _alive);
            }
        } else if (kind == "pmessage" && _reply.elements == 4) {
            const auto found = m_patterns.find(view_of(*element[1]));
            if (found != m_patterns.end()) {
                deliver(*found->second, boost_view(*element[1]), boost_view(*element[2]), boost_view(*element[3]),
                        _alive);
            }
        } else if (kind == "pong") {
            pong();
        }
        // Confirmations of (un)subscribing need nothing: the registry says
        // what is wanted, and the PING after them says when they are done.
        return;
    }
    // With no subscriptions, the server answers PING outside subscribed mode as a plain PONG
    // status rather than an array.
    if (_reply.type == REDIS_REPLY_STATUS && view_of(_reply) == "PONG") {
        // Answered before anything was subscribed.
        pong();
        return;
    }
    if (_reply.type == REDIS_REPLY_ERROR) {
        m_logger.error("Redis %1% refused a subscription command: %2%") % m_address % view_of(_reply);
    }
}

void subscriber_impl::deliver(topic& _topic, boost::string_view _pattern, boost::string_view _channel,
                              boost::string_view _message, const std::shared_ptr<bool>& _alive) {
    // A counter rather than a flag, since a callback can lead to a nested delivery; only the
    // outermost one sweeps.
    ++m_delivering;
    const auto finish = [this] {
        if (--m_delivering == 0 && m_sweep_due) {
            sweep();
        }
    };
    try {
        // Those subscribed by the callbacks wait for the next message.
        const std::size_t count = _topic.m_receivers.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (!_topic.m_receivers[i]->m_live) {
                continue;
            }
            // The callback lives through its call whatever it drops.
            const std::shared_ptr<receiver> current = _topic.m_receivers[i];
            if (current->m_message) {
                current->m_message(_channel, _message);
            } else {
                current->m_pattern(_pattern, _channel, _message);
            }
            // The callback destroyed the subscriber: nothing of it, finish included, may run from
            // here.
            if (!*_alive) {
                return;
            }
        }
    } catch (...) {
        // The counter is restored even when a callback throws, so later drops are not deferred for
        // good.
        if (*_alive) {
            finish();
        }
        throw;
    }
    finish();
}

void subscriber_impl::pong() {
    // The floor keeps a PONG that arrives after close reset the count from driving it below zero.
    if (m_unanswered_pings > 0) {
        --m_unanswered_pings;
    }
    // Only the PING sent by select completes the session; later PONGs merely settle the health
    // count.
    if (m_machine.get_state() == connection_machine::state::selecting) {
        m_machine.selected();
        if (m_machine.is_up()) {
            arm_health();
        }
    }
}

void subscriber_impl::arm_health() {
    // A PING sent now is judged when this wait ends: with a 10 s interval it has 5 s to be
    // answered.
    m_health_timer.expires_after(m_health_interval / 2);
    m_health_timer.async_wait(
        [this, alive = m_alive, ticket = ++m_health_ticket](const boost::system::error_code& _error) {
            if (_error || !*alive || ticket != m_health_ticket) {
                return;
            }
            on_health();
        });
}

void subscriber_impl::on_health() {
    // Each PING goes out only once the previous one was answered, so a count above zero here means
    // the PING of the last tick is still unanswered.
    if (m_unanswered_pings > 0) {
        // Sent half an interval ago: the server has stopped answering (or
        // the connection is gone without a word).
        m_machine.failed("no reply to PING within " + std::to_string((m_health_interval / 2).count()) + " ms");
        return;
    }
    send({"PING"});
    ++m_unanswered_pings;
    arm_health();
}

}  // namespace orq::libs::core::redis
