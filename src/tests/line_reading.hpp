#pragma once

// The agent's escaped and JSON lines read back, strictly: a test that reads
// a line must fail on a form the agent was not meant to write.

#include <stdexcept>
#include <string>

namespace orq::test {

// The escaped format read back; throws on a sequence it does not define.
inline std::string unescape(const std::string& _line) {
    std::string bytes;
    for (std::size_t i = 0; i < _line.size(); ++i) {
        if (_line[i] != '\\') {
            bytes += _line[i];
            continue;
        }
        if (++i == _line.size()) {
            throw std::invalid_argument("a lone backslash at the end");
        }
        switch (_line[i]) {
        case '\\':
            bytes += '\\';
            break;
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'x':
            bytes += static_cast<char>(std::stoi(_line.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default:
            throw std::invalid_argument("unknown escape \\" + std::string(1, _line[i]));
        }
    }
    return bytes;
}

// Base64 read back (padding ends it); throws on a character outside it.
inline std::string base64_decode(const std::string& _text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : _text) {
        if (c == '=') {
            break;
        }
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) {
            throw std::invalid_argument("not base64: " + std::string(1, c));
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return bytes;
}

}  // namespace orq::test
