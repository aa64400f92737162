#include "application.hpp"

#include <core/exception.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orq {

namespace {

// A bare port ("7001") means a TCP endpoint on the local host.
std::string complete_address(const std::string& _address) {
    if (_address.find(':') == std::string::npos) {
        return "tcp://localhost:" + _address;
    }
    return _address;
}

// write or writev as plain system calls. Their libc wrappers are
// cancellation points and pay two atomic operations per call for
// pthread_cancel, which this program never uses; on the path of every frame
// that is a noticeable part of the cost.
ssize_t write_parts(int _fd, const iovec* _parts, int _count) {
    return _count == 1 ? ::syscall(SYS_write, _fd, _parts->iov_base, _parts->iov_len)
                       : ::syscall(SYS_writev, _fd, _parts, _count);
}

// 1204332 as "1,204,332".
std::string with_thousands(std::uint64_t _value) {
    std::string digits = std::to_string(_value);
    for (std::size_t i = digits.size(); i > 3; i -= 3) {
        digits.insert(i - 3, 1, ',');
    }
    return digits;
}

// A byte count in decimal units with one decimal: "512 B", "96.1 MB".
std::string human_size(std::uint64_t _bytes) {
    if (_bytes < 1000) {
        return std::to_string(_bytes) + " B";
    }
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(_bytes) / 1000;
    std::size_t unit = 0;
    // 999.96 kB would print as "1000.0 kB".
    while (value >= 999.95 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Seconds as people read an age: "0.4 s", "42 s", "17 min", "5 h".
std::string human_age(double _seconds) {
    char text[32];
    if (_seconds < 9.95) {
        std::snprintf(text, sizeof text, "%.1f s", _seconds);
    } else if (_seconds < 120) {
        std::snprintf(text, sizeof text, "%.0f s", _seconds);
    } else if (_seconds < 2 * 3600) {
        std::snprintf(text, sizeof text, "%.0f min", _seconds / 60);
    } else {
        std::snprintf(text, sizeof text, "%.0f h", _seconds / 3600);
    }
    return text;
}

// Seconds from _from to _to.
double seconds_between(const timespec& _from, const timespec& _to) {
    return static_cast<double>(_to.tv_sec - _from.tv_sec) + static_cast<double>(_to.tv_nsec - _from.tv_nsec) / 1e9;
}

timespec coarse_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now;
}

// A running time: "12.4 s", "42.0 min", "5.2 h".
std::string human_duration(double _seconds) {
    char text[32];
    if (_seconds < 600) {
        std::snprintf(text, sizeof text, "%.1f s", _seconds);
    } else if (_seconds < 2 * 3600) {
        std::snprintf(text, sizeof text, "%.1f min", _seconds / 60);
    } else {
        std::snprintf(text, sizeof text, "%.1f h", _seconds / 3600);
    }
    return text;
}

}  // namespace

application::application(libs::core::events_loop& _loop, libs::core::events_loop::signals_handle& /*_signals*/,
                         const config& _config, libs::core::logger& _logger)
    : m_logger(_logger),
      m_loop(_loop),
      m_signals(_loop.get_io_context(), SIGHUP, SIGUSR1),
      m_address(complete_address(_config.broker.output_address)),
      m_formatter(_config.broker.format.value_or(line_format::raw), _config.broker.timestamp.value_or(false)),
      m_stop_count(_config.stop.count.value_or(0)),
      m_idle_seconds(_config.stop.idle_seconds.value_or(0)),
      m_idle_timer(_loop.get_io_context()),
      m_started(coarse_now()),
      m_connection_since(m_started) {
    const auto scope = m_logger.enter_function(ORQ_SOURCE_LOCATION);

    if (_config.broker.output_file) {
        m_output.open(*_config.broker.output_file);
    }
    wait_for_signals();
    if (m_idle_seconds > 0) {
        wait_for_idleness(m_idle_seconds);
    }

    m_message_stream_raw = _loop.create_zmq_raw_message_stream(m_address);
    m_message_stream_raw->set_connection_callback(
        [this](bool _connected, boost::string_view) { on_connection(_connected); });
    m_message_stream_raw->set_receive_end_callback(
        [this](const boost::system::error_code& _error) { on_receive_end(_error); });

    auto subscribe = [this](const std::string& _topic) {
        tapped_topic& tapped = m_topics.emplace_back(tapped_topic{_topic});
        m_subscriptions.insert(m_message_stream_raw->subscribe(
            _topic, [this, &tapped](boost::string_view _message) { write(tapped, _message); }));
    };
    if (_config.broker.subscriptions.empty()) {
        subscribe("");
    } else {
        for (const auto& topic : _config.broker.subscriptions) {
            subscribe(topic);
        }
    }
}

application::output::~output() {
    if (m_owned) {
        ::close(m_fd);
    }
}

int application::output::open_for_append(const std::string& _path) {
    return ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void application::output::open(const std::string& _path) {
    const int fd = open_for_append(_path);
    if (fd < 0) {
        throw libs::core::exception("Cannot open the file: " + _path, ORQ_SOURCE_LOCATION);
    }
    m_fd = fd;
    m_owned = true;
    m_path = _path;
}

int application::output::reopen() {
    // The new file first: if it cannot be opened, the old one stays in use
    // and nothing is lost.
    const int fd = open_for_append(m_path);
    if (fd < 0) {
        return errno;
    }
    ::close(m_fd);
    m_fd = fd;
    return 0;
}

std::string application::stalls_text() const {
    const libs::core::loop_statistics loop = m_loop.statistics();
    std::string text = with_thousands(loop.stalls) + (loop.stalls == 1 ? " loop stall" : " loop stalls");
    if (loop.stalls != 0) {
        text += " (longest " + human_age(std::chrono::duration<double>(loop.longest).count()) + " in " +
                loop.longest_at + ")";
    }
    return text;
}

std::string application::status_line() const {
    std::string line;
    if (m_connected) {
        line = "connected to " + m_address;
    } else {
        line = (m_ever_connected ? "disconnected from " : "waiting for the broker at ") + m_address + " for " +
               human_duration(seconds_between(m_connection_since, coarse_now()));
    }
    line += "; tapping " + m_address + " \u2192 " +
            (m_output.path().empty() ? std::string("standard output") : m_output.path()) + ": " +
            with_thousands(m_frames) + (m_frames == 1 ? " frame, " : " frames, ") + human_size(m_bytes);
    if (m_last_frame.tv_sec == 0 && m_last_frame.tv_nsec == 0) {
        line += ", none received yet";
    } else {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const double age = static_cast<double>(now.tv_sec - m_last_frame.tv_sec) +
                           static_cast<double>(now.tv_nsec - m_last_frame.tv_nsec) / 1e9;
        line += ", last " + human_age(age < 0 ? 0 : age) + " ago";
    }
    if (m_lost_at_stop != 0) {
        line += ", " + with_thousands(m_lost_at_stop) + " lost at stop";
    }
    if (m_write_failures != 0) {
        line += ", " + with_thousands(m_write_failures) +
                (m_write_failures == 1 ? " lost to a failed write" : " lost to failed writes");
    }
    if (m_output_gone) {
        line += ", standard output closed";
    }
    return line;
}

void application::on_connection(bool _connected) {
    if (_connected == m_connected) {
        return;
    }
    const timespec now = coarse_now();
    if (_connected && m_ever_connected) {
        m_logger.warning("Broker connection %1% was down for %2%; frames published meanwhile are lost") % m_address %
            human_duration(seconds_between(m_connection_since, now));
    }
    m_connected = _connected;
    m_ever_connected = m_ever_connected || _connected;
    m_connection_since = now;
}

void application::on_receive_end(const boost::system::error_code& _error) {
    // Nothing more can arrive: the status line and the watchdog's pings would
    // only pretend that the tap goes on. The service manager restarts it.
    m_logger.error("The tap stopped receiving from %1% (%2%), stopping") % m_address % _error.message();
    m_connected = false;
    m_loop.stop();
}

void application::wait_for_signals() {
    m_signals.async_wait([this](const boost::system::error_code& _error, int _signal) {
        // Cancelled: the application is being destroyed.
        if (_error) {
            return;
        }
        wait_for_signals();
        if (_signal == SIGUSR1) {
            m_logger.info("%1%; %2%; %3%") % status_line() % topic_counts() % stalls_text();
        } else {
            on_hangup();
        }
    });
}

void application::wait_for_idleness(double _seconds) {
    m_idle_timer.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(_seconds)));
    m_idle_timer.async_wait([this](const boost::system::error_code& _error) {
        // Cancelled: the application is being destroyed.
        if (_error) {
            return;
        }
        const bool any_frame = m_last_frame.tv_sec != 0 || m_last_frame.tv_nsec != 0;
        const double idle = seconds_between(any_frame ? m_last_frame : m_started, coarse_now());
        if (idle < m_idle_seconds) {
            // Frames came meanwhile: the silence is counted from the last one.
            wait_for_idleness(m_idle_seconds - idle);
            return;
        }
        m_idle_expired = true;
        m_logger.info("No frame for %1% s, stopping") % m_idle_seconds;
        m_loop.stop();
    });
}

