#pragma once

// The fixture of the tests that run the library's main loop.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/logger.hpp>

#include "syslog_listener.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace orq::test {

// A periodic timer on a loop that keeps the longest gap between its ticks:
// how long, at most, the loop was held while it ran.
class tick_gaps {
public:
    tick_gaps(libs::core::events_loop& _loop, std::chrono::milliseconds _period)
        : m_timer(_loop.create_periodic_timer(
              _period, "ticks",
              [this](libs::core::timer::time_point) {
                  const auto now = std::chrono::steady_clock::now();
                  m_longest = std::max(m_longest, now - m_last);
                  m_last = now;
              },
              ORQ_SOURCE_LOCATION)) {}

    std::chrono::steady_clock::duration longest() const { return m_longest; }

private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration m_longest{};
    libs::core::periodic_timer::ptr m_timer;
};

// A private syslog, a logger of the module, the library and its main loop.
class loop_test : public ::testing::Test {
protected:
    explicit loop_test(const std::string& _module) : m_logger(_module, "main") {}

    // Runs the main loop on this thread, bounded by loop_bound.
    void run_bounded() { orq::test::run_bounded(*m_loop); }

    // First: it needs a process without threads yet.
    syslog_listener m_syslog;
    libs::core::logger m_logger;
    libs::core::core::ptr m_core = libs::core::core::create(m_logger);
    libs::core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
};

}  // namespace orq::test
