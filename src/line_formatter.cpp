#include "line_formatter.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace orq {

namespace {

const char hex_digits[] = "0123456789abcdef";

bool in(unsigned char _byte, unsigned char _low, unsigned char _high) {
    return _byte >= _low && _byte <= _high;
}

// The length of the valid UTF-8 sequence that starts the bytes (1 for ASCII),
// or 0 when they do not start with one.
std::size_t utf8_sequence(const unsigned char* _bytes, std::size_t _left) {
    const unsigned char lead = _bytes[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (in(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (in(lead, 0xe0, 0xef)) {
        length = 3;
        // Overlong forms below U+0800; surrogates U+D800 to U+DFFF.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (in(lead, 0xf0, 0xf4)) {
        length = 4;
        // Overlong forms below U+10000; nothing above U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (_left < length || !in(_bytes[1], low, high)) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!in(_bytes[i], 0x80, 0xbf)) {
            return 0;
        }
    }
    return length;
}

// Eight bytes at a time: most frames are printable ASCII, which both
// encodings pass unchanged, and a word of it is told apart with a few
// operations instead of a branch per byte.
constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

// Non-zero when a byte of the word is zero (exact as to whether any is).
constexpr std::uint64_t zero_byte(std::uint64_t _word) {
    return (_word - ones) & ~_word & highs;
}

// True when every byte of the word is printable ASCII (0x20 to 0x7e) and
// none is _special_a or _special_b.
bool plain_word(const unsigned char* _bytes, unsigned char _special_a, unsigned char _special_b) {
    std::uint64_t word = 0;
    std::memcpy(&word, _bytes, sizeof word);
    const std::uint64_t unusual = (word & highs) | ((word - ones * 0x20) & ~word & highs) |
                                  zero_byte(word ^ (ones * 0x7f)) | zero_byte(word ^ (ones * _special_a)) |
                                  zero_byte(word ^ (ones * _special_b));
    return unusual == 0;
}

// Encodes the bytes at _out: printable ASCII other than the two specials is
// copied, valid UTF-8 sequences too; every other byte goes to _escape(out,
// byte, valid_sequence_length), which writes its escape and returns the end
// of it, or nullptr to give up (the whole encoding then returns nullptr).
template <typename Escape>
char* encode(char* _out, boost::string_view _bytes, unsigned char _special_a, unsigned char _special_b,
             Escape&& _escape) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const std::size_t size = _bytes.size();
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size && plain_word(bytes + i, _special_a, _special_b)) {
            std::memcpy(_out, bytes + i, 8);
            _out += 8;
            i += 8;
            continue;
        }
        const unsigned char byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7f && byte != _special_a && byte != _special_b) {
            *_out++ = static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0x80 ? utf8_sequence(bytes + i, size - i) : 0;
        if (length != 0) {
            std::memcpy(_out, bytes + i, length);
            _out += length;
            i += length;
            continue;
        }
        _out = _escape(_out, byte);
        if (_out == nullptr) {
            return nullptr;
        }
        ++i;
    }
    return _out;
}

char* write_text(char* _out, boost::string_view _text) {
    std::memcpy(_out, _text.data(), _text.size());
    return _out + _text.size();
}

// The escapes the two escaping formats share: the backslash and the three
// usual control characters; nullptr for any other byte.
char* write_common_escape(char* _at, unsigned char _byte) {
    switch (_byte) {
    case '\\':
        return write_text(_at, "\\\\");
    case '\n':
        return write_text(_at, "\\n");
    case '\r':
        return write_text(_at, "\\r");
    case '\t':
        return write_text(_at, "\\t");
    default:
        return nullptr;
    }
}

// The escaped format: at most four bytes per byte.
char* write_escaped(char* _out, boost::string_view _bytes) {
    return encode(_out, _bytes, '\\', '\\', [](char* _at, unsigned char _byte) {
        if (char* end = write_common_escape(_at, _byte)) {
            return end;
        }
        const char code[] = {'\\', 'x', hex_digits[_byte >> 4], hex_digits[_byte & 0xf]};
        return write_text(_at, {code, sizeof code});
    });
}

// A JSON string's content, at most six bytes per byte: '"', '\', control
// characters and 0x7f escaped. A byte that is not part of valid UTF-8 gives
// nullptr, or U+FFFD with _replace_invalid (a frame must come back byte for
// byte or not at all; a topic given on the command line only needs to be
// readable).
char* write_json_string(char* _out, boost::string_view _bytes, bool _replace_invalid) {
    return encode(_out, _bytes, '"', '\\', [_replace_invalid](char* _at, unsigned char _byte) -> char* {
        if (_byte == '"') {
            return write_text(_at, "\\\"");
        }
        if (char* end = write_common_escape(_at, _byte)) {
            return end;
        }
        if (_byte >= 0x80) {
            return _replace_invalid ? write_text(_at, "\\ufffd") : nullptr;
        }
        const char code[] = {'\\', 'u', '0', '0', hex_digits[_byte >> 4], hex_digits[_byte & 0xf]};
        return write_text(_at, {code, sizeof code});
    });
}

