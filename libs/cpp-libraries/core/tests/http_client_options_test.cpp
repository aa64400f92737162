// The HTTP client's request headers and time-outs against a real HTTP/1.1
// server on loopback: what arrives, what is refused before anything is sent,
// what a redirect to another service carries on, and when a transfer or a
// connection attempt is cut.

#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/exception.hpp>
#include <core/http/client.hpp>
#include <core/logger.hpp>

#include "http_server.hpp"
#include "http_loop_test.hpp"

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace orq::libs::core;
using namespace std::chrono_literals;
using orq::test::http_reply;
using orq::test::http_request_record;
using orq::test::http_server;
using clock_type = std::chrono::steady_clock;

namespace {

// libcurl counts whole milliseconds from its own start: it may end a
// transfer a little before the bound as the test's clock sees it.
constexpr auto clock_rounding = 5ms;
// How late after its bound a time-out may end the transfer. The sanitizers
// slow every thread down, the wake-up after the bound included.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto time_out_slack = 500ms;
#else
constexpr auto time_out_slack = 100ms;
#endif

http_reply route(const http_request_record& _request) {
    http_reply reply;
    if (_request.target == "/slow") {
        reply.delay = 3s;
    } else if (_request.target == "/lagging") {
        reply.delay = 600ms;
    } else if (_request.target == "/here") {
        reply.status = 302;
        reply.headers = {{"Location", "/landing"}};
    }
    reply.body = "ok";
    return reply;
}

std::size_t count_named(const http_request_record& _request, const std::string& _name) {
    std::size_t count = 0;
    for (const auto& one : _request.headers) {
        count += ::strcasecmp(one.first.c_str(), _name.c_str()) == 0 ? 1 : 0;
    }
    return count;
}

bool timed_out(const http::result& _result) {
    return !_result.status_code() && _result.error() &&
           _result.error()->find("Timeout was reached") != std::string::npos;
}

// A TCP listener on loopback that completes no handshake: its accept queue
// (of length one with a backlog of 0) is filled by a connection nobody
// accepts, so the kernel drops every further SYN and a connect attempt waits.
class unconnectable_listener {
public:
    unconnectable_listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 0), 0);
        EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(m_filler, reinterpret_cast<sockaddr*>(&address), length), 0);
        // The filler's handshake may end on the listener's side just after
        // connect() returned; a listener's tcpi_unacked is its accept queue.
        EXPECT_TRUE(orq::test::wait_until([&] {
            tcp_info info{};
            socklen_t size = sizeof(info);
            return ::getsockopt(m_listener, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_unacked >= 1;
        }));
    }
    ~unconnectable_listener() {
        ::close(m_filler);
        ::close(m_listener);
    }
    unconnectable_listener(const unconnectable_listener&) = delete;
    unconnectable_listener& operator=(const unconnectable_listener&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

class http_client_options_test : public orq::test::http_loop_test {
protected:
    http_client_options_test() : http_loop_test("http-client-options-test") {}
    http_server m_server{route};
};

// ------------------------------------------------------------------- headers

// Catches: a header lost or altered on either path, a request header that
// does not replace the client's of the same name (or a doubled one), the JSON
// content type sent beside the caller's, an empty value not sent, a name of
// valid token characters refused, and a client's headers missing from a
// request without headers of its own.
TEST_F(http_client_options_test, headers_arrive_as_sent_and_the_callers_replace_the_defaults) {
    http::client_options options;
    options.headers = {{"Accept", "application/json"}, {"X-Client", "c 1"}};
    auto client = m_loop->create_http_client(m_server.base_url(), options);
    http::request_options own;
    own.headers = {{"accept", "text/plain"},
                   {"X-Request", "r=1; q=\"x\""},
                   {"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Empty", ""},
                   {"X-09az!#$%&'*+-.^_`|~AZ", "tchar"}};

    EXPECT_TRUE(client->perform_request(http::method::post, "/sync", "body", own).ok());
    EXPECT_TRUE(await(client->perform_async_request(http::method::put, "/async", "body", own, {})).ok());
    EXPECT_TRUE(client->perform_request(http::method::post, "/plain", "{}").ok());

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const std::size_t i : {0u, 1u}) {
        const auto& request = requests[i];
        EXPECT_EQ(request.body, "body");
        EXPECT_EQ(request.header("Accept"), std::string("text/plain")) << request.target;
        EXPECT_EQ(count_named(request, "Accept"), 1u) << request.target;
        EXPECT_EQ(request.header("X-Client"), std::string("c 1")) << request.target;
        EXPECT_EQ(request.header("X-09az!#$%&'*+-.^_`|~AZ"), std::string("tchar")) << request.target;
        EXPECT_EQ(request.header("X-Request"), std::string("r=1; q=\"x\"")) << request.target;
        EXPECT_EQ(request.header("Content-Type"), std::string("text/plain; charset=utf-8")) << request.target;
        EXPECT_EQ(count_named(request, "Content-Type"), 1u) << request.target;
        EXPECT_EQ(request.header("X-Empty"), std::string()) << request.target;
        EXPECT_EQ(request.header("User-Agent"), std::string("vusk-debug-agent")) << request.target;
    }
    EXPECT_EQ(requests[2].header("Accept"), std::string("application/json"));
    EXPECT_EQ(requests[2].header("X-Client"), std::string("c 1"));
    EXPECT_EQ(requests[2].header("Content-Type"), std::string("application/json"));
    EXPECT_FALSE(requests[2].header("X-Request"));
}

