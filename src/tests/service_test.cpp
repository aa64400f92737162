// The real agent under a stand-in service manager (a datagram socket of the
// test as NOTIFY_SOCKET): readiness, watchdog pings, status lines, stopping;
// its status line on SIGUSR1; the broker connection's state and its
// reconnections; and its orderly end when the reader of its standard output
// goes away or its receive ends for good.

#include "agent.hpp"
#include "syslog_listener.hpp"
#include "zmq_peers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orq::test;
using namespace orq::test::zmq_peers;

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The service manager's end of the notification protocol: a datagram socket
// bound to a path, one datagram per notification. Like a real service manager
// it reads them as they come, on a thread of its own: the kernel queues only a
// few datagrams per socket, and a sender whose datagram does not fit blocks,
// so a test that reads only when it looks would stall the agent's loop.
class notify_socket {
public:
    explicit notify_socket(const std::string& _path) : m_path(_path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::pipe2(m_stop, O_CLOEXEC) == 0;
        if (m_bound) {
            m_reader = std::thread([this] { read_all(); });
        }
    }
    ~notify_socket() {
        if (m_reader.joinable()) {
            const char byte = 0;
            [[maybe_unused]] const ssize_t written = ::write(m_stop[1], &byte, 1);
            m_reader.join();
        }
        for (const int fd : {m_fd, m_stop[0], m_stop[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    bool bound() const { return m_bound; }
    const std::string& path() const { return m_path; }

    // The next datagram, or none after the timeout.
    std::optional<std::string> receive(std::chrono::milliseconds _timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        take_pending_locked();
        if (!m_arrived.wait_for(lock, _timeout, [&] { return !m_queue.empty(); })) {
            return std::nullopt;
        }
        std::string datagram = std::move(m_queue.front());
        m_queue.pop_front();
        return datagram;
    }

    // Reads until a datagram holds the text; that datagram, or none after the
    // timeout. Every datagram read is kept in _seen when given.
    std::optional<std::string> wait_for(const std::string& _text, std::chrono::milliseconds _timeout = 20s,
                                        std::vector<std::string>* _seen = nullptr) {
        const auto end = steady::now() + _timeout;
        while (steady::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now());
            auto datagram = receive(std::max(left, 1ms));
            if (!datagram) {
                continue;
            }
            if (_seen) {
                _seen->push_back(*datagram);
            }
            if (datagram->find(_text) != std::string::npos) {
                return datagram;
            }
        }
        return std::nullopt;
    }

    // Everything sent so far and not read yet.
    std::vector<std::string> drain() {
        std::lock_guard<std::mutex> lock(m_mutex);
        take_pending_locked();
        std::vector<std::string> datagrams(std::make_move_iterator(m_queue.begin()),
                                           std::make_move_iterator(m_queue.end()));
        m_queue.clear();
        return datagrams;
    }

private:
    void read_all() {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            take_pending_locked();
        }
    }

    // Moves what the kernel holds into the queue. Reads happen under the lock,
    // so that drain() sees every datagram sent before it was called.
    void take_pending_locked() {
        char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (size < 0) {
                break;
            }
            m_queue.emplace_back(buffer, static_cast<std::size_t>(size));
            any = true;
        }
        if (any) {
            m_arrived.notify_all();
        }
    }

    std::string m_path;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    bool m_bound = false;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::string> m_queue;
    std::thread m_reader;
};

// The agent with the service manager's environment: the socket and a
// watchdog interval meant for whichever process reads it (no WATCHDOG_PID).
std::vector<std::string> agent_under_manager(const notify_socket& _socket, std::vector<std::string> _args) {
    std::vector<std::string> argv = {"/usr/bin/env",         "-u",
                                     "WATCHDOG_PID",         "NOTIFY_SOCKET=" + _socket.path(),
                                     "WATCHDOG_USEC=400000", ORQ_AGENT_BINARY};
    argv.insert(argv.end(), _args.begin(), _args.end());
    return argv;
}

// The scheduling state letter of a process ('T' once a SIGSTOP took effect).
char process_state(pid_t _pid) {
    std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(") ");
    return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

std::size_t count_of(const std::vector<std::string>& _datagrams, const std::string& _text) {
    return static_cast<std::size_t>(std::count_if(_datagrams.begin(), _datagrams.end(), [&](const std::string& _d) {
        return _d.find(_text) != std::string::npos;
    }));
}

std::size_t lines_of(const std::string& _text) {
    return static_cast<std::size_t>(std::count(_text.begin(), _text.end(), '\n'));
}

// Binds, again and again while the port is still held by a peer that has just
// gone (its context ends in the background).
bool bind_when_free(plain_socket& _socket, const std::string& _endpoint) {
    return wait_until([&] {
        try {
            _socket.bind(_endpoint);
            return true;
        } catch (const ::zmq::error_t&) {
            return false;
        }
    });
}

class agent_service : public ::testing::Test {
protected:
    syslog_listener listener;
    temp_dir dir;
};

}  // namespace

// Catches: no readiness, readiness before the output is open or before the
// tap is subscribed, pings missing or not at half the watchdog's interval, a
// status line that does not follow the frames written, pings that go on
// while the loop cannot turn (a timer thread of its own would), no
// STOPPING=1 at SIGTERM.
TEST_F(agent_service, notifies_readiness_watchdog_status_and_stopping) {
    notify_socket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    // An XPUB tells the test when the agent's subscription has reached it.
    plain_socket publisher(::zmq::socket_type::xpub);
    publisher.get().set(::zmq::sockopt::sndhwm, 0);
    const std::string port = std::to_string(endpoint_port(publisher.bind_loopback()));
    const auto out = dir.file("out.log");

    child_process agent(agent_under_manager(manager, {"-a", port, "-f", out}));
    const auto ready = manager.wait_for("READY=1");
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_NE(ready->find("; tapping tcp://localhost:" + port), std::string::npos) << *ready;

    // The subscription was made before READY=1: it reaches the publisher
    // without anything more from the test, and the first frame is written.
    const auto subscription = publisher.receive(20s);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(*subscription, std::string(1, '\1'));
    publisher.send("first");
    ASSERT_TRUE(wait_until([&] { return read_file(out) == "first\n"; }, 20s));

    // 400 ms asked for: a ping every 200 ms. A loaded machine may delay
    // some; missed ones are skipped, never bunched.
    manager.drain();
    std::vector<std::string> seen;
    const auto window_end = steady::now() + 3s;
    while (steady::now() < window_end) {
        if (auto datagram = manager.receive(50ms)) {
            seen.push_back(*datagram);
        }
    }
    const auto pings = count_of(seen, "WATCHDOG=1");
    EXPECT_GE(pings, 5u);
    EXPECT_LE(pings, 17u);

    for (int i = 0; i < 100; ++i) {
        publisher.send("frame " + std::to_string(i));
    }
    ASSERT_TRUE(wait_until([&] { return lines_of(read_file(out)) == 101; }, 20s));
    const auto status = manager.wait_for("STATUS=connected to tcp://localhost:" + port +
                                         "; tapping tcp://localhost:" + port + " \u2192 " + out + ": 101 frames");
    EXPECT_TRUE(status);

    // A stopped loop pings no more; once it runs again, it does.
    agent.send_signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(agent.pid()) == 'T'; }));
    manager.drain();
    const auto stopped_end = steady::now() + 1500ms;
    std::vector<std::string> while_stopped;
    while (steady::now() < stopped_end) {
        if (auto datagram = manager.receive(50ms)) {
            while_stopped.push_back(*datagram);
        }
    }
    EXPECT_TRUE(while_stopped.empty()) << while_stopped.front();
    agent.send_signal(SIGCONT);
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1"));

    ASSERT_TRUE(ready_for_signals(agent));
    agent.send_signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1"));
    EXPECT_EQ(agent.exit_code(), 0);
    EXPECT_TRUE(listener.wait_for("exit"));
}

