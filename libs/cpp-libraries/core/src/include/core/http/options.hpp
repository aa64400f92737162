#pragma once

#include <core/http/method.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace orq::libs::core::http {

// One header field of a request. The name must be a token (letters, digits
// and !#$%&'*+-.^_`|~) and neither name nor value may hold CR, LF or NUL: a
// request with such a header is never sent, its result names the header. An
// empty value is sent as an empty field.
struct header {
    std::string name;
    std::string value;
};

// What one request adds to its client's settings.
struct request_options {
    // Sent after the client's own headers; one of them replaces every client
    // header of the same name (names compare case-insensitively), and a
    // Content-Type replaces the JSON default of a body.
    std::vector<header> headers;
    // Bounds the whole transfer, redirects included; 0: the client's bound.
    std::chrono::milliseconds timeout{0};
    // Bounds each connection's set-up (TCP and TLS); 0: the client's.
    std::chrono::milliseconds connect_timeout{0};
};

// The settings of a client, fixed at its creation. Creation throws the
// library's exception for a header that would be refused, a negative
// time-out, fewer than one worker thread, a file that cannot be read, or a
// key without its certificate.
struct client_options {
    // Bounds each whole transfer, redirects included; 0: no bound.
    std::chrono::milliseconds timeout{0};
    // Bounds each connection's set-up (TCP and TLS); 0: libcurl's 300 s.
    std::chrono::milliseconds connect_timeout{10000};
    // Sent with every request, after the client's own (User-Agent, and
    // Content-Type for a body), which one of the same name replaces.
    std::vector<header> headers;
    // HTTPS: a PEM bundle of the authorities that the servers' certificates
    // must chain to; empty: the system's trusted authorities.
    std::string ca_file;
    // HTTPS: the client certificate (PEM) for servers that ask for one, and
    // its private key (PEM; empty: in the certificate file too). Empty: none.
    std::string certificate_file;
    std::string key_file;
    // HTTPS: whether the server's certificate and its name are checked. Off,
    // anyone between client and server can read and change the requests; the
    // client logs a warning when it is created.
    bool verify_peer = true;
    // The threads that run the asynchronous requests: that many at a time.
    int num_threads = 10;
    // Requests with these methods are never sent; they give 200 and no body.
    std::vector<method> disabled_methods;
};

}  // namespace orq::libs::core::http
