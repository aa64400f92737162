#include "line_formatter.hpp"

#include <charconv>
#include <ctime>
#include <cstdint>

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

// A JSON string's content: the bytes with '"', '\', control characters and
// 0x7f escaped; a byte that is not part of valid UTF-8 becomes U+FFFD (a
// frame never gets here invalid, a topic given on the command line might).
void append_json_string(std::string& _out, boost::string_view _bytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const std::size_t size = _bytes.size();
    std::size_t run = 0;
    for (std::size_t i = 0; i < size;) {
        const unsigned char byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            ++i;
            continue;
        }
        std::size_t length = 0;
        if (byte >= 0x80 && (length = utf8_sequence(bytes + i, size - i)) != 0) {
            i += length;
            continue;
        }
        _out.append(_bytes.data() + run, i - run);
        switch (byte) {
        case '"':
            _out += "\\\"";
            break;
        case '\\':
            _out += "\\\\";
            break;
        case '\n':
            _out += "\\n";
            break;
        case '\r':
            _out += "\\r";
            break;
        case '\t':
            _out += "\\t";
            break;
        default:
            if (byte >= 0x80) {
                _out += "\\ufffd";
            } else {
                const char code[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
                _out.append(code, sizeof code);
            }
        }
        run = ++i;
    }
    _out.append(_bytes.data() + run, size - run);
}

void append_base64(std::string& _out, boost::string_view _bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const std::size_t size = _bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        const char quad[] = {alphabet[group >> 18], alphabet[(group >> 12) & 63], alphabet[(group >> 6) & 63],
                             alphabet[group & 63]};
        _out.append(quad, sizeof quad);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        const char quad[] = {alphabet[group >> 18], alphabet[(group >> 12) & 63],
                             two ? alphabet[(group >> 6) & 63] : '=', '='};
        _out.append(quad, sizeof quad);
    }
}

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
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence(bytes + i, _bytes.size() - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

void append_escaped(std::string& _out, boost::string_view _bytes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(_bytes.data());
    const std::size_t size = _bytes.size();
    // Bytes that pass unchanged are appended a run at a time.
    std::size_t run = 0;
    for (std::size_t i = 0; i < size;) {
        const unsigned char byte = bytes[i];
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            ++i;
            continue;
        }
        std::size_t length = 0;
        if (byte >= 0x80 && (length = utf8_sequence(bytes + i, size - i)) != 0) {
            i += length;
            continue;
        }
        _out.append(_bytes.data() + run, i - run);
        switch (byte) {
        case '\\':
            _out += "\\\\";
            break;
        case '\n':
            _out += "\\n";
            break;
        case '\r':
            _out += "\\r";
            break;
        case '\t':
            _out += "\\t";
            break;
        default: {
            const char code[] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
            _out.append(code, sizeof code);
        }
        }
        run = ++i;
    }
    _out.append(_bytes.data() + run, size - run);
}

line_formatter::line_formatter(line_format _format, bool _timestamp) : m_format(_format), m_timestamp(_timestamp) {}

void line_formatter::append_time(const timespec& _received) {
    if (_received.tv_sec != m_second) {
        std::tm parts{};
        ::gmtime_r(&_received.tv_sec, &parts);
        m_second_length = std::strftime(m_second_text, sizeof m_second_text, "%Y-%m-%dT%H:%M:%S", &parts);
        m_second = _received.tv_sec;
    }
    m_buffer.append(m_second_text, m_second_length);
    // ".uuuuuuZ", the microseconds with their leading zeros.
    char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    long micros = _received.tv_nsec / 1000;
    for (int i = 6; i >= 1; --i) {
        fraction[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    m_buffer.append(fraction, sizeof fraction);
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
    m_buffer.clear();
    switch (m_format) {
    case line_format::raw:
        if (m_timestamp) {
            append_time(_received);
            m_buffer += ' ';
        }
        return {m_buffer, _frame};
    case line_format::escaped:
        if (m_timestamp) {
            append_time(_received);
            m_buffer += ' ';
        }
        append_escaped(m_buffer, _frame);
        return {m_buffer, {}};
    case line_format::json:
        break;
    }
    m_buffer += '{';
    if (m_timestamp) {
        m_buffer += "\"time\":\"";
        append_time(_received);
        m_buffer += "\",";
    }
    m_buffer += "\"topic\":\"";
    append_json_string(m_buffer, _topic);
    m_buffer += "\",\"size\":";
    char size[24];
    const auto end = std::to_chars(size, size + sizeof size, _frame.size()).ptr;
    m_buffer.append(size, static_cast<std::size_t>(end - size));
    if (is_valid_utf8(_frame)) {
        m_buffer += ",\"frame\":\"";
        append_json_string(m_buffer, _frame);
    } else {
        m_buffer += ",\"frame_base64\":\"";
        append_base64(m_buffer, _frame);
    }
    m_buffer += "\"}";
    return {m_buffer, {}};
}

}  // namespace orq
