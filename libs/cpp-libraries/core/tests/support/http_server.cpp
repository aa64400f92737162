#include "http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

namespace orq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using tls_stream = beast::ssl_stream<tcp::socket>;

// Header names are matched without regard to case, so "content-type" finds "Content-Type"; with
// duplicate names the first value wins.
std::optional<std::string> http_request_record::header(const std::string& _name) const {
    const auto same = [](const std::string& _a, const std::string& _b) {
        return _a.size() == _b.size() && std::equal(_a.begin(), _a.end(), _b.begin(), [](char _x, char _y) {
                   // The cast to unsigned char keeps std::tolower defined for bytes above 127.
                   return std::tolower(static_cast<unsigned char>(_x)) == std::tolower(static_cast<unsigned char>(_y));
               });
    };
    for (const auto& [name, value] : headers) {
        if (same(name, _name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Shared by the server object and its asynchronous handlers; sessions keep a reference to it and
// the threads a raw pointer, so it must outlive the threads, which the destructor ensures by
// joining them first.
struct http_server::state {
    handler m_handler;
    // When false, requests are still counted but not stored.
    bool m_record = true;
    asio::io_context m_io_context;
    tcp::acceptor m_acceptor{m_io_context};
    // Engaged in the HTTPS mode.
    std::optional<ssl::context> m_tls;
    std::vector<std::thread> m_threads;

    // Guards the counters and m_requests below; m_changed is notified after each change, outside
    // the lock.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<http_request_record> m_requests;
    // Counts every request, including those not recorded.
    std::size_t m_request_count = 0;
    // Also the source of session ids: the first connection gets 1.
    int m_connections = 0;
    std::size_t m_replies = 0;
    std::size_t m_failed_handshakes = 0;
    // Timers of the held replies; touched on the server thread only.
    std::vector<std::weak_ptr<asio::steady_timer>> m_held;

    void accept();
    void count_failed_handshake();
};

namespace {

// One accepted connection: (in the HTTPS mode, a handshake first) read a
// request, answer it (after the reply's delay), and read the next one while
// the client keeps the connection alive.
template <typename Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
public:
    static constexpr bool is_tls = std::is_same_v<Stream, tls_stream>;

    // The timer is shared so that m_held can refer to it weakly.
    session(http_server::state& _server, Stream _stream, int _id)
        : m_server(_server),
          m_stream(std::move(_stream)),
          m_timer(std::make_shared<asio::steady_timer>(m_stream.get_executor())),
          m_id(_id) {}

    // Must be called on a session owned by a shared_ptr: the session then lives only through the
    // callbacks that capture it. A failed handshake is counted and the session dropped.
    void start() {
        if constexpr (is_tls) {
            m_stream.async_handshake(ssl::stream_base::server,
                                     [self = this->shared_from_this()](beast::error_code _error) {
                                         if (_error) {
                                             self->m_server.count_failed_handshake();
                                             return;
                                         }
                                         self->read();
                                     });
        } else {
            read();
        }
    }

private:
    void read() {
        // A parser serves one message, so each request gets a fresh one; m_buffer is kept, so
        // bytes read past one request feed the next.
        m_parser.emplace();
        // Beast's default of 1 MiB would refuse the large bodies some tests send.
        m_parser->body_limit(body_limit);
        bhttp::async_read(m_stream, m_buffer, *m_parser,
                          [self = this->shared_from_this()](beast::error_code _error, std::size_t) {
                              // On an error (peer closed, or the context stopped) nothing more is
                              // started, so the session is freed with this callback.
                              if (!_error) {
                                  self->m_request = self->m_parser->release();
                                  self->answer();
                              }
                          });
    }

    void answer();
    void write();
    void close();

    http_server::state& m_server;
    Stream m_stream;
    std::shared_ptr<asio::steady_timer> m_timer;
    int m_id;
    static constexpr std::uint64_t body_limit = 64 * 1024 * 1024;

    beast::flat_buffer m_buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    bhttp::request<bhttp::string_body> m_request;
    bhttp::response<bhttp::string_body> m_response;
};

}  // namespace

void http_server::state::accept() {
    m_acceptor.async_accept([this](beast::error_code _error, tcp::socket _socket) {
        if (_error) {
            return;  // closed by the destructor
        }
        // The id is taken under the lock because several server threads may accept in turn.
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            id = ++m_connections;
        }
        m_changed.notify_all();
        if (m_tls) {
            std::make_shared<session<tls_stream>>(*this, tls_stream(std::move(_socket), *m_tls), id)->start();
        } else {
            std::make_shared<session<tcp::socket>>(*this, std::move(_socket), id)->start();
        }
        // Re-arms the acceptor for the next connection.
        accept();
    });
}

void http_server::state::count_failed_handshake() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_failed_handshakes;
    }
    m_changed.notify_all();
}

