// The Redis subscriber against a real redis-server started for each test, with
// a plain connection as the publisher: delivery to many channels and
// patterns, dropping subscriptions (from callbacks too), the server killed and
// restarted, a server that stops answering, and binary names and messages.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/exception.hpp>
#include <core/logger.hpp>
#include <core/redis/context.hpp>
#include <core/redis/subscriber.hpp>

#include <impl/redis/subscriber_impl.hpp>

#include "redis_server.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/optional.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace orq::libs::core;
using namespace std::chrono_literals;
using orq::test::redis_peer;

namespace {

class redis_subscriber_test : public ::testing::Test {
protected:
    bool run_until(const std::function<bool()>& _done, std::chrono::milliseconds _bound = 30s) {
        return orq::test::run_until(m_loop->get_io_context(), _done, _bound);
    }

    // A subscriber whose connection changes are recorded in m_changes.
    redis::subscriber::ptr create(const std::string& _host = "127.0.0.1") {
        auto result = m_loop->create_redis_subscriber(_host, m_server.port());
        result->set_connection_callback([this](bool _connected, boost::string_view _reason) {
            m_changes.emplace_back(_connected, std::string(_reason));
        });
        return result;
    }
    bool wait_changes(std::size_t _count, std::chrono::milliseconds _bound = 30s) {
        return run_until([&] { return m_changes.size() >= _count; }, _bound);
    }
    // PUBLISH's answer: how many subscriptions of the server's clients got it.
    std::string publish(const std::string& _channel, const std::string& _message) {
        return m_peer->call({"PUBLISH", _channel, _message});
    }
    std::string numsub(const std::string& _channel) {
        const std::string text = m_peer->call({"PUBSUB", "NUMSUB", _channel});
        return text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);
    }

    orq::test::redis_server m_server;
    std::unique_ptr<redis_peer> m_peer = std::make_unique<redis_peer>(m_server.port());
    logger m_logger{"redis-subscriber-test", "main"};
    core::ptr m_core = core::create(m_logger);
    events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    std::vector<std::pair<bool, std::string>> m_changes;
};

}  // namespace

// Catches: a message lost, doubled or reordered on its way to one of several
// matching callbacks, a pattern message given to a channel callback (or the
// other way round), subscriptions made before the connection not sent when it
// comes up, and an up reported before they are all in place.
TEST_F(redis_subscriber_test, many_channels_and_patterns_each_message_reaches_every_matching_callback_once_in_order) {
    constexpr int channels = 1000;
    constexpr int per_channel = 3;
    auto subscriber = create();
    std::map<std::string, std::vector<std::string>> received;
    std::vector<redis::subscriber::subscription::ptr> subscriptions;
    int total = 0;
    for (int i = 0; i < channels; ++i) {
        // Two subscriptions on the first ten channels.
        for (int copy = 0; copy < (i < 10 ? 2 : 1); ++copy) {
            const std::string key = "channel " + std::to_string(copy);
            subscriptions.push_back(subscriber->subscribe(
                "c" + std::to_string(i), [&, key](boost::string_view _channel, boost::string_view _message) {
                    received[key + " " + std::string(_channel)].emplace_back(_message);
                    ++total;
                }));
        }
    }
    // "c<d>*" matches the channels whose number starts with d: each one once.
    for (int digit = 0; digit < 10; ++digit) {
        const std::string pattern = "c" + std::to_string(digit) + "*";
        subscriptions.push_back(subscriber->psubscribe(
            pattern,
            [&, pattern](boost::string_view _pattern, boost::string_view _channel, boost::string_view _message) {
                EXPECT_EQ(_pattern, pattern);
                received["pattern " + std::string(_channel)].emplace_back(_message);
                ++total;
            }));
    }
    ASSERT_TRUE(wait_changes(1));
    EXPECT_EQ(m_changes[0], std::make_pair(true, std::string()));
    EXPECT_TRUE(subscriber->is_connected());

    for (int round = 0; round < per_channel; ++round) {
        for (int i = 0; i < channels; ++i) {
            m_peer->send({"PUBLISH", "c" + std::to_string(i), "m" + std::to_string(round)});
        }
    }
    for (int i = 0; i < channels * per_channel; ++i) {
        // One channel subscriber (the library's connection) and one pattern.
        ASSERT_EQ(m_peer->read_reply(), "2") << i;
    }
    const int expected = (channels + 10 + channels) * per_channel;
    ASSERT_TRUE(run_until([&] { return total >= expected; }));
    const std::vector<std::string> in_order{"m0", "m1", "m2"};
    for (int i = 0; i < channels; ++i) {
        const std::string channel = "c" + std::to_string(i);
        EXPECT_EQ(received["channel 0 " + channel], in_order) << channel;
        EXPECT_EQ(received["pattern " + channel], in_order) << channel;
        if (i < 10) {
            EXPECT_EQ(received["channel 1 " + channel], in_order) << channel;
        }
    }
    EXPECT_EQ(received.size(), static_cast<std::size_t>(channels + 10 + channels));
    EXPECT_EQ(total, expected);
}

