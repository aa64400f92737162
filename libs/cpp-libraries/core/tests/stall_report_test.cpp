// Stall reports of the event loop, read from the private syslog by its
// reader thread while the stalled handler still waits on the loop's thread.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/exception.hpp>
#include <core/logger.hpp>

#include "loop_test.hpp"
#include "zmq_peers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using namespace orq::libs::core;
using namespace std::chrono_literals;

namespace {

// A stalled handler waits this long for the report of its stall.
constexpr auto report_bound = 10s;

class stall_report_test : public orq::test::loop_test {
protected:
    stall_report_test() : loop_test("stall-report-test") {}

    // Called from a handler: blocks it until the loop reports it as stalled
    // in _what, and keeps it running at least _at_least in all. The record of
    // the report, or none.
    std::optional<orq::test::syslog_record> stall_until_reported(const std::string& _what,
                                                                 std::chrono::milliseconds _at_least = 0ms) {
        const auto start = std::chrono::steady_clock::now();
        auto record = m_syslog.wait_for("Loop main loop stalled for", report_bound);
        std::this_thread::sleep_until(start + _at_least);
        if (record && record->message.find(_what) == std::string::npos) {
            ADD_FAILURE() << "the report names something else: " << record->message;
        }
        return record;
    }

    // Lines logged so far that mention a stall; a marker line is awaited
    // first, so that everything logged before it has arrived.
    int stall_lines() {
        m_logger.info("marker %1%") % ++m_markers;
        EXPECT_TRUE(m_syslog.wait_for("marker " + std::to_string(m_markers)));
        int lines = 0;
        for (const auto& record : m_syslog.records()) {
            if (record.message.rfind("Loop ", 0) == 0 && record.message.find(" stall") != std::string::npos) {
                ADD_FAILURE() << record.message;
                ++lines;
            }
        }
        return lines;
    }

    // The threads of this process.
    static int threads() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) {
                return std::stoi(line.substr(8));
            }
        }
        return -1;
    }

private:
    int m_markers = 0;
};

// ------------------------------------------------------------ what is named

// Catches: a stall reported only once the handler has returned (the handler
// waits for the report), a post's location left unused, a missing or wrong
// total, and statistics that miss the stall.
TEST_F(stall_report_test, a_stalled_post_is_reported_while_it_runs_with_its_location_then_its_total) {
    m_loop->report_stalls(100ms);
    std::optional<orq::test::syslog_record> report;
    const source_location location = ORQ_SOURCE_LOCATION;
    const auto line = location.line();
    m_loop->post([&] { report = stall_until_reported("stall_report_test.cpp:" + std::to_string(line), 300ms); },
                 location);
    m_loop->post([&] { m_loop->stop(); }, source_location());
    run_bounded();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->level(), LOG_WARNING);

    const auto total = m_syslog.wait_for("Loop main loop stall in ");
    ASSERT_TRUE(total);
    EXPECT_NE(total->message.find("stall_report_test.cpp:" + std::to_string(line) + " ended after "), std::string::npos)
        << total->message;
    const auto milliseconds = std::stoi(total->message.substr(total->message.rfind("after ") + 6));
    EXPECT_GE(milliseconds, 250) << total->message;

    const loop_statistics statistics = m_loop->statistics();
    // (A loaded machine may stall the loop once more by itself.)
    EXPECT_GE(statistics.stalls, 1u);
    EXPECT_EQ(statistics.handlers, 2u);
    EXPECT_GE(statistics.longest, 250ms);
    EXPECT_NE(statistics.longest_at.find("stall_report_test.cpp:" + std::to_string(line)), std::string::npos);
}

// Catches: timer callbacks reported as "a handler" instead of by the name the
// timer was created with, for one-shot and periodic timers alike.
TEST_F(stall_report_test, timer_callbacks_are_named_by_their_timers_names) {
    m_loop->report_stalls(100ms);
    std::optional<orq::test::syslog_record> one_shot;
    std::optional<orq::test::syslog_record> periodic;
    auto timer = m_loop->create_timer(
        std::chrono::steady_clock::now(), "cache refresh",
        [&](timer::time_point) { one_shot = stall_until_reported("cache refresh"); }, ORQ_SOURCE_LOCATION);
    periodic_timer::ptr ticker;
    ticker = m_loop->create_periodic_timer(
        1ms, "heartbeat",
        [&](timer::time_point) {
            if (!one_shot) {
                return;
            }
            // The first report is logged and read: the next one is this one's.
            m_syslog.clear();
            periodic = stall_until_reported("heartbeat");
            ticker->stop();
            m_loop->stop();
        },
        ORQ_SOURCE_LOCATION);
    run_bounded();
    EXPECT_TRUE(one_shot);
    EXPECT_TRUE(periodic);
    EXPECT_GE(m_loop->statistics().stalls, 2u);
}

