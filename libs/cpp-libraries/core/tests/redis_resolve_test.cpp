// Host names are looked up off the loop: a name server that never answers
// leaves the loop's timers on time. The lookup is made slow in a child process
// with mount and network namespaces of its own, whose /etc/resolv.conf names
// a loopback address where a socket takes the queries and never answers.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/logger.hpp>
#include <core/source_location.hpp>

#include <impl/redis/async_context.hpp>

#include "loop_test.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

using namespace orq::libs::core;
using namespace std::chrono_literals;

namespace {

// A step that this machine does not allow: the test is skipped with why.
struct not_here {
    std::string m_why;
};

void check(bool _ok, const std::string& _what) {
    if (!_ok) {
        throw not_here{_what + ": " + std::strerror(errno)};
    }
}

void write_file(const std::string& _path, const std::string& _text) {
    const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open " + _path);
    const bool whole = ::write(fd, _text.data(), _text.size()) == static_cast<ssize_t>(_text.size());
    ::close(fd);
    check(whole, "write " + _path);
}

// Private namespaces (inside a user namespace of our own when not root), the
// loopback interface up, a silent name server on 127.0.0.1:53, and an
// /etc/resolv.conf that names it. Returns the silent socket.
int enter_slow_lookup_world() {
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (uid == 0) {
        check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare(CLONE_NEWNS | CLONE_NEWNET)");
    } else {
        check(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0,
              "unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET)");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(control >= 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    check(::ioctl(control, SIOCGIFFLAGS, &request) == 0, "SIOCGIFFLAGS lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    check(::ioctl(control, SIOCSIFFLAGS, &request) == 0, "SIOCSIFFLAGS lo");
    ::close(control);

    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(silent >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0, "bind 127.0.0.1:53");

    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    char path[] = "/tmp/orq-resolv-XXXXXX";
    const int fd = ::mkstemp(path);
    check(fd >= 0, "mkstemp");
    ::close(fd);
    // Each query waits 3 s for good: longer than the connect time-out.
    write_file(path, "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n");
    const int bound = ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    ::unlink(path);
    check(bound == 0, "bind-mount /etc/resolv.conf");
    return silent;
}

// Ends the child with _result written to _fd, without waiting for the
// lookup thread (still asking the silent server) to be joined.
[[noreturn]] void finish_child(int _fd, const std::string& _result) {
    const bool whole = ::write(_fd, _result.data(), _result.size()) == static_cast<ssize_t>(_result.size());
    ::_exit(whole ? 0 : 1);
}

// In the child: "<longest gap in ms> <ms until the report> <report>", or
// "skip <why>", written to _fd.
[[noreturn]] void slow_lookup_in_child(int _fd) {
    try {
        enter_slow_lookup_world();
    } catch (const not_here& e) {
        finish_child(_fd, "skip " + e.m_why);
    }
    logger log{"redis-resolve-test", "main"};
    const auto root = core::create(log);
    const auto loop = root->create_events_loop("main loop");
    using clock = std::chrono::steady_clock;
    const orq::test::tick_gaps ticks(*loop, 10ms);
    const auto start = clock::now();
    boost::optional<std::string> report;
    clock::duration took{};
    auto connection = std::make_shared<redis::async_context>(*loop, log, "redis.slow-lookup.test", 6379, 0);
    connection->set_state_callback([&](bool _up, const std::string& _reason) {
        report = (_up ? "up " : "down ") + _reason;
        took = clock::now() - start;
    });
    orq::test::run_until(
        loop->get_io_context(), [&] { return report.has_value(); }, 10s);
    std::ostringstream out;
    out << std::chrono::duration_cast<std::chrono::milliseconds>(ticks.longest()).count() << ' '
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << ' ' << report.value_or("none");
    finish_child(_fd, out.str());
}

}  // namespace

// Catches: a name looked up on the loop's thread (hiredis' own lookup), which
// holds every timer and handler of the loop for as long as the name server
// takes; and a lookup that the connect time-out does not end.
TEST(redis_resolve_test, a_name_that_resolves_slowly_leaves_a_10ms_timer_ticking) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        try {
            slow_lookup_in_child(fds[1]);
        } catch (const std::exception& e) {
            finish_child(fds[1], std::string("failed ") + e.what());
        }
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
        result.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << result;
    if (result.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << "no private mount and network namespaces here: " << result.substr(5);
    }
    std::istringstream in(result);
    long long gap_ms = -1;
    long long took_ms = -1;
    std::string report;
    in >> gap_ms >> took_ms;
    std::getline(in >> std::ws, report);
    EXPECT_EQ(report, "down no connection within 1500 ms") << result;
    EXPECT_GE(took_ms, 1400) << result;
    EXPECT_LT(took_ms, 3000) << result;
    // The lookup takes 3 s: a loop that waited for it would show the gap.
    EXPECT_LT(gap_ms, 500) << result;
}