// Catches: a header with CR, LF or NUL, or with an empty or non-token name,
// reaching the wire (a request splitting into two, say), a refusal that does
// not name the header or looks like a response, and a client created with
// such a header or a negative time-out.
TEST_F(http_client_options_test, bad_headers_are_refused_before_anything_is_sent) {
    struct bad_case {
        http::header header;
        std::string named;
    };
    const std::vector<bad_case> cases = {
        {{"", "v"}, "Header \"\""},
        {{"X Bad", "v"}, "\"X Bad\""},
        {{"X-Bad:", "v"}, "\"X-Bad:\""},
        {{"X-Split\r\nX-Injected", "1"}, "\"X-Split\\r\\nX-Injected\""},
        {{"X-Value", "a\r\nX-Injected: 1"}, "\"X-Value\""},
        {{"X-Line", "a\nb"}, "\"X-Line\""},
        {{"X-Nul", std::string("a\0b", 3)}, "\"X-Nul\""},
        {{"X-Caf\xc3\xa9", "v"}, "\"X-Caf\\xc3\\xa9\""},
    };
    auto client = m_loop->create_http_client(m_server.base_url(), http::client_options());
    for (const auto& one : cases) {
        http::request_options options;
        options.headers = {{"X-Good", "1"}, one.header};
        const auto sync = client->perform_request(http::method::get, "/", "", options);
        const auto async = await(client->perform_async_request(http::method::post, "/", "{}", options, {}));
        for (const auto& refused : {sync, async}) {
            EXPECT_FALSE(refused.status_code()) << one.named;
            ASSERT_TRUE(refused.error()) << one.named;
            EXPECT_NE(refused.error()->find(one.named), std::string::npos) << *refused.error();
            EXPECT_NE(refused.error()->find("refused"), std::string::npos) << *refused.error();
        }

        http::client_options bad_client;
        bad_client.headers = {one.header};
        try {
            m_loop->create_http_client(m_server.base_url(), bad_client);
            ADD_FAILURE() << one.named << " accepted by a client";
        } catch (const orq::libs::core::exception& _error) {
            EXPECT_NE(_error.get_string_error().find(one.named), std::string::npos) << _error.get_string_error();
        }
    }
    EXPECT_EQ(m_server.request_count(), 0u);
    EXPECT_EQ(m_server.connection_count(), 0);

    http::client_options negative;
    negative.connect_timeout = -1ms;
    EXPECT_THROW(m_loop->create_http_client(m_server.base_url(), negative), orq::libs::core::exception);
    negative = {};
    negative.timeout = -5ms;
    EXPECT_THROW(m_loop->create_http_client(m_server.base_url(), negative), orq::libs::core::exception);
}