// Catches: READY=1 sent before the tap is set up, so that a service manager
// would take an agent that cannot start for a running one.
TEST_F(agent_service, a_start_up_failure_is_never_ready) {
    notify_socket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    plain_publisher pub;
    child_process agent(agent_under_manager(manager, {"-a", pub.port(), "-f", dir.file("no/such/dir/out.log")}));
    EXPECT_EQ(agent.exit_code(), 1);
    EXPECT_EQ(count_of(manager.drain(), "READY=1"), 0u);
}

// Catches: SIGUSR1 ending the agent (its default action), or a status line
// that counts frames other than those written, or is not logged at info level,
// or says nothing of the loop's stalls.
TEST_F(agent_service, sigusr1_logs_the_status_line_with_the_frames_written) {
    plain_publisher pub;
    const auto out = dir.file("out.log");
    child_process agent(agent_argv({"-a", pub.port(), "-f", out}));
    ASSERT_TRUE(send_until_seen([&] { pub.send("probe"); }, [&] { return !read_file(out).empty(); }));
    for (int i = 0; i < 200; ++i) {
        pub.send("frame " + std::to_string(i));
    }
    ASSERT_TRUE(wait_until([&] { return read_file(out).find("frame 199\n") != std::string::npos; }));
    const std::size_t written = lines_of(read_file(out));
    ASSERT_LT(written, 1000u);  // printed without a thousands separator
    ASSERT_TRUE(wait_until([&] { return catches_signals(agent.pid(), {SIGUSR1}); }));

    agent.send_signal(SIGUSR1);
    const std::string expected =
        "tapping tcp://localhost:" + pub.port() + " \u2192 " + out + ": " + std::to_string(written) + " frames, ";
    const auto line = listener.wait_for(expected);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level(), LOG_INFO);
    EXPECT_NE(line->message.find(" ago"), std::string::npos) << line->message;
    // The loop is watched for stalls, and a quiet one has none.
    EXPECT_NE(line->message.find("; 0 loop stalls"), std::string::npos) << line->message;

    stop_orderly(agent);
    const auto records = listener.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& _r) { return _r.message.find("tapping ") != std::string::npos; }),
              1);
}

