// The life of a connection without sockets: fake events, a fake clock, and an
// owner that records what the machine asks of it.

#include <impl/redis/connection_machine.hpp>

#include <gtest/gtest.h>

#include <boost/optional.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using orq::libs::core::redis::connection_machine;
using orq::libs::core::redis::connection_options;
using state = connection_machine::state;

namespace {

// An owner that carries out nothing but notes every action, with a clock
// that moves only when told, and commands that end once each: with their
// reply, or as NIL when the connection is closed.
class recording_owner final : public connection_machine::actions {
public:
    explicit recording_owner(connection_options _options = {}) : m_machine(*this, _options) {}

    connection_machine::clock::time_point now() override { return m_now; }
    void open() override { m_log.push_back("open"); }
    void select() override { m_log.push_back("select"); }
    void close(const std::string& _reason) override {
        m_log.push_back("close: " + _reason);
        for (const std::size_t index : m_pending) {
            m_endings[index].push_back("NIL");
        }
        m_pending.clear();
    }
    void arm(connection_machine::clock::time_point _at) override { m_armed = _at; }
    void disarm() override { m_armed.reset(); }
    void report(bool _up, const std::string& _reason) override { m_reports.emplace_back(_up, _reason); }

    // The armed time comes; the time waited.
    std::chrono::milliseconds fire() {
        EXPECT_TRUE(m_armed) << "nothing armed in state " << to_string(m_machine.get_state());
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*m_armed - m_now);
        m_now = *m_armed;
        m_armed.reset();
        m_machine.timer();
        return waited;
    }
    void bring_up() {
        m_machine.start();
        m_machine.connected();
        m_machine.selected();
        ASSERT_EQ(m_machine.get_state(), state::up);
    }
    // A command is taken only while up; its endings are recorded at _index.
    bool send(std::size_t _index) {
        if (!m_machine.is_up()) {
            return false;
        }
        m_endings.resize(std::max(m_endings.size(), _index + 1));
        m_pending.push_back(_index);
        return true;
    }

    connection_machine m_machine;
    connection_machine::clock::time_point m_now{};
    boost::optional<connection_machine::clock::time_point> m_armed;
    std::vector<std::string> m_log;
    std::vector<std::pair<bool, std::string>> m_reports;
    std::vector<std::vector<std::string>> m_endings;
    std::vector<std::size_t> m_pending;
};

}  // namespace

// Catches: a session set-up skipped or run before the connect completes, a
// step without its time-out, and an up report before the SELECT is accepted.
TEST(redis_connection_machine_test, a_connection_comes_up_through_connect_and_select_each_timed) {
    recording_owner owner;
    owner.m_machine.start();
    EXPECT_EQ(owner.m_log, std::vector<std::string>{"open"});
    ASSERT_TRUE(owner.m_armed);
    EXPECT_EQ(*owner.m_armed - owner.m_now, 1500ms);
    owner.m_now += 200ms;
    owner.m_machine.connected();
    EXPECT_EQ(owner.m_machine.get_state(), state::selecting);
    EXPECT_EQ(owner.m_log, (std::vector<std::string>{"open", "select"}));
    ASSERT_TRUE(owner.m_armed);
    EXPECT_EQ(*owner.m_armed - owner.m_now, 1500ms);
    EXPECT_TRUE(owner.m_reports.empty());
    EXPECT_FALSE(owner.send(0));
    owner.m_machine.selected();
    EXPECT_TRUE(owner.m_machine.is_up());
    EXPECT_FALSE(owner.m_armed);
    EXPECT_EQ(owner.m_reports, (std::vector<std::pair<bool, std::string>>{{true, ""}}));
    // Events that do not fit are ignored.
    owner.m_machine.connected();
    owner.m_machine.selected();
    owner.m_machine.start();
    EXPECT_EQ(owner.m_log.size(), 2u);
    EXPECT_EQ(owner.m_reports.size(), 1u);
}

// Catches: a refused database that still reports the connection up, or one
// that retries for good when nobody has had the connection yet.
TEST(redis_connection_machine_test, a_refused_select_closes_and_gives_up_when_never_up) {
    recording_owner owner;
    owner.m_machine.start();
    owner.m_machine.connected();
    const std::string refused = "Command: SELECT, error: ERR DB index is out of range";
    owner.m_machine.failed(refused);
    EXPECT_EQ(owner.m_machine.get_state(), state::stopped);
    EXPECT_EQ(owner.m_reports, (std::vector<std::pair<bool, std::string>>{{false, refused}}));
    EXPECT_EQ(owner.m_log, (std::vector<std::string>{"open", "select", "close: " + refused}));
    EXPECT_FALSE(owner.m_armed);
    owner.m_machine.timer();
    owner.m_machine.start();
    EXPECT_EQ(owner.m_log.size(), 3u);

    // Told to, it tries again after the back-off.
    recording_owner retrying(connection_options{1500ms, 10s, 100ms, 3200ms, true});
    retrying.m_machine.start();
    retrying.m_machine.connected();
    retrying.m_machine.failed(refused);
    EXPECT_EQ(retrying.m_machine.get_state(), state::backing_off);
    EXPECT_EQ(retrying.fire(), 100ms);
    EXPECT_EQ(retrying.m_machine.get_state(), state::connecting);
    EXPECT_EQ(retrying.m_log.back(), "open");
}