std::string application::topic_counts() const {
    std::vector<const tapped_topic*> ranked;
    for (const auto& topic : m_topics) {
        ranked.push_back(&topic);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const tapped_topic* _a, const tapped_topic* _b) { return _a->frames > _b->frames; });
    constexpr std::size_t shown = 10;
    std::string text;
    for (std::size_t i = 0; i < ranked.size() && i < shown; ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += (ranked[i]->topic.empty() ? std::string("(all)") : ranked[i]->topic) + ": " +
                with_thousands(ranked[i]->frames);
    }
    if (ranked.size() > shown) {
        std::uint64_t rest = 0;
        for (std::size_t i = shown; i < ranked.size(); ++i) {
            rest += ranked[i]->frames;
        }
        text += ", " + std::to_string(ranked.size() - shown) + " more: " + with_thousands(rest);
    }
    return text;
}

std::string application::summary_line() const {
    const double seconds = seconds_between(m_started, coarse_now());
    // Within the coarse clock's few milliseconds the rate means nothing.
    const double rate = seconds > 0.01 ? static_cast<double>(m_frames) / seconds : 0;
    char rate_text[32];
    std::snprintf(rate_text, sizeof rate_text, "%.0f", rate);
    return "Took " + with_thousands(m_frames) + (m_frames == 1 ? " frame (" : " frames (") + human_size(m_bytes) +
           ") in " + human_duration(seconds < 0 ? 0 : seconds) + ", " + rate_text + " frames/s" +
           (m_lost_at_stop != 0 ? ", " + with_thousands(m_lost_at_stop) + " lost at stop" : std::string()) + "; " +
           topic_counts();
}

