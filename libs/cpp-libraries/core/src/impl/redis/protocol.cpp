#include "protocol.hpp"

#include <core/exception.hpp>
#include <core/source_location.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <charconv>
#include <cstring>

namespace orq::libs::core::redis {

void format_command(const std::vector<const char*>& _argv, const std::vector<std::size_t>& _argv_len,
                    std::string& _text) {
    // Room for the longest numbers; cut to what was written at the end.
    constexpr std::size_t number = 20;
    std::size_t size = 3 + number;
    for (const std::size_t length : _argv_len) {
        size += 5 + number + length;
    }
    _text.resize(size);
    char* out = _text.data();
    char* const end = out + size;
    const auto header = [&](char _kind, std::size_t _number) {
        *out++ = _kind;
        out = std::to_chars(out, end, _number).ptr;
        *out++ = '\r';
        *out++ = '\n';
    };
    header('*', _argv.size());
    for (std::size_t i = 0; i < _argv.size(); ++i) {
        header('$', _argv_len[i]);
        if (_argv_len[i] != 0) {
            std::memcpy(out, _argv[i], _argv_len[i]);
            out += _argv_len[i];
        }
        *out++ = '\r';
        *out++ = '\n';
    }
    _text.resize(static_cast<std::size_t>(out - _text.data()));
}

std::string select_command(int _db) {
    const std::string db = std::to_string(_db);
    std::string text;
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
                                "context's shared ones",
                            ORQ_SOURCE_LOCATION);
        }
    }
}

}  // namespace orq::libs::core::redis
