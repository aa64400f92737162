#include "headers.hpp"

#include <core/version.hpp>

#include <boost/container/small_vector.hpp>
#include <boost/utility/string_view.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <new>

namespace orq::libs::core::http::detail {

// One line of a list: "first", the separator, "second".
struct header_line {
    boost::string_view first;
    boost::string_view separator;
    boost::string_view second;
};

namespace {

// RFC 9110's tchar, one entry per byte value: a header is checked on every
// request that brings one, so the check is a table lookup per character.
constexpr std::array<bool, 256> token_characters = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
        table[static_cast<std::size_t>(c - 'a' + 'A')] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[static_cast<std::size_t>(c)] = true;
    }
    for (const char c : {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'}) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool is_token_character(char _c) {
    return token_characters[static_cast<unsigned char>(_c)];
}

// CR, LF and NUL would end the header line, or the header block, early.
bool breaks_line(char _c) {
    return _c == '\r' || _c == '\n' || _c == '\0';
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

// Header names compare without regard to ASCII case, and without a locale.
bool same_name(boost::string_view _one, boost::string_view _other) {
    const auto lower = [](char _c) { return _c >= 'A' && _c <= 'Z' ? static_cast<char>(_c - 'A' + 'a') : _c; };
    return _one.size() == _other.size() && std::equal(_one.begin(), _one.end(), _other.begin(),
                                                      [&](char _a, char _b) { return lower(_a) == lower(_b); });
}

bool named(const std::vector<header>& _headers, boost::string_view _name) {
    return std::any_of(_headers.begin(), _headers.end(),
                       [&](const header& _header) { return same_name(_header.name, _name); });
}

header_line line_of(const header& _header) {
    // libcurl reads "Name:" (with nothing but blanks after it) as "leave this
    // header out"; "Name;" sends it empty.
    const bool blank = _header.value.find_first_not_of(" \t") == std::string::npos;
    return blank ? header_line{_header.name, ";", {}} : header_line{_header.name, ": ", _header.value};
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
    if (std::any_of(_header.value.begin(), _header.value.end(), breaks_line)) {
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
    boost::container::small_vector<header_line, 8> lines;
    const auto from_caller = [&](boost::string_view _name) {
        return named(_client_headers, _name) || named(_request_headers, _name);
    };
    // A header line of the list rather than libcurl's own option, which
    // libcurl formats anew for every request.
    if (!from_caller("User-Agent")) {
        lines.push_back({"User-Agent", ": ", constants::project_name});
    }
    // Without content libcurl adds neither header: each line of the list
    // costs every request that sends the list.
    if (_content != content::none) {
        // Without "Expect:" libcurl asks for "100 Continue" before a large
        // body, and then waits for it when the server does not answer that way.
        if (!from_caller("Expect")) {
            lines.push_back({"Expect:", {}, {}});
        }
        // "Content-Type:" keeps libcurl from declaring a form.
        if (!from_caller("Content-Type")) {
            lines.push_back(_content == content::json ? header_line{"Content-Type", ": ", "application/json"}
                                                      : header_line{"Content-Type:", {}, {}});
        }
    }
    for (const auto& one : _client_headers) {
        if (!named(_request_headers, one.name)) {
            lines.push_back(line_of(one));
        }
    }
    for (const auto& one : _request_headers) {
        lines.push_back(line_of(one));
    }
    return header_list(lines.data(), lines.size());
}

header_list::header_list(const header_line* _lines, std::size_t _count) : m_count(_count) {
    if (_count == 0) {
        return;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < _count; ++i) {
        size += _lines[i].first.size() + _lines[i].separator.size() + _lines[i].second.size() + 1;
    }
    // One block: the nodes, then the text in node-sized pieces (a request
    // with headers of its own makes its list, so each allocation counts).
    const std::size_t text_nodes = (size + sizeof(curl_slist) - 1) / sizeof(curl_slist);
    m_nodes = std::make_unique<curl_slist[]>(_count + text_nodes);
    char* out = reinterpret_cast<char*>(m_nodes.get() + _count);
    for (std::size_t i = 0; i < _count; ++i) {
        m_nodes[i].data = out;
        m_nodes[i].next = i + 1 < _count ? &m_nodes[i + 1] : nullptr;
        for (const boost::string_view part : {_lines[i].first, _lines[i].separator, _lines[i].second}) {
            out = std::copy(part.begin(), part.end(), out);
        }
        *out++ = '\0';
    }
}

}  // namespace orq::libs::core::http::detail
