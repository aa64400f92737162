// The line formats without a broker: every byte value through the escaped and
// JSON formats and back, and the receive time's text.

#include "line_formatter.hpp"
#include "line_reading.hpp"

// Boost.JSON, header-only in this one file: an independent parser reads the
// JSON lines back.
#include <boost/json/src.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using orq::line_format;
using orq::line_formatter;
using orq::test::base64_decode;
using orq::test::unescape;

namespace {

std::string text(const line_formatter::line& _line) {
    return std::string(_line.made) + std::string(_line.frame);
}

// Frames that hold every byte value alone, all of them at once, newlines,
// valid multi-byte UTF-8 and the invalid forms a decoder must refuse.
std::vector<std::string> awkward_frames() {
    std::vector<std::string> frames;
    std::string all;
    for (int i = 0; i < 256; ++i) {
        frames.emplace_back(1, static_cast<char>(i));
        all += static_cast<char>(i);
    }
    frames.push_back(all);
    frames.push_back("");
    frames.push_back("two\nlines\r\n\tand a \\ backslash \\x41");
    frames.push_back("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad");
    frames.push_back("\xc0\xaf overlong");
    frames.push_back("\xed\xa0\x80 surrogate");
    frames.push_back("\xf4\x90\x80\x80 above U+10FFFF");
    frames.push_back("cut \xe2\x82");
    frames.push_back("\x80 lone continuation");
    frames.push_back(std::string("nul\0inside", 10));
    return frames;
}

const timespec some_time{1797140540, 956123000};  // 2026-12-13T05:42:20.956123Z

}  // namespace

// Catches: a frame spread over several lines, an escape that cannot be read
// back (a backslash left bare), valid UTF-8 altered or invalid UTF-8 passed.
TEST(line_formatter_escaped, every_frame_is_one_line_that_reads_back_as_the_frame) {
    line_formatter formatter(line_format::escaped, false);
    for (const auto& frame : awkward_frames()) {
        const std::string line = text(formatter.format("", frame, some_time));
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(unescape(line), frame) << line;
    }
    EXPECT_EQ(text(formatter.format("", "a\\b\n\x01\x7f\xff", some_time)), "a\\\\b\\n\\x01\\x7f\\xff");
    EXPECT_EQ(text(formatter.format("", "caf\xc3\xa9", some_time)), "caf\xc3\xa9");
    EXPECT_EQ(text(formatter.format("", "\xed\xa0\x80", some_time)), "\\xed\\xa0\\x80");
    EXPECT_EQ(text(formatter.format("", "\xe2\x82", some_time)), "\\xe2\\x82");
}

// Catches: a JSON line a parser refuses, a frame that does not come back byte
// for byte, invalid UTF-8 put in "frame", a wrong size or topic.
TEST(line_formatter_json, every_frame_is_an_object_that_gives_the_frame_back) {
    line_formatter formatter(line_format::json, false);
    for (const auto& frame : awkward_frames()) {
        const std::string line = text(formatter.format("&t\"\\", frame, some_time));
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        boost::json::error_code error;
        const auto value = boost::json::parse(line, error);
        ASSERT_FALSE(error) << error.message() << ": " << line;
        const auto& object = value.as_object();
        EXPECT_FALSE(object.contains("time"));
        EXPECT_EQ(object.at("topic").as_string(), "&t\"\\");
        EXPECT_EQ(object.at("size").as_int64(), static_cast<std::int64_t>(frame.size()));
        if (orq::is_valid_utf8(frame)) {
            ASSERT_TRUE(object.contains("frame")) << line;
            const auto& decoded = object.at("frame").as_string();
            EXPECT_EQ(std::string(decoded.data(), decoded.size()), frame) << line;
        } else {
            ASSERT_TRUE(object.contains("frame_base64")) << line;
            EXPECT_EQ(base64_decode(std::string(object.at("frame_base64").as_string())), frame) << line;
        }
    }
    EXPECT_EQ(text(formatter.format("&a", "hi\n", some_time)), R"({"topic":"&a","size":3,"frame":"hi\n"})");
    EXPECT_EQ(text(formatter.format("", "\xff\x01", some_time)), R"({"topic":"","size":2,"frame_base64":"/wE="})");
}

// Catches: local time, lost leading zeros in the microseconds, a time kept
// from an earlier second, the raw frame altered behind its time.
TEST(line_formatter_time, receive_time_is_utc_rfc3339_with_microseconds) {
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    line_formatter raw(line_format::raw, true);
    const auto line = raw.format("", "&svc:main tick", some_time);
    EXPECT_EQ(line.made, "2026-12-13T05:42:20.956123Z ");
    EXPECT_EQ(line.frame, "&svc:main tick");
    EXPECT_EQ(text(raw.format("", "x", {1797140541, 7000})), "2026-12-13T05:42:21.000007Z x");
    EXPECT_EQ(text(raw.format("", "x", {0, 0})), "1970-01-01T00:00:00.000000Z x");

    line_formatter escaped(line_format::escaped, true);
    EXPECT_EQ(text(escaped.format("", "a\nb", some_time)), "2026-12-13T05:42:20.956123Z a\\nb");
    line_formatter json(line_format::json, true);
    EXPECT_EQ(text(json.format("&a", "b", some_time)),
              R"({"time":"2026-12-13T05:42:20.956123Z","topic":"&a","size":1,"frame":"b"})");

    // Without a time the raw line is the frame alone, not copied.
    line_formatter plain(line_format::raw, false);
    const std::string frame = "as it came";
    const auto bare = plain.format("", frame);
    EXPECT_TRUE(bare.made.empty());
    EXPECT_EQ(bare.frame.data(), frame.data());
}

// Catches: a format name accepted that is none, or one refused.
TEST(line_formatter_names, the_three_names_and_no_other) {
    EXPECT_EQ(orq::parse_line_format("raw"), line_format::raw);
    EXPECT_EQ(orq::parse_line_format("escaped"), line_format::escaped);
    EXPECT_EQ(orq::parse_line_format("json"), line_format::json);
    EXPECT_FALSE(orq::parse_line_format("JSON"));
    EXPECT_FALSE(orq::parse_line_format(""));
}
