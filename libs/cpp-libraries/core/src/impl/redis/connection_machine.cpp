/*
 * Carries the connection's state machine from one event to the next: each event method first
 * checks that it fits the current state and otherwise does nothing, then moves the state on,
 * re-arms or disarms the owner's single timer, and only then asks the owner to act. A step toward
 * being up arms the connect time-out again. Every loss goes through lose(), which either stops for
 * good or backs off with a doubling wait, reports down at most once in a row, and closes last.
 */
#include "connection_machine.hpp"

#include <algorithm>

namespace orq::libs::core::redis {

namespace {

// Builds the reason a time-out reports: "no connection" and 1500 ms give "no connection within
// 1500 ms".
std::string within(const std::string& _what, std::chrono::milliseconds _timeout) {
    return _what + " within " + std::to_string(_timeout.count()) + " ms";
}

}  // namespace

void connection_machine::start() {
    // Also the way back in from the back-off timer; a start while already connecting, up or
    // stopped is ignored.
    if (m_state != state::idle && m_state != state::backing_off) {
        return;
    }
    m_state = state::connecting;
    m_actions.arm(m_actions.now() + m_options.connect_timeout);
    m_actions.open();
}

void connection_machine::connected() {
    if (m_state != state::connecting) {
        return;
    }
    m_state = state::selecting;
    m_actions.arm(m_actions.now() + m_options.connect_timeout);
    m_actions.select();
}

void connection_machine::selected() {
    if (m_state != state::selecting) {
        return;
    }
    m_state = state::up;
    m_ever_up = true;
    // A loss after being up waits first_backoff again (100 ms by default).
    m_backoff = m_options.first_backoff;
    m_actions.disarm();
    m_reported = reported::up;
    m_actions.report(true, std::string());
}

void connection_machine::failed(const std::string& _reason) {
    if (m_state == state::connecting || m_state == state::selecting || m_state == state::up) {
        lose(_reason);
    }
}

void connection_machine::timer() {
    switch (m_state) {
    case state::connecting:
        lose(within("no connection", m_options.connect_timeout));
        return;
    case state::selecting:
        lose(within("no reply to " + m_options.session_setup, m_options.connect_timeout));
        return;
    case state::backing_off:
        start();
        return;
    default:
        return;
    }
}

void connection_machine::stop() {
    m_state = state::stopped;
}

void connection_machine::lose(const std::string& _reason) {
    // Everything about the machine is settled before the actions run: the
    // last of them (close) may end the owner, and this object with it.
    if (!m_ever_up && !m_options.retry_before_first_up) {
        m_state = state::stopped;
        m_actions.disarm();
    } else {
        m_state = state::backing_off;
        m_actions.arm(m_actions.now() + m_backoff);
        // The next wait doubles, capped: with the defaults 100, 200, 400, 800, 1600, 3200, then
        // 3200 again.
        m_backoff = std::min(m_backoff * 2, m_options.last_backoff);
    }
    // A second loss without an up in between is closed without a second down report.
    if (m_reported != reported::down) {
        m_reported = reported::down;
        m_actions.report(false, _reason);
    }
    m_actions.close(_reason);
}

const char* to_string(connection_machine::state _state) {
    switch (_state) {
    case connection_machine::state::idle:
        return "idle";
    case connection_machine::state::connecting:
        return "connecting";
    case connection_machine::state::selecting:
        return "selecting";
    case connection_machine::state::up:
        return "up";
    case connection_machine::state::backing_off:
        return "backing off";
    case connection_machine::state::stopped:
        return "stopped";
    }
    return "unknown";
}

}  // namespace orq::libs::core::redis
