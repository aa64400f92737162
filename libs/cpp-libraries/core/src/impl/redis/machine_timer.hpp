#pragma once

#include "connection_machine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>

namespace orq::libs::core::redis {

// The connection machine's one timer, for an owner that carries out the
// machine's actions on an Asio loop. arm() replaces whatever was armed; a wait
// that was replaced or disarmed, or that outlived the timer, does nothing,
// also when its handler was already queued.
class machine_timer {
public:
    machine_timer(boost::asio::io_context& _io, connection_machine& _machine) : m_timer(_io), m_machine(_machine) {}
    ~machine_timer() { *m_alive = false; }
    machine_timer(const machine_timer&) = delete;
    machine_timer& operator=(const machine_timer&) = delete;

    void arm(connection_machine::clock::time_point _at) {
        m_timer.expires_at(_at);
        m_timer.async_wait([this, alive = m_alive, arms = ++m_arms](const boost::system::error_code& _error) {
            if (_error || !*alive || arms != m_arms) {
                return;
            }
            m_machine.timer();
        });
    }

    void disarm() {
        ++m_arms;
        m_timer.cancel();
    }

    // Changes with every arm() and disarm(), that is, whenever the machine
    // moves on: work started for one step can tell that the step is over.
    std::uint64_t arms() const { return m_arms; }

private:
    boost::asio::steady_timer m_timer;
    connection_machine& m_machine;
    std::uint64_t m_arms = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace orq::libs::core::redis