// Catches: the agent killed by SIGPIPE (status 141, no "exit" line) or left
// running, logging write errors, when the reader of its standard output
// has gone (as with `| head`).
TEST_F(agent_service, a_reader_that_goes_away_ends_the_agent_in_order) {
    plain_publisher pub;
    child_process shell({"/bin/bash", "-c", "\"$0\" -a \"$1\" | head -c 20 >/dev/null; echo \"agent ${PIPESTATUS[0]}\"",
                         ORQ_AGENT_BINARY, pub.port()});
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; !stop; ++i) {
            pub.send("frame " + std::to_string(i));
            std::this_thread::sleep_for(1ms);  // a steady flow, not a flood
        }
    });
    const bool ended = wait_until([&] { return shell.wait_exit(0ms).has_value(); }, 30s);
    stop = true;
    sender.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(shell.stdout_text(), "agent 0\n");
    EXPECT_TRUE(listener.wait_for("Standard output was closed by its reader, stopping"));
    EXPECT_TRUE(listener.wait_for("exit"));
    for (const auto& record : listener.records()) {
        EXPECT_FALSE(record.is_error()) << record.message;
    }
}

// Catches: a status that says nothing of the broker (an agent pointed at a
// wrong port looks like one whose broker is quiet), a state that does not
// follow the connection, and a reconnection that goes unwarned, is warned
// twice or with a down time other than the one it had.
TEST_F(agent_service, status_follows_the_broker_connection_and_a_reconnection_is_warned) {
    notify_socket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    // Below the ephemeral range: the agent's attempts to connect while nobody
    // listens cannot meet themselves.
    held_ports ports(1);
    ports.release(0);
    const std::string port = std::to_string(ports.port(0));
    const std::string address = "tcp://localhost:" + port;
    child_process agent(agent_under_manager(manager, {"-a", port, "-f", dir.file("out.log")}));

    const auto ready = manager.wait_for("READY=1");
    ASSERT_TRUE(ready);
    EXPECT_NE(ready->find("STATUS=waiting for the broker at " + address + " for "), std::string::npos) << *ready;

    auto broker = std::make_unique<plain_socket>(::zmq::socket_type::pub);
    ASSERT_TRUE(bind_when_free(*broker, "tcp://127.0.0.1:" + port));
    EXPECT_TRUE(manager.wait_for("STATUS=connected to " + address + "; "));

    // The broker away for 2 s; meanwhile the status says so.
    broker.reset();
    const auto gone = steady::now();
    ASSERT_TRUE(listener.wait_for("Connection to " + address + " lost"));
    ASSERT_TRUE(wait_until([&] { return catches_signals(agent.pid(), {SIGUSR1}); }));
    agent.send_signal(SIGUSR1);
    EXPECT_TRUE(listener.wait_for("disconnected from " + address + " for "));
    std::this_thread::sleep_until(gone + 2s);
    broker = std::make_unique<plain_socket>(::zmq::socket_type::pub);
    ASSERT_TRUE(bind_when_free(*broker, "tcp://127.0.0.1:" + port));

    const std::string warned = "Broker connection " + address + " was down for ";
    const auto warning = listener.wait_for(warned);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level(), LOG_WARNING);
    const std::string& text = warning->message;
    const double down = std::stod(text.substr(text.find(warned) + warned.size()));
    EXPECT_GE(down, 1.5) << text;
    EXPECT_LE(down, 3.5) << text;
    EXPECT_NE(text.find(" s; frames published meanwhile are lost"), std::string::npos) << text;
    EXPECT_TRUE(manager.wait_for("STATUS=connected to " + address + "; "));

    stop_orderly(agent);
    const auto records = listener.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& _r) { return _r.message.find(warned) != std::string::npos; }),
              1);
}