// Catches: Authorization or Cookie headers, the client's or the request's,
// carried on to another port by a redirect (so to another service), and
// headers lost on a redirect that stays with the same server.
TEST_F(http_client_options_test, a_redirect_elsewhere_carries_no_authorization_or_cookie) {
    http_server elsewhere;
    const std::string away = elsewhere.base_url() + "/landed";
    http_server first([&](const http_request_record& _request) {
        http_reply reply = route(_request);
        if (_request.target == "/away") {
            reply.status = 307;
            reply.headers = {{"Location", away}};
        }
        return reply;
    });
    http::client_options options;
    options.headers = {{"Cookie", "session=client"}, {"X-Trace", "t1"}};
    auto client = m_loop->create_http_client(first.base_url(), options);
    http::request_options own;
    own.headers = {{"Authorization", "Bearer s3cret"}};

    EXPECT_TRUE(client->perform_request(http::method::get, "/away", "", own).ok());
    EXPECT_TRUE(await(client->perform_async_request(http::method::post, "/away", "{}", own, {})).ok());
    EXPECT_TRUE(client->perform_request(http::method::get, "/here", "", own).ok());

    const auto landed = elsewhere.requests();
    ASSERT_EQ(landed.size(), 2u);
    for (const auto& request : landed) {
        EXPECT_EQ(request.target, "/landed");
        EXPECT_EQ(request.header("X-Trace"), std::string("t1"));
        EXPECT_FALSE(request.header("Authorization")) << *request.header("Authorization");
        EXPECT_FALSE(request.header("Cookie")) << *request.header("Cookie");
    }
    const auto at_first = first.requests();
    ASSERT_EQ(at_first.size(), 4u);
    EXPECT_EQ(at_first.back().target, "/landing");
    EXPECT_EQ(at_first.back().header("Authorization"), std::string("Bearer s3cret"));
    EXPECT_EQ(at_first.back().header("Cookie"), std::string("session=client"));
}

// ------------------------------------------------------------------ time-outs

// Catches: a request's time-out not applied, applied late, or bounded by the
// client's shorter one; and a result that does not say it timed out.
TEST_F(http_client_options_test, a_requests_time_out_cuts_its_transfer_on_time) {
    auto unbounded = m_loop->create_http_client(m_server.base_url(), http::client_options());
    http::request_options quick;
    quick.timeout = 300ms;

    auto start = clock_type::now();
    const auto sync = unbounded->perform_request(http::method::get, "/slow", "", quick);
    auto elapsed = clock_type::now() - start;
    EXPECT_TRUE(timed_out(sync)) << sync.error();
    EXPECT_GE(elapsed, quick.timeout - clock_rounding);
    EXPECT_LT(elapsed, quick.timeout + time_out_slack);

    start = clock_type::now();
    const auto async = await(unbounded->perform_async_request(http::method::get, "/slow", "", quick, {}));
    elapsed = clock_type::now() - start;
    EXPECT_TRUE(timed_out(async)) << async.error();
    EXPECT_GE(elapsed, quick.timeout - clock_rounding);
    EXPECT_LT(elapsed, quick.timeout + time_out_slack);

    // The client's bound applies without one of the request's own, and a
    // request's own longer one lifts it.
    http::client_options impatient;
    impatient.timeout = 200ms;
    auto bounded = m_loop->create_http_client(m_server.base_url(), impatient);
    start = clock_type::now();
    EXPECT_TRUE(timed_out(bounded->perform_request(http::method::get, "/lagging")));
    EXPECT_LT(clock_type::now() - start, impatient.timeout + time_out_slack);
    http::request_options patient;
    patient.timeout = 10s;
    EXPECT_TRUE(bounded->perform_request(http::method::get, "/lagging", "", patient).ok());
}

// Catches: the connect time-out cutting a slow response, not bounding a
// connection attempt that hangs, applied late, or a request's own not
// replacing the client's.
TEST_F(http_client_options_test, the_connect_time_out_bounds_the_connection_set_up_only) {
    http::client_options options;
    options.connect_timeout = 200ms;
    options.timeout = 10s;
    auto client = m_loop->create_http_client(m_server.base_url(), options);
    EXPECT_TRUE(client->perform_request(http::method::get, "/lagging").ok());

    unconnectable_listener hanging;
    auto stuck = m_loop->create_http_client(hanging.base_url(), options);
    auto start = clock_type::now();
    const auto sync = stuck->perform_request(http::method::get, "/");
    auto elapsed = clock_type::now() - start;
    EXPECT_TRUE(timed_out(sync)) << sync.error();
    EXPECT_NE(sync.error()->find("Failed to connect"), std::string::npos) << sync.error();
    EXPECT_GE(elapsed, options.connect_timeout - clock_rounding);
    EXPECT_LT(elapsed, options.connect_timeout + time_out_slack);

    http::request_options own;
    own.connect_timeout = 400ms;
    start = clock_type::now();
    const auto async = await(stuck->perform_async_request(http::method::get, "/", "", own, {}));
    elapsed = clock_type::now() - start;
    EXPECT_TRUE(timed_out(async)) << async.error();
    EXPECT_GE(elapsed, own.connect_timeout - clock_rounding);
    EXPECT_LT(elapsed, own.connect_timeout + time_out_slack);
}

}  // namespace
