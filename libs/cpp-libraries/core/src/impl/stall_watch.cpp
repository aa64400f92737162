#include "stall_watch.hpp"

#include <core/exception.hpp>
#include <core/detail/handler_name.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

namespace orq::libs::core {

namespace detail {

namespace {

// The slot of the loop that this thread runs watched; null elsewhere.
thread_local handler_slot* t_watched = nullptr;

// Distinct names kept at most; a program that names its timers after each
// request would otherwise grow the set without end.
constexpr std::size_t max_handler_names = 10000;

// "250 ms" below a second, "1.2 s" from there on.
std::string format_duration(std::chrono::nanoseconds _duration) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(_duration).count();
    if (milliseconds < 1000) {
        return std::to_string(milliseconds) + " ms";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(_duration).count());
    return text;
}

}  // namespace

handler_slot* watched_slot() noexcept {
    return t_watched;
}

const std::string* intern_handler_name(const std::string& _text) {
    static std::mutex mutex;
    // Never freed: a watcher may read a name until the process ends.
    static auto* const names = new std::unordered_set<std::string>();
    static const auto* const unnamed = new std::string("a handler");
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = names->find(_text);
    if (found != names->end()) {
        return &*found;
    }
    if (names->size() >= max_handler_names) {
        return unnamed;
    }
    return &*names->insert(_text).first;
}

void set_handler_name(handler_slot& _slot, const std::string* _name) noexcept {
    _slot.m_file.store(nullptr, std::memory_order_relaxed);
    // Release: the watcher that reads the pointer reads the text it made.
    _slot.m_text.store(_name, std::memory_order_release);
}

void name_handler(const char* _file, std::size_t _file_size, std::int64_t _line) noexcept {
    handler_slot* slot = t_watched;
    if (slot == nullptr || _file_size == 0) {
        return;
    }
    slot->m_text.store(nullptr, std::memory_order_relaxed);
    slot->m_line.store(_line, std::memory_order_relaxed);
    slot->m_file_size.store(_file_size, std::memory_order_relaxed);
    slot->m_file.store(_file, std::memory_order_release);
}

// ------------------------------------------------------------------ stall_watch

stall_watch::stall_watch(const std::string& _loop_name, const component_logger& _logger,
                         boost::asio::io_context& _io_context)
    : m_loop_name(_loop_name), m_logger(_logger), m_io_context(_io_context) {}

stall_watch::~stall_watch() {
    stop();
}

void stall_watch::set_threshold(std::chrono::milliseconds _threshold) {
    if (_threshold < std::chrono::milliseconds::zero()) {
        throw exception(
            "report_stalls: the threshold must not be negative, got " + std::to_string(_threshold.count()) + " ms",
            ORQ_SOURCE_LOCATION);
    }
    if (_threshold == std::chrono::milliseconds::zero()) {
        stop();
        return;
    }
    std::lock_guard<std::mutex> control(m_control_mutex);
    m_threshold_ms.store(_threshold.count(), std::memory_order_relaxed);
    m_enabled.store(true, std::memory_order_release);
    if (!m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_wake_mutex);
            m_stop_requested = false;
        }
        m_thread = std::thread([this] { watch(); });
    }
}

void stall_watch::stop() {
    std::lock_guard<std::mutex> control(m_control_mutex);
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_stop_requested = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

loop_statistics stall_watch::statistics() const {
    loop_statistics result;
    result.handlers = m_slot.m_handlers.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_statistics_mutex);
    result.stalls = m_stalls;
    result.longest = m_longest;
    result.longest_at = m_longest_at;
    return result;
}

void stall_watch::run() {
    bool expected = false;
    if (!m_enabled.load(std::memory_order_acquire) ||
        !m_occupied.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        m_io_context.run();
        return;
    }
    // The slot is this thread's until it leaves, also by an exception.
    struct occupation {
        stall_watch& m_watch;
        handler_slot* m_previous;
        ~occupation() {
            t_watched = m_previous;
            m_watch.m_occupied.store(false, std::memory_order_release);
        }
    } occupied{*this, t_watched};
    t_watched = &m_slot;
    for (;;) {
        std::size_t ran = 0;
        try {
            ran = m_io_context.run_one();
        } catch (...) {
            finish_turn(true);
            throw;
        }
        finish_turn(ran != 0);
        if (ran == 0) {
            return;
        }
    }
}

