#pragma once

#include <boost/optional.hpp>
#include <boost/utility/string_view.hpp>

#include <time.h>

#include <ostream>
#include <string>
#include <vector>

namespace orq {

// How a frame becomes a line of the output.
enum class line_format {
    // The frame's bytes as they came: a frame holding newlines spans several
    // lines.
    raw,
    // One line per frame, reversibly: "\" as "\\", newline "\n", carriage
    // return "\r", tab "\t", other bytes below 0x20, 0x7f and bytes that are
    // not part of valid UTF-8 as "\xNN" (two lower-case hex digits); valid
    // UTF-8 passes unchanged.
    escaped,
    // One JSON object per line: {"time":"...","topic":"...","size":N,
    // "frame":"..."}, with "frame_base64" in place of "frame" when the frame
    // is not valid UTF-8; "time" only when receive times are asked for.
    json,
};

// "raw", "escaped" or "json"; empty for any other name.
boost::optional<line_format> parse_line_format(boost::string_view _name);
// Writes the format's name.
std::ostream& operator<<(std::ostream& _stream, line_format _format);

// Makes the line of one frame, without its newline. The formatter keeps a
// buffer of its own that each call reuses: what a call returns is valid up to
// the next call.
class line_formatter {
public:
    // The line as two pieces written one after the other: what the formatter
    // made in its buffer, then the frame's own bytes where they pass through
    // unchanged (raw) and nothing otherwise.
    struct line {
        boost::string_view made;
        boost::string_view frame;
        std::size_t size() const { return made.size() + frame.size(); }
    };

    // With _timestamp, every line carries its receive time (UTC, RFC 3339
    // with microseconds, "2026-12-13T05:42:20.956123Z"): before the line and
    // a space in the raw and escaped formats, as "time" in JSON.
    line_formatter(line_format _format, bool _timestamp);

    // _topic is the subscription the frame matched, _received the real-time
    // clock when it was taken from the socket.
    line format(boost::string_view _topic, boost::string_view _frame, const timespec& _received);
    // The same, for a frame taken from the socket just now: the clock is read
    // only when the line shows it.
    line format(boost::string_view _topic, boost::string_view _frame);

private:
    // Writes the time at _out; the end of what it wrote.
    char* write_time(char* _out, const timespec& _received);

    line_format m_format;
    bool m_timestamp;
    // Grown to the longest line a frame could make, never shrunk: the line
    // is written straight into it without a check per byte.
    std::vector<char> m_buffer;
    // The date and time to the second of the last line, kept: gmtime and its
    // formatting run once a second, not once a frame.
    time_t m_second = -1;
    char m_second_text[32] = {};
    std::size_t m_second_length = 0;
};

// True when the bytes are valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(boost::string_view _bytes);

}  // namespace orq