void application::on_hangup() {
    // Runs on the loop's thread between two frames: no line is ever split
    // between the old file and the new one.
    if (m_output.path().empty()) {
        if (::isatty(m_output.fd()) == 1) {
            m_logger.info("SIGHUP: the terminal hung up, stopping");
            m_loop.stop();
        } else {
            m_logger.info("SIGHUP: writing to standard output, nothing to reopen");
        }
        return;
    }
    if (m_line_open) {
        // A line cut by a failed write stays in the old file: end it there.
        static const char newline = '\n';
        if (::write(m_output.fd(), &newline, 1) == 1) {
            m_line_open = false;
        }
    }
    m_logger.info("SIGHUP: reopening the output file %1%") % m_output.path();
    if (const int error = m_output.reopen()) {
        m_logger.error("Cannot reopen the file: %1% (%2%); writing goes on to the file already open") %
            m_output.path() % std::strerror(error);
        return;
    }
    m_line_open = false;
}

void application::write(tapped_topic& _topic, boost::string_view _message) {
    static char newline = '\n';
    if (m_output_gone || m_count_reached) {
        // Frames still dispatched in the turn that stopped the loop.
        return;
    }
    if (m_stop_watcher.stopping()) {
        // SIGINT or SIGTERM: the loop ends after this turn, whose frames are
        // not waited for.
        ++m_lost_at_stop;
        return;
    }
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &m_last_frame);
    const line_formatter::line formatted = m_formatter.format(_topic.topic, _message);
    // The newline that ends a cut line left open by an earlier failure, the
    // line, its newline.
    const std::size_t lead = m_line_open ? 1 : 0;
    const std::size_t total = lead + formatted.size() + 1;
    iovec parts[4];
    int count = 0;
    if (total <= m_line.size()) {
        // The kernel takes one buffer faster than a line and its newline as
        // two, by more than the copy costs.
        char* line = m_line.data();
        line[0] = '\n';
        char* next = line + lead;
        for (const boost::string_view piece : {formatted.made, formatted.frame}) {
            if (!piece.empty()) {
                std::memcpy(next, piece.data(), piece.size());
                next += piece.size();
            }
        }
        line[total - 1] = '\n';
        parts[count++] = {line, total};
    } else {
        if (lead != 0) {
            parts[count++] = {&newline, 1};
        }
        for (const boost::string_view piece : {formatted.made, formatted.frame}) {
            if (!piece.empty()) {
                parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
            }
        }
        parts[count++] = {&newline, 1};
    }

    std::size_t written = 0;
    const int error = write_all(parts, count, written);
    if (error == 0) {
        ++m_frames;
        ++_topic.frames;
        m_bytes += total;
        m_line_open = false;
        if (m_output_failing) {
            m_output_failing = false;
            m_logger.info("Writing to the output succeeds again");
        }
        if (m_frames == m_stop_count) {
            m_count_reached = true;
            m_logger.info("%1% frames written, stopping") % with_thousands(m_frames);
            m_loop.stop();
        }
        return;
    }
    if (error == ECANCELED) {
        // Given up at a stop: a cut line stays cut, the output's reader
        // being gone or asleep.
        ++m_lost_at_stop;
        return;
    }
    ++m_write_failures;
    if (error == EPIPE && m_output.path().empty()) {
        // Nobody reads standard output any more (a pipe into head, say): an
        // orderly stop, as at SIGTERM. A file given with -f never ends the
        // agent: its failures are logged and writing goes on.
        m_output_gone = true;
        m_logger.info("Standard output was closed by its reader, stopping");
        m_loop.stop();
        return;
    }
    if (m_line_open && written > 0) {
        // The earlier cut line has its newline now.
        m_line_open = false;
        --written;
    }
    if (written > 0) {
        remove_cut_line(written);
    }
    if (!m_output_failing) {
        m_output_failing = true;
        m_logger.error("Cannot write to the output (%1%); messages are lost until writing succeeds again") %
            std::strerror(error);
    }
}