char* write_base64(char* _out, boost::string_view _bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const std::size_t size = _bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *_out++ = alphabet[group >> 18];
        *_out++ = alphabet[(group >> 12) & 63];
        *_out++ = alphabet[(group >> 6) & 63];
        *_out++ = alphabet[group & 63];
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *_out++ = alphabet[group >> 18];
        *_out++ = alphabet[(group >> 12) & 63];
        *_out++ = two ? alphabet[(group >> 6) & 63] : '=';
        *_out++ = '=';
    }
    return _out;
}

// "2026-12-13T05:42:20.956123Z"
constexpr std::size_t time_length = 27;

}  // namespace

boost::optional<line_format> parse_line_format(boost::string_view _name) {
    if (_name == "raw") {
        return line_format::raw;
    }
    if (_name == "escaped") {
        return line_format::escaped;
    }
    if (_name == "json") {
        return line_format::json;
    }
    return boost::none;
}

std::ostream& operator<<(std::ostream& _stream, line_format _format) {
    switch (_format) {
    case line_format::raw:
        return _stream << "raw";
    case line_format::escaped:
        return _stream << "escaped";
    case line_format::json:
        return _stream << "json";
    }
    return _stream << "line_format(" << static_cast<int>(_format) << ")";
}

bool is_valid_utf8(boost::string_view _bytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    for (std::size_t i = 0; i < _bytes.size();) {
        const std::size_t length = utf8_sequence(bytes + i, _bytes.size() - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

line_formatter::line_formatter(line_format _format, bool _timestamp) : m_format(_format), m_timestamp(_timestamp) {}

char* line_formatter::write_time(char* _out, const timespec& _received) {
    if (_received.tv_sec != m_second) {
        std::tm parts{};
        ::gmtime_r(&_received.tv_sec, &parts);
        m_second_length = std::strftime(m_second_text, sizeof m_second_text, "%Y-%m-%dT%H:%M:%S", &parts);
        m_second = _received.tv_sec;
    }
    _out = write_text(_out, {m_second_text, m_second_length});
    // ".uuuuuuZ", the microseconds with their leading zeros.
    _out[0] = '.';
    long micros = _received.tv_nsec / 1000;
    for (int i = 6; i >= 1; --i) {
        _out[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    _out[7] = 'Z';
    return _out + 8;
}

line_formatter::line line_formatter::format(boost::string_view _topic, boost::string_view _frame) {
    timespec received{};
    if (m_timestamp) {
        ::clock_gettime(CLOCK_REALTIME, &received);
    }
    return format(_topic, _frame, received);
}

line_formatter::line line_formatter::format(boost::string_view _topic, boost::string_view _frame,
                                            const timespec& _received) {
    if (m_format == line_format::raw && !m_timestamp) {
        return {{}, _frame};
    }
    // The longest line this frame could make: the time, a JSON string of the
    // topic and of the frame at six bytes per byte, and the JSON around them
    // (a year past 9999 would make the time longer: 16 bytes spare).
    const std::size_t most = 64 + time_length + 16 + 6 * _topic.size() + 6 * _frame.size();
    if (m_buffer.size() < most) {
        m_buffer.resize(most);
    }
    char* const start = m_buffer.data();
    char* out = start;
    switch (m_format) {
    case line_format::raw:
        out = write_time(out, _received);
        *out++ = ' ';
        return {{start, static_cast<std::size_t>(out - start)}, _frame};
    case line_format::escaped:
        if (m_timestamp) {
            out = write_time(out, _received);
            *out++ = ' ';
        }
        out = write_escaped(out, _frame);
        return {{start, static_cast<std::size_t>(out - start)}, {}};
    case line_format::json:
        break;
    }
    out = write_text(out, "{");
    if (m_timestamp) {
        out = write_text(out, "\"time\":\"");
        out = write_time(out, _received);
        out = write_text(out, "\",");
    }
    out = write_text(out, "\"topic\":\"");
    out = write_json_string(out, _topic, true);
    out = write_text(out, "\",\"size\":");
    out = std::to_chars(out, out + 20, _frame.size()).ptr;
    char* const frame_start = out;
    out = write_text(out, ",\"frame\":\"");
    out = write_json_string(out, _frame, false);
    if (out == nullptr) {
        // Not UTF-8: what was written of it goes.
        out = write_text(frame_start, ",\"frame_base64\":\"");
        out = write_base64(out, _frame);
    }
    out = write_text(out, "\"}");
    return {{start, static_cast<std::size_t>(out - start)}, {}};
}

}  // namespace orq
