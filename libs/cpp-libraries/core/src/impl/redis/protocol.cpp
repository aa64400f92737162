/*
 * Turns command words into protocol text and rejects commands that cannot be queued. Both
 * format_command overloads feed format_words, which reserves room for the worst case, writes an
 * array header and then, for each word, a length header, its bytes and CRLF, and finally trims the
 * string to what was written. select_command builds on the pointer overload. refuse_subscription
 * compares names case-insensitively, after a cheap length check.
 */
#include "protocol.hpp"

#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <charconv>
#include <cstring>

namespace orq::libs::core::redis {

namespace {

// Writes the protocol text of _count words, the i-th of them at _word(i) with
// _length(i) bytes.
template <typename Word, typename Length>
void format_words(std::size_t _count, Word&& _word, Length&& _length, std::string& _text) {
    // Room for the longest numbers; cut to what was written at the end.
    constexpr std::size_t number = 20;
    // One '*', up to 20 digits (the longest std::size_t) and CRLF; each word then adds '$', its
    // digits, two CRLFs and its bytes.
    std::size_t size = 3 + number;
    for (std::size_t i = 0; i < _count; ++i) {
        size += 5 + number + _length(i);
    }
    _text.resize(size);
    char* out = _text.data();
    char* const end = out + size;
    const auto header = [&](char _kind, std::size_t _number) {
        *out++ = _kind;
        // to_chars always has room here, because 20 digits were reserved for every number.
        out = std::to_chars(out, end, _number).ptr;
        *out++ = '\r';
        *out++ = '\n';
    };
    header('*', _count);
    for (std::size_t i = 0; i < _count; ++i) {
        const std::size_t length = _length(i);
        header('$', length);
        // An empty word still gets its header and CRLF: "$0\r\n\r\n".
        if (length != 0) {
            std::memcpy(out, _word(i), length);
            out += length;
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    // For {"SELECT", "3"}, 80 bytes are reserved (23 + 31 + 26) and 23 are written:
    // "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n".
    _text.resize(static_cast<std::size_t>(out - _text.data()));
}

}  // namespace

void format_command(const std::vector<const char*>& _argv, const std::vector<std::size_t>& _argv_len,
                    std::string& _text) {
    format_words(
        _argv.size(), [&](std::size_t _i) { return _argv[_i]; }, [&](std::size_t _i) { return _argv_len[_i]; }, _text);
}

void format_command(const std::vector<std::string>& _words, std::string& _text) {
    format_words(
        _words.size(), [&](std::size_t _i) { return _words[_i].data(); },
        [&](std::size_t _i) { return _words[_i].size(); }, _text);
}

std::string select_command(int _db) {
    const std::string db = std::to_string(_db);
    std::string text;
    // 6 is the length of "SELECT"; db keeps the number's text alive until format_command returns.
    format_command({"SELECT", db.c_str()}, {6, db.size()}, text);
    return text;
}

void refuse_command(boost::string_view _name) {
    throw exception("Command: " + std::string(_name) + ", error", ORQ_SOURCE_LOCATION);
}

void refuse_subscription(boost::string_view _name) {
    // Most names are shorter than the shortest of these.
    if (_name.size() < 7) {
        return;
    }
    for (const boost::string_view word :
         {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR"}) {
        if (boost::algorithm::iequals(_name, word)) {
            throw exception("Command: " + std::string(_name) +
                                ", error: subscriptions and MONITOR need a connection of their own, not the "
                                "context's shared ones: subscribe through events_loop::create_redis_subscriber",
                            ORQ_SOURCE_LOCATION);
        }
    }
}

}  // namespace orq::libs::core::redis
