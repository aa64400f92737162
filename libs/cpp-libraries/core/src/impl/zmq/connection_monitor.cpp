/*
 * Reports a watched ZeroMQ socket's connects and disconnects by pointing its socket monitor at a
 * fresh inproc endpoint and connecting a PAIR socket there. The PAIR socket is read frame by
 * frame, and each event number frame is paired with the endpoint frame that follows it. The read
 * handler carries its own pending state, peer name and observer instead of pointing into the
 * monitor object. The destructor switches monitoring off and then closes the PAIR socket.
 */
#include "connection_monitor.hpp"

#include <zmq.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace orq::libs::core::zmq::detail {

namespace {

std::string next_monitor_endpoint() {
    // Atomic and static, so monitors created on different threads never get the same inproc
    // endpoint; for example, the third monitor created gets suffix 2.
    static std::atomic<unsigned long> counter{0};
    return "inproc://orq-connection-monitor-" + std::to_string(counter++);
}

}  // namespace

connection_monitor::connection_monitor(asio_socket& _watched, const component_logger& _logger, std::string _peer,
                                       observer _observer)
    : m_watched(_watched), m_events(_watched.get_io_context(), ZMQ_PAIR) {
    const std::string endpoint = next_monitor_endpoint();
    // The socket monitor is set up on the endpoint first, and m_events then connects to it.
    m_watched.monitor(endpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED);
    m_events.connect(endpoint);
    m_events.async_receive_each(
        [pending = std::make_shared<pending_event>(), logger = &_logger, peer = std::move(_peer),
         observer = std::move(_observer)](const boost::system::error_code& _error, message& _frame) {
            if (_error) {
                return;
            }
            // A first frame carries the event number.
            if (!pending->m_endpoint_next) {
                std::uint16_t event = 0;
                // A frame shorter than two bytes leaves event 0, which matches neither watched
                // event, so its endpoint frame is skipped below.
                if (_frame.size() >= sizeof event) {
                    std::memcpy(&event, _frame.data(), sizeof event);
                }
                pending->m_event = event;
                // With no more-flag no endpoint frame follows, so the next frame is read as a new
                // event number.
                pending->m_endpoint_next = _frame.more();
                return;
            }
            // The second frame, the endpoint, only ends the event.
            pending->m_endpoint_next = false;
            // Any other number, such as 0 from a short frame, is dropped.
            if (pending->m_event != ZMQ_EVENT_CONNECTED && pending->m_event != ZMQ_EVENT_DISCONNECTED) {
                return;
            }
            const bool connected = pending->m_event == ZMQ_EVENT_CONNECTED;
            if (connected) {
                logger->info("Connected to %1%") % peer;
            } else {
                logger->info("Connection to %1% lost") % peer;
            }
            // The handler, and the observer with it, stays alive through the call
            // even when the observer destroys the monitor.
            if (observer) {
                observer(connected);
            }
        });
}

connection_monitor::~connection_monitor() {
    try {
        // Monitoring is switched off before m_events closes; a throw is swallowed because a
        // destructor must not throw.
        m_watched.monitor(std::string(), 0);
    } catch (...) {
        // The watched socket is going too; its monitor goes with it.
    }
    m_events.close();
}

}  // namespace orq::libs::core::zmq::detail
