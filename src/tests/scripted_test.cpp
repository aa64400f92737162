// The agent in scripts, end to end: the line formats over a plain libzmq
// publisher, stopping after a count or a silence, and what it sums up.

#include "agent.hpp"
#include "line_reading.hpp"
#include "syslog_listener.hpp"
#include "zmq_peers.hpp"

// Boost.JSON, header-only in this one file: an independent parser reads the
// JSON lines back.
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

using namespace orq::test;
using namespace orq::test::zmq_peers;

namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& _text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = _text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(_text.substr(start, end - start));
    }
    return lines;
}

// Frames every byte value can be told apart in: each value alone, all of
// them in one frame, lines and multi-byte UTF-8; each starts with "f".
std::vector<std::string> awkward_frames() {
    std::vector<std::string> frames;
    std::string all = "f";
    for (int i = 0; i < 256; ++i) {
        frames.push_back("f" + std::string(1, static_cast<char>(i)));
        all += static_cast<char>(i);
    }
    frames.push_back(all);
    frames.push_back("f two\nlines\r\n and a \\ backslash");
    frames.push_back("f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 cut \xe2\x82");
    return frames;
}

// The frame a JSON line carries, checked against the line's own size.
std::string frame_of_json(const std::string& _line) {
    boost::json::error_code error;
    const auto value = boost::json::parse(_line, error);
    if (error || !value.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << _line;
        return {};
    }
    const auto& object = value.as_object();
    std::string frame;
    if (const auto* text = object.if_contains("frame")) {
        frame = std::string(text->as_string().data(), text->as_string().size());
    } else if (const auto* encoded = object.if_contains("frame_base64")) {
        frame = base64_decode(std::string(encoded->as_string()));
    }
    EXPECT_EQ(object.at("size").as_int64(), static_cast<std::int64_t>(frame.size())) << _line;
    return frame;
}

double realtime_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// "2026-12-13T05:42:20.956123Z" as seconds since the epoch; -1 when it is
// not such a time.
double parse_rfc3339(const std::string& _text) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z)");
    std::smatch parts;
    if (!std::regex_match(_text, parts, form)) {
        return -1;
    }
    std::tm fields{};
    fields.tm_year = std::stoi(parts[1]) - 1900;
    fields.tm_mon = std::stoi(parts[2]) - 1;
    fields.tm_mday = std::stoi(parts[3]);
    fields.tm_hour = std::stoi(parts[4]);
    fields.tm_min = std::stoi(parts[5]);
    fields.tm_sec = std::stoi(parts[6]);
    return static_cast<double>(::timegm(&fields)) + std::stoi(parts[7]) / 1e6;
}

class agent_scripted : public ::testing::Test {
protected:
    // Starts the agent and publishes "probe" until its line is out: later
    // frames are known to be received. The probe's line is the first.
    std::unique_ptr<child_process> start(std::vector<std::string> _args, const std::string& _probe_line = "probe") {
        _args.insert(_args.begin(), {"-a", pub.port()});
        auto agent = std::make_unique<child_process>(agent_argv(_args));
        EXPECT_TRUE(send_until_seen([&] { pub.send("probe"); },
                                    [&] { return agent->stdout_text().find(_probe_line) != std::string::npos; }));
        return agent;
    }
    // Sends the frames and "end", then stops the agent; its lines after the
    // probes, without the end's.
    std::vector<std::string> tap(child_process& _agent, const std::vector<std::string>& _frames,
                                 const std::string& _end_line) {
        for (const auto& frame : _frames) {
            pub.send(frame);
        }
        pub.send("end");
        EXPECT_TRUE(_agent.wait_stdout_contains(_end_line + "\n"));
        stop_orderly(_agent);
        _agent.wait_exit();
        auto lines = lines_of(_agent.stdout_text());
        while (!lines.empty() && lines.front().find("probe") != std::string::npos) {
            lines.erase(lines.begin());
        }
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            EXPECT_EQ(lines.back(), _end_line);
            lines.pop_back();
        }
        return lines;
    }

    syslog_listener listener;
    temp_dir dir;
    plain_publisher pub;
};

}  // namespace

// Catches: a frame spread over several lines, or a line that does not read
// back as its frame.
TEST_F(agent_scripted, escape_keeps_each_frame_on_one_line_that_reads_back) {
    const auto frames = awkward_frames();
    auto agent = start({"--escape"});
    const auto lines = tap(*agent, frames, "end");
    ASSERT_EQ(lines.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(unescape(lines[i]), frames[i]) << lines[i];
    }
}

// Catches: a JSON line a parser refuses, a frame not given back byte for
// byte, the matched subscription not named.
TEST_F(agent_scripted, json_lines_parse_and_give_each_frame_back) {
    const auto frames = awkward_frames();
    auto agent = start({"-j", "-s", "f", "-s", "probe", "-s", "end"}, R"("frame":"probe")");
    const auto lines = tap(*agent, frames, R"({"topic":"end","size":3,"frame":"end"})");
    ASSERT_EQ(lines.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frame_of_json(lines[i]), frames[i]) << lines[i];
        EXPECT_EQ(lines[i].rfind(R"({"topic":"f",)", 0), 0u) << lines[i];
    }
}

