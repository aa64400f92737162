#pragma once

#include <core/http/options.hpp>

#include <boost/optional.hpp>

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace orq::libs::core::http::detail {

// Why the header must not go on the wire ("Header \"X\" refused: ..."), or
// none. Control characters of the name are written as escapes; the value is
// never quoted, since it may be a secret.
boost::optional<std::string> refuse_header(const header& _header);
// The first refusal among the headers, or none.
boost::optional<std::string> refuse_headers(const std::vector<header>& _headers);

// What a transfer sends after its header lines.
enum class content {
    // Nothing: libcurl declares no type and asks for no "100 Continue".
    none,
    // An empty body ("Content-Length: 0").
    empty,
    // A JSON body.
    json,
};

// One line of a list, in parts (see headers.cpp).
struct header_line;

// Header lines in libcurl's list form. libcurl only reads the list, so it is
// made of one block of memory, the nodes followed by the lines' text, instead
// of two allocations per line; a move keeps it where it is.
class header_list {
public:
    header_list() = default;

    // The list for CURLOPT_HTTPHEADER; null when it has no lines.
    curl_slist* get() const { return m_count == 0 ? nullptr : m_nodes.get(); }

private:
    friend header_list make_header_list(content, const std::vector<header>&, const std::vector<header>&);
    header_list(const header_line* _lines, std::size_t _count);

    std::unique_ptr<curl_slist[]> m_nodes;
    std::size_t m_count = 0;
};

// The header lines of one transfer, in this order: the client's defaults (the
// project's name as User-Agent; with content, no "Expect: 100-continue", and
// "Content-Type: application/json" with a JSON body, no Content-Type with an
// empty one), the client's headers, the request's. A header of the caller
// replaces the defaults of its name, and one of the request replaces the
// client's of its name. The headers must have passed refuse_header. Running
// out of memory throws std::bad_alloc.
header_list make_header_list(content _content, const std::vector<header>& _client_headers,
                             const std::vector<header>& _request_headers);

}  // namespace orq::libs::core::http::detail
