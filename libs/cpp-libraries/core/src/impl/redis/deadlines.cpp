// Command deadlines: the non-blocking connection is dropped when a command
// stays unanswered for the command time-out.

#include "async_context.hpp"

#include <algorithm>
#include <string>

namespace orq::libs::core::redis {

void async_context::arm_reply_timer() {
    m_reply_timer_armed = true;
    m_reply_timer.expires_after(std::max(m_machine.options().command_timeout / 8, std::chrono::milliseconds(1)));
    m_reply_timer.async_wait(
        [this, alive = m_context_is_alive, generation = m_generation](const boost::system::error_code& /*_error*/) {
            if (!*alive || generation != m_generation) {
                return;
            }
            m_reply_timer_armed = false;
            while (!m_marks.empty() && m_marks.front().m_queued <= m_answered) {
                m_marks.pop_front();
            }
            if (m_answered == m_queued) {
                // Nothing pending: the next command starts the ticks again.
                m_marks.clear();
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::milliseconds timeout = m_machine.options().command_timeout;
            if (!m_marks.empty() && now - m_marks.front().m_at >= timeout) {
                drop("no reply within " + std::to_string(timeout.count()) + " ms");
                return;
            }
            m_marks.push_back({now, m_queued});
            arm_reply_timer();
        });
}

}  // namespace orq::libs::core::redis