void stall_watch::finish_turn(bool _ran) noexcept {
    handler_slot& slot = m_slot;
    slot.m_text.store(nullptr, std::memory_order_relaxed);
    slot.m_file.store(nullptr, std::memory_order_relaxed);
    if (_ran) {
        if (slot.m_probe) {
            slot.m_probe = false;
        } else {
            slot.m_handlers.store(slot.m_handlers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
    slot.m_turns.store(slot.m_turns.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // The names given in the next turn come after the count: a watcher that
    // reads one of them sees the count move (see read_name).
    std::atomic_thread_fence(std::memory_order_release);
}

void stall_watch::post_probe() {
    boost::asio::post(m_io_context, [this] {
        m_probes_run.fetch_add(1, std::memory_order_release);
        if (t_watched == &m_slot) {
            m_slot.m_probe = true;
        }
    });
    m_probe_pending = true;
}

void stall_watch::watch() {
    m_seen_running = false;
    m_probe_pending = false;
    m_reported = false;
    m_probes_seen = m_probes_run.load(std::memory_order_acquire);
    std::unique_lock<std::mutex> lock(m_wake_mutex);
    for (;;) {
        const std::chrono::milliseconds threshold(m_threshold_ms.load(std::memory_order_relaxed));
        // A look every tenth of the threshold: reports come within a tenth
        // of it, and an idle loop wakes ten times per threshold for a probe.
        const auto interval = std::clamp<std::chrono::steady_clock::duration>(
            threshold / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
        if (m_wake.wait_for(lock, interval, [this] { return m_stop_requested; })) {
            return;
        }
        lock.unlock();
        look(std::chrono::steady_clock::now(), threshold);
        lock.lock();
    }
}

void stall_watch::look(std::chrono::steady_clock::time_point _now, std::chrono::nanoseconds _threshold) {
    if (!m_occupied.load(std::memory_order_acquire)) {
        // No thread runs the loop watched (any more): a stall ended with its run.
        if (m_reported) {
            end_stall(_now - m_anchor);
        }
        m_seen_running = false;
        // A probe left queued by a stopped run runs some day, or never.
        m_probe_pending = false;
        return;
    }
    const std::uint64_t turns = m_slot.m_turns.load(std::memory_order_acquire);
    const std::uint64_t probes = m_probes_run.load(std::memory_order_acquire);
    bool moved = !m_seen_running || turns != m_anchor_turns;
    if (probes != m_probes_seen) {
        m_probes_seen = probes;
        m_probe_pending = false;
        moved = true;
    }
    m_seen_running = true;
    if (moved || !m_probe_pending) {
        // The loop turned (or this is the first look): the handler now
        // running, if any, started after the previous look. From the probe
        // on, the loop has something to run, so it does not sit waiting.
        if (m_reported) {
            end_stall(_now - m_anchor);
        }
        m_anchor = _now;
        m_anchor_turns = turns;
        if (!m_probe_pending) {
            post_probe();
        }
        return;
    }
    if (m_reported) {
        return;
    }
    const auto stalled = _now - m_anchor;
    if (stalled < _threshold) {
        return;
    }
    std::string name;
    if (!read_name(turns, name)) {
        return;
    }
    m_reported = true;
    m_stalled_in = name;
    {
        std::lock_guard<std::mutex> lock(m_statistics_mutex);
        ++m_stalls;
        if (stalled > m_longest) {
            m_longest = stalled;
            m_longest_at = name;
        }
    }
    m_logger.warning("Loop %1% stalled for %2% in %3%") % m_loop_name % format_duration(stalled) % name;
}

bool stall_watch::read_name(std::uint64_t _turns, std::string& _name) const {
    // Texts are interned and files are literals: both may be read even when
    // the handler has returned meanwhile; the count tells whether they were
    // still its own.
    const std::string* text = m_slot.m_text.load(std::memory_order_acquire);
    const char* file = m_slot.m_file.load(std::memory_order_acquire);
    const std::size_t file_size = m_slot.m_file_size.load(std::memory_order_relaxed);
    const std::int64_t line = m_slot.m_line.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_slot.m_turns.load(std::memory_order_relaxed) != _turns) {
        return false;
    }
    if (text != nullptr) {
        _name = *text;
    } else if (file != nullptr) {
        const source_location location(line, boost::string_view(file, file_size), {});
        _name = std::string(location.short_file()) + ":" + std::to_string(line);
    } else {
        _name = "a handler";
    }
    return true;
}

void stall_watch::end_stall(std::chrono::nanoseconds _total) {
    m_reported = false;
    {
        std::lock_guard<std::mutex> lock(m_statistics_mutex);
        if (_total > m_longest) {
            m_longest = _total;
            m_longest_at = m_stalled_in;
        }
    }
    m_logger.warning("Loop %1% stall in %2% ended after %3%") % m_loop_name % m_stalled_in % format_duration(_total);
}

}  // namespace detail

}  // namespace orq::libs::core