int application::write_all(iovec* _parts, int _count, std::size_t& _written) {
    std::size_t total = 0;
    for (int i = 0; i < _count; ++i) {
        total += _parts[i].iov_len;
    }
    // A write that blocks is interrupted once a stop is asked for (the stop
    // watcher's SIGURG): it gives up then with ECANCELED.
    const stop_watcher::writing writing(m_stop_watcher);
    while (_written < total) {
        if (m_stop_watcher.stopping()) {
            return ECANCELED;
        }
        const ssize_t result = write_parts(m_output.fd(), _parts, _count);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking standard output: wait as a blocking write
                // would, in steps, so that a stop is seen.
                pollfd writable{m_output.fd(), POLLOUT, 0};
                ::poll(&writable, 1, 100);
                continue;
            }
            return errno;
        }
        if (result == 0) {
            return EIO;
        }
        _written += static_cast<std::size_t>(result);
        // Go on after the part written last (a pipe or a signal may cut a write).
        for (std::size_t left = static_cast<std::size_t>(result); left > 0;) {
            if (left >= _parts->iov_len) {
                left -= _parts->iov_len;
                ++_parts;
                --_count;
            } else {
                _parts->iov_base = static_cast<char*>(_parts->iov_base) + left;
                _parts->iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}

void application::remove_cut_line(std::size_t _written) {
    // Where our last write ended; nothing may follow it in the file, or the
    // bytes to remove would not be ours alone.
    const off_t end = ::lseek(m_output.fd(), 0, SEEK_CUR);
    struct stat info {};
    if (end >= static_cast<off_t>(_written) && ::fstat(m_output.fd(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == end) {
        const off_t start = end - static_cast<off_t>(_written);
        // Standard output may not be in append mode: the offset goes back too.
        if (::ftruncate(m_output.fd(), start) == 0 && ::lseek(m_output.fd(), start, SEEK_SET) == start) {
            return;
        }
    }
    m_line_open = true;
}

}  // namespace orq
