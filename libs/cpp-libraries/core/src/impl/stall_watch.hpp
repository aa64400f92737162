#pragma once

#include <core/events_loop.hpp>
#include <core/logger.hpp>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace orq::libs::core::detail {

// What the thread that runs a watched loop publishes for its watcher. Written
// by that thread alone, read by the watcher: the number of turns (calls of
// run_one() that returned) and the name of the handler of the current turn.
struct handler_slot {
    std::atomic<std::uint64_t> m_turns{0};
    std::atomic<std::uint64_t> m_handlers{0};
    // The name: an interned text, or a post's file and line, or neither.
    std::atomic<const std::string*> m_text{nullptr};
    std::atomic<const char*> m_file{nullptr};
    std::atomic<std::size_t> m_file_size{0};
    std::atomic<std::int64_t> m_line{0};
    // Set by a probe that ran on this thread: that turn is not a handler of
    // the loop's users. The owning thread's alone.
    bool m_probe = false;
};

// The slot of the loop that the calling thread runs under a watch, or null.
handler_slot* watched_slot() noexcept;

// A name that lives as long as the process, for texts that a report may read
// from another thread while the handler that gave them runs (and maybe
// destroys their owner). Texts are kept once each; past a bound, every new
// one comes back as "a handler".
const std::string* intern_handler_name(const std::string& _text);

void set_handler_name(handler_slot& _slot, const std::string* _name) noexcept;

// Names the handler that runs now after a text that _make_text() builds. The
// text is built and interned at the first call that a watch sees, then kept
// in _cache; a thread without a watch pays one thread-local read.
template <typename MakeText>
void name_handler(const std::string*& _cache, MakeText&& _make_text) {
    handler_slot* slot = watched_slot();
    if (slot == nullptr) {
        return;
    }
    if (_cache == nullptr) {
        _cache = intern_handler_name(_make_text());
    }
    set_handler_name(*slot, _cache);
}

// Watches one loop for handlers that run past a threshold, from a thread of
// its own, and reports each while it still runs.
//
// The loop's thread runs the io_context one handler at a time and counts its
// turns. The watcher looks every tenth of the threshold; to tell a thread
// that waits for work from one stuck in a handler, it keeps a probe (an empty
// handler) posted to the loop: a waiting loop runs it at once. When neither
// the count of turns nor the probe has moved since a look, the thread has
// been inside one handler at least since then. Durations are thus known to
// within one look, and nothing on the loop's thread reads a clock.
//
// Only one thread of a loop is watched: when several run it at once, the
// first is, and the others run it unwatched (their handlers are not counted).
// A loop stalls when none of its threads turns; a probe that another thread
// runs shows that it still does.
class stall_watch {
public:
    stall_watch(const std::string& _loop_name, const component_logger& _logger, boost::asio::io_context& _io_context);
    ~stall_watch();
    stall_watch(const stall_watch&) = delete;
    stall_watch& operator=(const stall_watch&) = delete;

    // 0 stops the watcher thread (and joins it); anything else starts it, or
    // changes the threshold of the running one. Any thread.
    void set_threshold(std::chrono::milliseconds _threshold);
    // Stops and joins the watcher thread.
    void stop();
    loop_statistics statistics() const;

    // io_context::run() on the calling thread, watched when a threshold has
    // ever been set and no other thread is watched already.
    void run();

private:
    void watch();
    // One look at the loop; _lock (on m_mutex) is released while it logs.
    void look(std::chrono::steady_clock::time_point _now, std::chrono::nanoseconds _threshold);
    // The name of the current turn's handler, or false when the loop turned
    // while it was read.
    bool read_name(std::uint64_t _turns, std::string& _name) const;
    void post_probe();
    void end_stall(std::chrono::nanoseconds _total);
    void finish_turn(bool _ran) noexcept;

    const std::string m_loop_name;
    const component_logger& m_logger;
    boost::asio::io_context& m_io_context;

    handler_slot m_slot;
    // Whether a thread runs the loop watched (it owns m_slot meanwhile).
    std::atomic<bool> m_occupied{false};
    // Set by the first threshold: run() is watched from then on.
    std::atomic<bool> m_enabled{false};
    std::atomic<std::int64_t> m_threshold_ms{0};
    // Probes that ran, on any thread of the loop.
    std::atomic<std::uint64_t> m_probes_run{0};

    // The watcher thread and its stop.
    std::mutex m_control_mutex;
    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    bool m_stop_requested = false;
    std::thread m_thread;

    // The watcher thread's own view.
    bool m_seen_running = false;
    bool m_probe_pending = false;
    std::uint64_t m_probes_seen = 0;
    std::uint64_t m_anchor_turns = 0;
    std::chrono::steady_clock::time_point m_anchor;
    bool m_reported = false;
    std::string m_stalled_in;

    // What statistics() answers besides the handlers.
    mutable std::mutex m_statistics_mutex;
    std::uint64_t m_stalls = 0;
    std::chrono::nanoseconds m_longest{0};
    std::string m_longest_at;
};

}  // namespace orq::libs::core::detail