// Catches: a loss while the session is being set up handled twice (the
// connection reports it, then the abandoned SELECT does), a SELECT that never
// answers waiting for good, a late accepted SELECT bringing up a closed
// connection, and a subscriber's time-out report naming SELECT.
TEST(redis_connection_machine_test, a_loss_while_selecting_closes_once_and_backs_off) {
    recording_owner owner;
    owner.bring_up();
    owner.m_machine.failed("connection closed");
    ASSERT_EQ(owner.fire(), 100ms);
    owner.m_machine.connected();
    owner.m_log.clear();
    owner.m_reports.clear();
    owner.m_machine.failed("Connection reset by peer");
    owner.m_machine.failed("connection closed");
    owner.m_machine.selected();
    EXPECT_EQ(owner.m_log, std::vector<std::string>{"close: Connection reset by peer"});
    EXPECT_EQ(owner.m_machine.get_state(), state::backing_off);
    // Already reported down: the caller hears of it once.
    EXPECT_TRUE(owner.m_reports.empty());

    // No reply to SELECT within the connect time-out.
    ASSERT_EQ(owner.fire(), 200ms);
    owner.m_machine.connected();
    owner.m_log.clear();
    EXPECT_EQ(owner.fire(), 1500ms);
    EXPECT_EQ(owner.m_log, std::vector<std::string>{"close: no reply to SELECT within 1500 ms"});
    EXPECT_EQ(owner.m_machine.get_state(), state::backing_off);

    // A subscriber's session is set up by its subscriptions: the report says so.
    connection_options subscribing;
    subscribing.session_setup = "the subscriptions";
    recording_owner subscriber(subscribing);
    subscriber.m_machine.start();
    subscriber.m_machine.connected();
    subscriber.m_log.clear();
    EXPECT_EQ(subscriber.fire(), 1500ms);
    EXPECT_EQ(subscriber.m_log, std::vector<std::string>{"close: no reply to the subscriptions within 1500 ms"});
}

// Catches: commands pending at a loss that never end or end twice (both
// connections report the loss), and commands taken while down.
TEST(redis_connection_machine_test, a_loss_while_up_ends_each_pending_command_once_as_nil) {
    recording_owner owner;
    owner.bring_up();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(owner.send(i));
    }
    owner.m_machine.failed("no reply within 10000 ms");
    owner.m_machine.failed("Connection reset by peer");
    for (const auto& ending : owner.m_endings) {
        EXPECT_EQ(ending, std::vector<std::string>{"NIL"});
    }
    EXPECT_FALSE(owner.send(3));
    EXPECT_EQ(owner.m_reports.back(), std::make_pair(false, std::string("no reply within 10000 ms")));
    EXPECT_EQ(owner.m_log.back(), "close: no reply within 10000 ms");
    EXPECT_EQ(std::count_if(owner.m_log.begin(), owner.m_log.end(),
                            [](const std::string& _entry) { return _entry.rfind("close", 0) == 0; }),
              1);

    // Up again: commands are taken again.
    owner.fire();
    owner.m_machine.connected();
    owner.m_machine.selected();
    EXPECT_TRUE(owner.send(4));
}

// Catches: a back-off that does not grow (a server that is down gets
// hammered), grows without bound, or does not start again from the first
// wait once the connection came back.
TEST(redis_connection_machine_test, the_backoff_doubles_up_to_its_cap_and_starts_again_once_up) {
    recording_owner owner;
    owner.bring_up();
    owner.m_machine.failed("connection closed");
    std::vector<std::chrono::milliseconds> waits;
    for (int attempt = 0; attempt < 8; ++attempt) {
        waits.push_back(owner.fire());
        ASSERT_EQ(owner.m_machine.get_state(), state::connecting);
        // Alternately refused at once and silent until the connect time-out.
        if (attempt % 2 == 0) {
            owner.m_machine.failed("Connection refused");
        } else {
            EXPECT_EQ(owner.fire(), 1500ms);
            EXPECT_EQ(owner.m_log.back(), "close: no connection within 1500 ms");
        }
    }
    EXPECT_EQ(waits,
              (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms, 3200ms}));
    EXPECT_EQ(owner.fire(), 3200ms);
    owner.m_machine.connected();
    owner.m_machine.selected();
    owner.m_machine.failed("connection closed");
    EXPECT_EQ(owner.fire(), 100ms);
}

// Catches: a connection callback told "down" for every failed attempt, or
// "up" twice, instead of one false and one true per loss.
TEST(redis_connection_machine_test, reports_come_in_false_true_pairs_whatever_the_attempts_in_between) {
    recording_owner owner;
    owner.bring_up();
    for (int loss = 0; loss < 2; ++loss) {
        owner.m_machine.failed("connection closed");
        for (int attempt = 0; attempt < 3; ++attempt) {
            owner.fire();
            owner.m_machine.failed("Connection refused");
        }
        owner.fire();
        owner.m_machine.connected();
        owner.m_machine.failed("Command: SELECT, error: LOADING");
        owner.fire();
        owner.m_machine.connected();
        owner.m_machine.selected();
    }
    EXPECT_EQ(owner.m_reports,
              (std::vector<std::pair<bool, std::string>>{
                  {true, ""}, {false, "connection closed"}, {true, ""}, {false, "connection closed"}, {true, ""}}));
}