template <typename Stream>
void session<Stream>::answer() {
    http_request_record record;
    record.method = std::string(m_request.method_string());
    record.target = std::string(m_request.target());
    for (const auto& field : m_request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = m_request.body();
    record.connection = m_id;

    http_reply reply;
    // Without a handler each request gets the body "ok" and the other fields of a default
    // http_reply.
    if (m_server.m_handler) {
        reply = m_server.m_handler(record);
    } else {
        reply.body = "ok";
    }
    // The response is reset because a kept-alive session reuses it for the next request.
    m_response = {};
    m_response.version(11);
    m_response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) {
        m_response.set(name, value);
    }
    m_response.body() = reply.body;
    m_response.keep_alive(m_request.keep_alive());
    // Sets Content-Length from the body.
    m_response.prepare_payload();
    {
        // Counted and recorded before the reply goes out, so wait_for_requests() can return while
        // a reply is still delayed or held.
        std::lock_guard<std::mutex> lock(m_server.m_mutex);
        ++m_server.m_request_count;
        if (m_server.m_record) {
            m_server.m_requests.push_back(std::move(record));
        }
    }
    m_server.m_changed.notify_all();

    // The timer never expires, and write() runs on any completion, including the cancellation from
    // release_held().
    if (reply.hold) {
        // Cancelled by release_held(), which is what lets the reply go.
        m_timer->expires_at(asio::steady_timer::time_point::max());
        m_server.m_held.push_back(m_timer);
        m_timer->async_wait([self = this->shared_from_this()](beast::error_code) { self->write(); });
    } else if (reply.delay.count() > 0) {
        m_timer->expires_after(reply.delay);
        m_timer->async_wait([self = this->shared_from_this()](beast::error_code _error) {
            if (!_error) {
                self->write();
            }
        });
    } else {
        write();
    }
}

template <typename Stream>
void session<Stream>::write() {
    bhttp::async_write(m_stream, m_response, [self = this->shared_from_this()](beast::error_code _error, std::size_t) {
        if (_error) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->m_server.m_mutex);
            ++self->m_server.m_replies;
        }
        self->m_server.m_changed.notify_all();
        // Mirrors the request's keep-alive: read the next request, or close.
        if (self->m_response.keep_alive()) {
            self->read();
        } else {
            self->close();
        }
    });
}

template <typename Stream>
void session<Stream>::close() {
    // TLS sends its close notification asynchronously; a plain socket closes only its sending
    // half, so the client sees the end of the stream.
    if constexpr (is_tls) {
        m_stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
        beast::error_code ignored;
        m_stream.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// The HTTPS mode always uses one thread and records requests.
http_server::http_server(handler _handler, const http_tls& _tls) : m_state(std::make_shared<state>()) {
    ssl::context& context = m_state->m_tls.emplace(ssl::context::tls_server);
    context.use_certificate_chain_file(_tls.certificate_file);
    context.use_private_key_file(_tls.key_file, ssl::context::pem);
    if (!_tls.client_ca_file.empty()) {
        context.load_verify_file(_tls.client_ca_file);
        // A client CA file makes a client certificate mandatory.
        context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        // OpenSSL refuses to resume a session of a verified client without a
        // session context (a client reconnecting would get an internal error).
        static const unsigned char session_context[] = "orq-test-http-server";
        // The size minus one leaves out the string's terminator.
        SSL_CTX_set_session_id_context(context.native_handle(), session_context, sizeof(session_context) - 1);
    }
    start(std::move(_handler), 1, true);
}

http_server::http_server(handler _handler, int _threads, bool _record) : m_state(std::make_shared<state>()) {
    start(std::move(_handler), _threads, _record);
}

void http_server::start(handler _handler, int _threads, bool _record) {
    m_state->m_handler = std::move(_handler);
    m_state->m_record = _record;
    // Port 0 lets the system choose a free port; port() reads it back from the acceptor.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    m_state->m_acceptor.open(endpoint.protocol());
    m_state->m_acceptor.bind(endpoint);
    m_state->m_acceptor.listen();
    m_state->accept();
    // At least one thread runs even when _threads is zero or negative.
    for (int i = 0; i < std::max(_threads, 1); ++i) {
        m_state->m_threads.emplace_back([state = m_state.get()] { state->m_io_context.run(); });
    }
}

http_server::~http_server() {
    // stop() makes run() return in every thread even with operations pending, so the joins do not
    // wait for open connections.
    m_state->m_io_context.stop();
    for (auto& thread : m_state->m_threads) {
        thread.join();
    }
    // The io_context goes with the state and takes the sessions' pending
    // operations (and so the sessions) with it.
}

void http_server::release_held() {
    // Posted onto the io_context rather than run on the caller's thread, since the timers belong
    // to the server's threads.
    asio::post(m_state->m_io_context, [state = m_state.get()] {
        for (const auto& held : state->m_held) {
            // A held reply whose session is already gone is skipped.
            if (const auto timer = held.lock()) {
                timer->cancel();
            }
        }
        // Cleared, so a reply held later needs another release.
        state->m_held.clear();
    });
}

int http_server::port() const {
    return m_state->m_acceptor.local_endpoint().port();
}

std::string http_server::base_url() const {
    return (m_state->m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::vector<http_request_record> http_server::requests() const {
    std::lock_guard<std::mutex> lock(m_state->m_mutex);
    return m_state->m_requests;
}

std::size_t http_server::request_count() const {
    std::lock_guard<std::mutex> lock(m_state->m_mutex);
    return m_state->m_request_count;
}

int http_server::connection_count() const {
    std::lock_guard<std::mutex> lock(m_state->m_mutex);
    return m_state->m_connections;
}

std::size_t http_server::replies_sent() const {
    std::lock_guard<std::mutex> lock(m_state->m_mutex);
    return m_state->m_replies;
}

std::size_t http_server::failed_handshakes() const {
    std::lock_guard<std::mutex> lock(m_state->m_mutex);
    return m_state->m_failed_handshakes;
}

// True once _count requests have arrived, false on timeout; the predicate is checked under the
// lock, so a notification before the wait is not missed.
bool http_server::wait_for_requests(std::size_t _count, std::chrono::milliseconds _timeout) const {
    std::unique_lock<std::mutex> lock(m_state->m_mutex);
    return m_state->m_changed.wait_for(lock, _timeout, [&] { return m_state->m_request_count >= _count; });
}

}  // namespace orq::test