// Catches: UNSUBSCRIBE sent while another subscription still wants the
// channel (or never sent for the last), a dropped callback still called, a
// callback dropped while it runs destroyed under its feet, a subscription that
// another callback drops during the same message still given it, a subscriber
// destroyed from its own callback that goes on delivering what it had read,
// and a subscription that outlives its subscriber.
TEST_F(redis_subscriber_test, drops_from_anywhere_including_callbacks_stop_delivery_at_once) {
    auto subscriber = create();
    std::vector<std::string> calls;
    redis::subscriber::subscription::ptr first, second, third, pattern, killer;
    first = subscriber->subscribe("a", [&](boost::string_view, boost::string_view _message) {
        calls.push_back("first " + std::string(_message));
        // Itself, and one later in the same delivery.
        first.reset();
        third.reset();
    });
    second = subscriber->subscribe("a", [&](boost::string_view, boost::string_view _message) {
        calls.push_back("second " + std::string(_message));
    });
    third = subscriber->subscribe("a", [&](boost::string_view, boost::string_view _message) {
        calls.push_back("third " + std::string(_message));
    });
    pattern = subscriber->psubscribe("p*", [&](boost::string_view, boost::string_view, boost::string_view _message) {
        calls.push_back("pattern " + std::string(_message));
    });
    ASSERT_TRUE(wait_changes(1));
    EXPECT_EQ(publish("a", "1"), "1");
    ASSERT_TRUE(run_until([&] { return calls.size() >= 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1"}));
    EXPECT_EQ(numsub("a"), "1");

    // The last subscription of a channel and of a pattern unsubscribe.
    second.reset();
    pattern.reset();
    ASSERT_TRUE(run_until([&] { return numsub("a") == "0" && m_peer->call({"PUBSUB", "NUMPAT"}) == "0"; }));

    // Three messages read together: the second destroys the subscriber.
    calls.clear();
    auto kept = subscriber->subscribe("b", [&](boost::string_view, boost::string_view _message) {
        calls.push_back("b " + std::string(_message));
        if (_message == "2") {
            subscriber.reset();
        }
    });
    ASSERT_TRUE(run_until([&] { return numsub("b") == "1"; }));
    for (const char* message : {"1", "2", "3"}) {
        m_peer->send({"PUBLISH", "b", message});
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_peer->read_reply(), "1");
    }
    ASSERT_TRUE(run_until([&] { return subscriber == nullptr; }));
    orq::test::run_ready(m_loop->get_io_context());
    EXPECT_EQ(calls, (std::vector<std::string>{"b 1", "b 2"}));
    // Its connection is closed, and the subscription left does nothing.
    EXPECT_TRUE(orq::test::wait_until([&] { return numsub("b") == "0"; }));
    kept.reset();
}

// Catches: a callback's exception that leaves the subscriber without a read
// pending (or with the replies already read never delivered): the exception
// leaves run(), as any handler's does, and the next run goes on receiving.
TEST_F(redis_subscriber_test, a_callback_that_throws_leaves_the_subscriber_receiving) {
    auto subscriber = create();
    std::vector<std::string> calls;
    auto subscription = subscriber->subscribe("t", [&](boost::string_view, boost::string_view _message) {
        calls.emplace_back(_message);
        if (_message == "1") {
            throw std::runtime_error("callback failed");
        }
    });
    ASSERT_TRUE(wait_changes(1));
    for (const char* message : {"1", "2"}) {
        ASSERT_EQ(publish("t", message), "1");
    }
    EXPECT_THROW(run_until([&] { return calls.size() >= 2; }), std::runtime_error);
    ASSERT_TRUE(run_until([&] { return calls.size() >= 2; }));
    ASSERT_EQ(publish("t", "3"), "1");
    ASSERT_TRUE(run_until([&] { return calls.size() >= 3; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"1", "2", "3"}));
}

// Catches: no reconnection after the server went, a connection reported up
// before the channels and patterns are subscribed again (the message
// published right after the true would be lost), a back-off that grows
// without bound or does not start again, and a first connection that is given
// up when the server is not there yet.
TEST_F(redis_subscriber_test, after_the_server_restarts_every_subscription_is_back_before_true) {
    m_peer.reset();
    m_server.kill();
    auto subscriber = create();
    std::vector<std::string> calls;
    auto channel = subscriber->subscribe("news", [&](boost::string_view, boost::string_view _message) {
        calls.push_back("channel " + std::string(_message));
    });
    auto pattern =
        subscriber->psubscribe("ne*", [&](boost::string_view, boost::string_view, boost::string_view _message) {
            calls.push_back("pattern " + std::string(_message));
        });
    ASSERT_TRUE(wait_changes(1));
    EXPECT_FALSE(m_changes[0].first);
    EXPECT_NE(m_changes[0].second.find("refused"), std::string::npos) << m_changes[0].second;
    EXPECT_FALSE(subscriber->is_connected());

    for (int restart = 0; restart < 2; ++restart) {
        m_server.restart();
        const auto restarted = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_changes(m_changes.size() + 1));
        // Within the longest back-off and one connection.
        EXPECT_LT(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count(),
            (3200ms + 1500ms).count());
        EXPECT_EQ(m_changes.back(), std::make_pair(true, std::string()));
        m_peer = std::make_unique<redis_peer>(m_server.port());
        EXPECT_EQ(publish("news", std::to_string(restart)), "2");
        ASSERT_TRUE(run_until([&] { return calls.size() == 2; }));
        EXPECT_EQ(calls, (std::vector<std::string>{"channel " + std::to_string(restart),
                                                   "pattern " + std::to_string(restart)}));
        calls.clear();

        m_peer.reset();
        m_server.kill();
        ASSERT_TRUE(wait_changes(m_changes.size() + 1));
        EXPECT_FALSE(m_changes.back().first);
    }
}

// Catches: a server that stops answering (SIGSTOP keeps the connection open)
// going unnoticed, or noticed later than the health interval, and no
// recovery once it answers again.
TEST_F(redis_subscriber_test, a_server_that_stops_answering_is_noticed_within_the_health_interval) {
    // Long enough that a loaded machine's delays stay well inside the
    // margin below, which a check every whole interval would exceed.
    constexpr auto interval = 1000ms;
    auto subscriber = create();
    dynamic_cast<redis::subscriber_impl&>(*subscriber).set_health_interval(interval);
    auto channel = subscriber->subscribe("x", [](boost::string_view, boost::string_view) {});
    ASSERT_TRUE(wait_changes(1));
    m_server.pause();
    const auto paused = std::chrono::steady_clock::now();
    const bool noticed = wait_changes(2);
    const auto elapsed = std::chrono::steady_clock::now() - paused;
    m_server.resume();
    ASSERT_TRUE(noticed);
    EXPECT_FALSE(m_changes[1].first);
    EXPECT_NE(m_changes[1].second.find("PING"), std::string::npos) << m_changes[1].second;
    // Paused just after the connection came up: the first PING goes out half
    // an interval later and is found unanswered at the interval.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), (interval * 3 / 2).count());
    ASSERT_TRUE(wait_changes(3));
    EXPECT_TRUE(m_changes[2].first);
}

// Catches: names or messages cut at a zero byte, an empty message dropped or
// taken for something else, a host name that is not resolved, and a context
// whose refusal of SUBSCRIBE does not say how to subscribe.
TEST_F(redis_subscriber_test, binary_names_and_messages_and_the_contexts_refusal) {
    const std::string channel("bin\0ary", 7);
    const std::string pattern("bin\0*", 5);
    const std::string message("x\0y\r\n", 5);
    auto subscriber = create("localhost");
    std::vector<std::string> calls;
    auto by_channel = subscriber->subscribe(channel, [&](boost::string_view _channel, boost::string_view _message) {
        calls.push_back("channel " + std::string(_channel) + "|" + std::string(_message));
    });
    auto by_pattern = subscriber->psubscribe(pattern, [&](boost::string_view _pattern, boost::string_view _channel,
                                                          boost::string_view _message) {
        calls.push_back("pattern " + std::string(_pattern) + "|" + std::string(_channel) + "|" + std::string(_message));
    });
    ASSERT_TRUE(wait_changes(1));
    EXPECT_EQ(publish(channel, message), "2");
    EXPECT_EQ(publish(channel, ""), "2");
    ASSERT_TRUE(run_until([&] { return calls.size() == 4; }));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "channel " + channel + "|" + message,
                         "pattern " + pattern + "|" + channel + "|" + message,
                         "channel " + channel + "|",
                         "pattern " + pattern + "|" + channel + "|",
                     }));

    boost::optional<boost::optional<redis::context::ptr>> context;
    auto connecting = m_loop->create_redis_context("127.0.0.1", m_server.port(), 0);
    connecting->set_callback([&](boost::optional<redis::context::ptr> _context) { context = std::move(_context); });
    ASSERT_TRUE(run_until([&] { return context.has_value(); }));
    ASSERT_TRUE(*context);
    try {
        (**context)->create_command({"SUBSCRIBE", "ch"})->execute();
        ADD_FAILURE() << "SUBSCRIBE was not refused";
    } catch (const exception& e) {
        EXPECT_NE(e.get_string_error().find("create_redis_subscriber"), std::string::npos) << e.get_string_error();
    }
}