// Catches: a receive time that is not the agent's clock when the frame came
// (local time, a stale second, the start time), or not RFC 3339.
TEST_F(agent_scripted, timestamp_is_the_receive_time) {
    auto agent = start({"-t", "-s", "probe", "-s", "tick"});
    const double before = realtime_now();
    pub.send("tick");
    ASSERT_TRUE(agent->wait_stdout_contains(" tick\n"));
    const double after = realtime_now();
    const auto lines = lines_of(agent->stdout_text());
    const std::string& line = lines.back();
    ASSERT_EQ(line.size(), 27 + 1 + 4) << line;
    const double stamped = parse_rfc3339(line.substr(0, 27));
    // The text keeps microseconds, the clocks read here nanoseconds.
    EXPECT_GE(stamped, before - 1e-6) << line;
    EXPECT_LE(stamped, after) << line;
    stop_orderly(*agent);
}

// Catches: the file's format or time not applied, or winning over -e.
TEST_F(agent_scripted, a_configuration_file_sets_the_format_and_the_command_line_wins) {
    const auto path = dir.file("agent.json");
    write_file(path, R"({"broker": {"format": "json", "timestamp": true, "subscriptions": ["probe", "x"]}})");
    {
        auto agent = start({"-c", path}, R"("frame":"probe")");
        pub.send("x\n1");
        ASSERT_TRUE(agent->wait_stdout_contains(R"("frame":"x\n1"})"
                                                "\n"));
        const auto all = lines_of(agent->stdout_text());
        EXPECT_TRUE(std::regex_match(all.back(),
                                     std::regex(R"(\{"time":"[-0-9T:.]+Z","topic":"x","size":3,"frame":"x\\n1"\})")))
            << all.back();
        stop_orderly(*agent);
    }
    auto agent = start({"-c", path, "-e"}, "probe");
    pub.send("x\n2");
    ASSERT_TRUE(agent->wait_stdout_contains("x\\n2\n"));
    const auto all = lines_of(agent->stdout_text());
    EXPECT_TRUE(std::regex_match(all.back(), std::regex(R"([-0-9T:.]+Z x\\n2)"))) << all.back();
    stop_orderly(*agent);
}

// Catches: a count overshot by the frames of the same turn, a count that
// ends the process without its orderly stop (summary, "exit"), a wrong
// status, a summary that miscounts per subscription.
TEST_F(agent_scripted, count_stops_after_exactly_that_many_lines) {
    const auto out = dir.file("out.log");
    auto agent = std::make_unique<child_process>(
        agent_argv({"-a", pub.port(), "-f", out, "-n", "100", "-s", "probe", "-s", "frame"}));
    ASSERT_TRUE(send_until_seen([&] { pub.send("probe"); }, [&] { return !read_file(out).empty(); }));
    for (int i = 0; i < 1000; ++i) {
        pub.send("frame " + std::to_string(i));
    }
    EXPECT_EQ(agent->exit_code(), 0);
    const auto lines = lines_of(read_file(out));
    ASSERT_EQ(lines.size(), 100u);
    std::size_t probes = 0;
    while (probes < lines.size() && lines[probes] == "probe") {
        ++probes;
    }
    EXPECT_EQ(lines.back(), "frame " + std::to_string(99 - probes));
    const auto summary = listener.wait_for("Took 100 frames");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(std::regex_match(summary->message,
                                 std::regex("Took 100 frames \\([^)]+\\) in \\d+\\.\\d s, \\d+ frames/s; frame: " +
                                            std::to_string(100 - probes) + ", probe: " + std::to_string(probes))))
        << summary->message;
    EXPECT_TRUE(listener.wait_for("exit"));
    // The summary comes before "exit".
    bool summarised = false;
    for (const auto& record : listener.records()) {
        summarised = summarised || record.message.rfind("Took ", 0) == 0;
        if (record.message.find(" exit") != std::string::npos || record.message == "exit") {
            EXPECT_TRUE(summarised);
        }
    }
}

// Catches: --idle never firing, firing early, or ending with the status of
// an orderly stop.
TEST_F(agent_scripted, idle_stops_with_status_3_after_the_silence) {
    const auto started = std::chrono::steady_clock::now();
    child_process agent(agent_argv({"-a", pub.port(), "--idle", "0.5"}));
    EXPECT_EQ(agent.exit_code(), 3);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 500ms);
    EXPECT_LE(took, 1500ms);
    EXPECT_TRUE(listener.wait_for("No frame for 0.5 s, stopping"));
    EXPECT_TRUE(listener.wait_for("Took 0 frames (0 B)"));
    EXPECT_TRUE(listener.wait_for("exit"));
}

// Catches: frames not putting the silence off (the idle time counted from
// the start), SIGUSR1's line without the counts per subscription.
TEST_F(agent_scripted, frames_put_the_silence_off_and_sigusr1_counts_per_subscription) {
    auto agent = start({"-w", "1", "-s", "probe", "-s", "a", "-s", "b"});
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    int a = 0;
    int b = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string frame = (a + b) % 3 == 2 ? "b " + std::to_string(++b) : "a " + std::to_string(++a);
        pub.send(frame);
        ASSERT_TRUE(agent->wait_stdout_contains(frame + "\n"));
        // Paced, not synchronised: a frame every tenth of a second is never a
        // silence of one second.
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(agent->wait_exit(0ms).has_value()) << "stopped while frames came";
    ASSERT_TRUE(wait_until([&] { return catches_signals(agent->pid(), {SIGUSR1}); }));
    agent->send_signal(SIGUSR1);
    const auto status = listener.wait_for("tapping ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find("; a: " + std::to_string(a) + ", b: " + std::to_string(b)), std::string::npos)
        << status->message;
    EXPECT_NE(status->message.find("probe: "), std::string::npos) << status->message;
    EXPECT_EQ(agent->exit_code(), 3);
}