// Catches: an agent whose receive has ended for good that stays up (its
// status and watchdog timers keep its loop turning, so the watchdog is fed
// while nothing is tapped), or that ends without saying why or with a
// failure status.
TEST_F(agent_service, ends_when_its_receive_ends_and_pings_no_more) {
    notify_socket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    plain_publisher pub;
    const auto out = dir.file("out.log");
    const auto trigger = dir.file("terminate");
    auto argv = agent_under_manager(manager, {"-a", pub.port(), "-f", out});
    // After "env -u WATCHDOG_PID": the shim and its trigger; the sanitizer
    // runtime would insist on being preloaded first.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    argv.insert(argv.begin() + 3,
                {std::string("LD_PRELOAD=") + ORQ_TERMINATING_ZMQ_CONTEXT, "ORQ_TERMINATE_TRIGGER=" + trigger,
                 "ASAN_OPTIONS=" + (asan_options ? std::string(asan_options) + ":" : "") + "verify_asan_link_order=0"});
    child_process agent(argv);
    ASSERT_TRUE(manager.wait_for("READY=1"));
    ASSERT_TRUE(send_until_seen([&] { pub.send("probe"); }, [&] { return !read_file(out).empty(); }));
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1"));

    // The next receive shuts the subscriber's context down; a frame makes
    // sure there is one.
    write_file(trigger, "");
    const auto triggered = steady::now();
    pub.send("last");
    const auto status = agent.wait_exit(10s);
    const auto took = steady::now() - triggered;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_LT(took, 1s);
    const auto error = listener.wait_for("The tap stopped receiving from tcp://localhost:" + pub.port());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->level(), LOG_ERR);
    EXPECT_TRUE(listener.wait_for("exit"));

    const auto seen = manager.drain();
    const auto stopping = std::find_if(
        seen.begin(), seen.end(), [](const std::string& _d) { return _d.find("STOPPING=1") != std::string::npos; });
    ASSERT_NE(stopping, seen.end());
    EXPECT_EQ(std::count_if(stopping, seen.end(),
                            [](const std::string& _d) { return _d.find("WATCHDOG=1") != std::string::npos; }),
              0);
}

// True while the process's main thread is blocked in write or writev.
static bool blocked_in_write(pid_t _pid) {
    std::ifstream syscall_file("/proc/" + std::to_string(_pid) + "/syscall");
    long number = -1;
    syscall_file >> number;
    return number == SYS_write || number == SYS_writev;
}

// Catches: an agent that SIGTERM cannot stop while its output blocks (it
// waits in write for as long as the reader sleeps), a failure status then,
// lines given up at the stop that go uncounted, and an output whose shared
// file status flags the agent changed (a shell's terminal left non-blocking).
TEST_F(agent_service, stops_at_once_while_its_output_blocks_and_leaves_its_flags) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "stalled terminal" : "paused pipe reader");
        plain_publisher pub;
        // The agent's standard output, held here too: a FIFO whose reader
        // never reads, or a pseudo-terminal whose master is never read.
        int held = -1;
        int other_end = -1;
        if (terminal) {
            ASSERT_EQ(::openpty(&other_end, &held, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        } else {
            const std::string fifo = dir.file("paused");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
            other_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            held = ::open(fifo.c_str(), O_WRONLY);
        }
        ASSERT_GE(held, 0);
        const int flags_before = ::fcntl(held, F_GETFL);
        // held is inherited (no close-on-exec) and becomes standard output.
        // bash: dash takes single-digit descriptors only.
        child_process agent(
            {"/bin/bash", "-c", "exec \"$0\" -a \"$1\" >&" + std::to_string(held), ORQ_AGENT_BINARY, pub.port()});
        // Frames until the output is full and the agent blocks in a write.
        int sent = 0;
        ASSERT_TRUE(send_until_seen(
            [&] {
                for (int i = 0; i < 20000; ++i) {
                    pub.send("frame " + std::to_string(sent++) + std::string(64, '.'));
                }
            },
            [&] { return blocked_in_write(agent.pid()); }));
        ASSERT_TRUE(ready_for_signals(agent));
        const auto asked = steady::now();
        agent.send_signal(SIGTERM);
        const auto status = agent.wait_exit(10s);
        const auto took = steady::now() - asked;
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_LT(took, 1500ms);
        EXPECT_TRUE(listener.wait_for(" lost at stop;"));
        EXPECT_TRUE(listener.wait_for("exit"));
        EXPECT_EQ(::fcntl(held, F_GETFL), flags_before);
        ::close(held);
        ::close(other_end);
        std::filesystem::remove(dir.file("paused"));
    }
}