// Catches: a stream's receive reported as "a handler", or after another
// endpoint than the one the stream reads.
TEST_F(stall_report_test, a_stream_callback_is_named_after_the_streams_endpoint) {
    orq::test::zmq_peers::plain_publisher publisher;
    auto stream = m_loop->create_zmq_raw_message_stream(publisher.endpoint());
    m_loop->report_stalls(100ms);
    std::atomic<bool> called{false};
    std::optional<orq::test::syslog_record> report;
    auto subscription = stream->subscribe("", [&](boost::string_view) {
        if (!called.exchange(true)) {
            report = stall_until_reported("a receive on " + publisher.endpoint());
            m_loop->stop();
        }
    });
    std::thread sender([&] {
        EXPECT_TRUE(orq::test::send_until_seen([&] { publisher.send("frame"); }, [&] { return called.load(); }));
    });
    run_bounded();
    sender.join();
    EXPECT_TRUE(report);
}

// ------------------------------------------------------------ what is not

// Catches: per-handler lines or a count that misses handlers or counts the
// watcher's own probes; and an idle loop (one thread or several, waiting for
// work) taken for a stalled one.
TEST_F(stall_report_test, short_handlers_and_idle_loops_log_nothing_and_handlers_are_counted) {
    // Far above what a short handler takes even on a loaded machine.
    m_loop->report_stalls(1s);
    constexpr int handlers = 100000;
    int ran = 0;
    for (int i = 0; i < handlers; ++i) {
        m_loop->post([&] { ++ran; }, ORQ_SOURCE_LOCATION);
    }
    run_bounded();
    EXPECT_EQ(ran, handlers);
    EXPECT_EQ(m_loop->statistics().handlers, static_cast<std::uint64_t>(handlers));

    auto loop = m_core->create_events_loop("idle loop");
    loop->report_stalls(100ms);
    auto work = loop->create_work();
    std::thread second([&] { orq::test::run_bounded(*loop); });
    std::thread third([&] { orq::test::run_bounded(*loop); });
    // Nothing announces that nothing happens: the loop idles for several
    // thresholds, during which an idle loop taken for a stalled one is seen.
    std::this_thread::sleep_for(500ms);
    loop->post([&] { work.reset(); }, source_location());
    second.join();
    third.join();
    EXPECT_EQ(stall_lines(), 0);
    EXPECT_EQ(m_loop->statistics().stalls, 0u);
    EXPECT_EQ(loop->statistics().stalls, 0u);
}

// Catches: reports that go on after they were turned off, and a watcher
// thread left running (or never joined) once the reports are off or the loop
// is destroyed while they are on.
TEST_F(stall_report_test, turning_reports_off_or_destroying_the_loop_ends_the_watcher) {
    const int before = threads();
    m_loop->report_stalls(20ms);
    EXPECT_EQ(threads(), before + 1);
    m_loop->report_stalls(0ms);
    EXPECT_EQ(threads(), before);
    // A handler well past the old threshold: a report would come meanwhile.
    m_loop->post([] { std::this_thread::sleep_for(200ms); }, ORQ_SOURCE_LOCATION);
    run_bounded();
    EXPECT_EQ(stall_lines(), 0);

    auto loop = m_core->create_events_loop("short-lived loop");
    loop->report_stalls(10ms);
    auto work = loop->create_work();
    std::thread runner([&] { loop->run(); });
    loop->post([] { std::this_thread::sleep_for(50ms); }, source_location());
    loop->post([&] { loop->stop(); }, source_location());
    runner.join();
    work.reset();
    loop.reset();
    EXPECT_EQ(threads(), before);
}

// Catches: a negative threshold taken as some other one.
TEST_F(stall_report_test, a_negative_threshold_is_refused) {
    const int before = threads();
    EXPECT_THROW(m_loop->report_stalls(-1ms), exception);
    EXPECT_EQ(threads(), before);
}

}  // namespace
