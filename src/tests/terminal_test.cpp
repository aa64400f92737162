// The agent before a person and a script: what reaches a terminal (a
// pseudo-terminal this test holds) when there is no syslog daemon, what stays
// off a standard error that a service manager collects, --help and --version.

#include "agent.hpp"
#include "config.hpp"
#include "syslog_listener.hpp"
#include "zmq_peers.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

using namespace orq::test;

namespace {

struct terminal_run {
    int status = -1;
    std::string text;
};

// Runs the agent with the arguments on a pseudo-terminal (its standard
// input, output and error) to its exit; what it wrote there and the wait
// status. Killed after the bound.
terminal_run run_on_terminal(const std::vector<std::string>& _args) {
    const auto argv_strings = agent_argv(_args);
    std::vector<char*> argv;
    for (const auto& arg : argv_strings) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    termios raw{};
    ::cfmakeraw(&raw);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, &raw, nullptr);
    terminal_run run;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    // The terminal reads EIO once the agent has exited and nothing holds it.
    while (std::chrono::steady_clock::now() < give_up) {
        pollfd readable{terminal, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        run.text.append(buffer, static_cast<std::size_t>(n));
    }
    // The terminal is let go a moment before the process can be reaped.
    if (!wait_until([&] { return ::waitpid(pid, &run.status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &run.status, 0);
        ADD_FAILURE() << "the agent did not end: " << run.text;
    }
    ::close(terminal);
    return run;
}

bool exited_with(int _status, int _code) {
    return WIFEXITED(_status) && WEXITSTATUS(_status) == _code;
}

}  // namespace

// Catches: a person at a terminal on a machine without a syslog daemon (a
// container, a fresh VM) seeing nothing: neither -h's texts nor why the start
// failed.
TEST(agent_terminal, without_syslog_a_terminal_shows_help_and_start_up_errors) {
    without_syslog();
    const auto help = run_on_terminal({"-h"});
    EXPECT_TRUE(exited_with(help.status, 1)) << help.status;
    EXPECT_NE(help.text.find("Usage:"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find("Run as a service:"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find("For terminals and scripts:"), std::string::npos) << help.text;
    EXPECT_NE(help.text.find("Broker output address must be defined either on the command line or in the "
                             "configuration file"),
              std::string::npos)
        << help.text;

    const auto no_address = run_on_terminal({});
    EXPECT_TRUE(exited_with(no_address.status, 1)) << no_address.status;
    EXPECT_TRUE(std::regex_search(
        no_address.text, std::regex("vusk-debug-agent: [-0-9: .]+[^\\n]*Broker output address must be defined")))
        << no_address.text;

    const auto no_file = run_on_terminal({"-a", "7001", "-f", "/nonexistent/x"});
    EXPECT_TRUE(exited_with(no_file.status, 1)) << no_file.status;
    EXPECT_NE(no_file.text.find("Cannot open the file: /nonexistent/x"), std::string::npos) << no_file.text;
}

// Catches: the agent's log copied to a standard error that a service manager
// also sends to the journal, where syslog already puts it: each line twice.
TEST(agent_terminal, a_pipe_with_syslog_present_gets_nothing_in_normal_mode) {
    syslog_listener listener;
    zmq_peers::plain_publisher pub;
    child_process agent(agent_argv({"-a", pub.port(), "-x"}));
    EXPECT_EQ(agent.exit_code(), 1);
    // getopt's own diagnostic is all there is: the log went to syslog alone.
    agent.wait_exit();
    EXPECT_NE(agent.stderr_text().find("invalid option"), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text().find("Starting"), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(agent.stderr_text().find("Usage"), std::string::npos) << agent.stderr_text();
    EXPECT_TRUE(listener.wait_for("Usage:"));

    child_process running(agent_argv({"-a", pub.port()}));
    stop_orderly(running);
    EXPECT_TRUE(listener.wait_for("exit"));
    running.wait_exit();
    EXPECT_EQ(running.stderr_text(), "");
}

// Catches: --help or --version logged instead of printed, a failure status,
// the help texts cut or in another order, an address demanded first.
TEST(agent_terminal, help_and_version_print_on_standard_output_and_exit_0) {
    syslog_listener listener;
    child_process help(agent_argv({"--help"}));
    EXPECT_EQ(help.exit_code(), 0);
    help.wait_exit();
    EXPECT_EQ(help.stdout_text(),
              orq::config::m_usage_string + orq::config::m_help_string + orq::config::m_options_string + "\n");
    EXPECT_EQ(help.stderr_text(), "");

    child_process version(agent_argv({"-a", "7001", "--version", "-s", "x"}));
    EXPECT_EQ(version.exit_code(), 0);
    version.wait_exit();
    EXPECT_TRUE(std::regex_match(version.stdout_text(), std::regex("vusk-debug-agent [0-9][^ \n]*\n")))
        << version.stdout_text();
}
