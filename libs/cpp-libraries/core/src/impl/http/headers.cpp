#include "headers.hpp"

#include <core/version.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdio>
#include <new>

namespace orq::libs::core::http::detail {

namespace {

// RFC 9110's tchar.
bool is_token_character(char _c) {
    if ((_c >= 'a' && _c <= 'z') || (_c >= 'A' && _c <= 'Z') || (_c >= '0' && _c <= '9')) {
        return true;
    }
    static constexpr char others[] = "!#$%&'*+-.^_`|~";
    return _c != '\0' && std::find(std::begin(others), std::end(others) - 1, _c) != std::end(others) - 1;
}

// The name as it can be shown in one log line or error text.
std::string printable(const std::string& _text) {
    std::string result;
    for (const char c : _text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            result += "\\r";
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\\' || c == '"') {
            result += '\\';
            result += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            result += escaped;
        } else {
            result += c;
        }
    }
    return result;
}

bool named(const std::vector<header>& _headers, const std::string& _name) {
    return std::any_of(_headers.begin(), _headers.end(),
                       [&](const header& _header) { return boost::iequals(_header.name, _name); });
}

void append(header_list& _list, const std::string& _line) {
    curl_slist* const appended = curl_slist_append(_list.get(), _line.c_str());
    if (appended == nullptr) {
        throw std::bad_alloc();
    }
    // The first append makes the list; later ones return its unchanged head.
    _list.release();
    _list.reset(appended);
}

void append(header_list& _list, const header& _header) {
    // libcurl reads "Name:" (with nothing but blanks after it) as "leave this
    // header out"; "Name;" sends it empty.
    const bool blank = _header.value.find_first_not_of(" \t") == std::string::npos;
    append(_list, blank ? _header.name + ";" : _header.name + ": " + _header.value);
}

}  // namespace

boost::optional<std::string> refuse_header(const header& _header) {
    const auto refused = [&](const char* _why) {
        return "Header \"" + printable(_header.name) + "\" refused: " + _why;
    };
    if (_header.name.empty()) {
        return refused("its name is empty");
    }
    if (!std::all_of(_header.name.begin(), _header.name.end(), is_token_character)) {
        return refused("its name is not a token");
    }
    if (_header.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return refused("its value holds CR, LF or NUL");
    }
    return boost::none;
}

boost::optional<std::string> refuse_headers(const std::vector<header>& _headers) {
    for (const auto& one : _headers) {
        if (auto refusal = refuse_header(one)) {
            return refusal;
        }
    }
    return boost::none;
}

header_list make_header_list(content _content, const std::vector<header>& _client_headers,
                             const std::vector<header>& _request_headers) {
    header_list list;
    const auto from_caller = [&](const std::string& _name) {
        return named(_client_headers, _name) || named(_request_headers, _name);
    };
    // A header line of the list rather than libcurl's own option, which
    // libcurl formats anew for every request.
    if (!from_caller("User-Agent")) {
        append(list, "User-Agent: " + constants::project_name);
    }
    // Without content libcurl adds neither header: each line of the list
    // costs every request that sends the list.
    if (_content != content::none) {
        // Without "Expect:" libcurl asks for "100 Continue" before a large
        // body, and then waits for it when the server does not answer that way.
        if (!from_caller("Expect")) {
            append(list, "Expect:");
        }
        // "Content-Type:" keeps libcurl from declaring a form.
        if (!from_caller("Content-Type")) {
            append(list, _content == content::json ? "Content-Type: application/json" : "Content-Type:");
        }
    }
    for (const auto& one : _client_headers) {
        if (!named(_request_headers, one.name)) {
            append(list, one);
        }
    }
    for (const auto& one : _request_headers) {
        append(list, one);
    }
    return list;
}

}  // namespace orq::libs::core::http::detail
