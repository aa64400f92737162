#include "client_impl.hpp"

#include <core/exception.hpp>
#include <core/scope_guard.hpp>
#include <core/source_location.hpp>

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace orq::libs::core::http {

namespace {

// Bounds a redirect loop, which would otherwise run until the transfer time-out
// (forever when there is none).
constexpr long max_redirects = 30;

// Appends what libcurl received to the response body. Running out of memory
// aborts the transfer instead of throwing through libcurl.
std::size_t write_body(char* _data, std::size_t _size, std::size_t _count, void* _body) noexcept {
    const std::size_t bytes = _size * _count;
    try {
        static_cast<std::string*>(_body)->append(_data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// The options of one transfer. A refused option ends the setting: the request
// must not go out other than asked, so its result carries the refusal instead.
class easy_options {
public:
    explicit easy_options(CURL* _handle) : m_handle(_handle) {}

    template <typename Value>
    void set(CURLoption _option, const char* _name, Value _value) {
        if (m_error) {
            return;
        }
        const CURLcode code = curl_easy_setopt(m_handle, _option, _value);
        if (code != CURLE_OK) {
            m_error = std::string("curl_easy_setopt failed for ") + _name + ":" + curl_easy_strerror(code);
        }
    }

    const boost::optional<std::string>& error() const { return m_error; }

private:
    CURL* m_handle;
    boost::optional<std::string> m_error;
};

// Names the option in the refusal.
#define ORQ_SET_OPTION(options, option, value) (options).set(option, #option, value)

std::size_t worker_thread_count(int _num_threads) {
    if (_num_threads < 1) {
        throw exception("HTTP client needs at least one worker thread, got " + std::to_string(_num_threads),
                        ORQ_SOURCE_LOCATION);
    }
    return static_cast<std::size_t>(_num_threads);
}

std::chrono::milliseconds checked_timeout(std::chrono::milliseconds _timeout, const char* _what) {
    if (_timeout.count() < 0) {
        throw exception(
            std::string("HTTP client's ") + _what + " is negative: " + std::to_string(_timeout.count()) + " ms",
            ORQ_SOURCE_LOCATION);
    }
    return _timeout;
}

const std::vector<header>& checked_headers(const std::vector<header>& _headers) {
    if (const auto refusal = detail::refuse_headers(_headers)) {
        throw exception("HTTP client's " + *refusal, ORQ_SOURCE_LOCATION);
    }
    return _headers;
}

// A TLS file is read at creation, so that a wrong path or a file the process
// may not read shows at once, not with the first HTTPS request.
const std::string& checked_pem_file(const std::string& _path, const char* _what) {
    if (_path.empty()) {
        return _path;
    }
    const auto refuse = [&](const std::string& _why) {
        throw exception(std::string("HTTP client cannot use its ") + _what + " " + _path + ": " + _why,
                        ORQ_SOURCE_LOCATION);
    };
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        refuse(std::strerror(errno));
    }
    const scope_guard close_guard = make_scope_guard([fd] { ::close(fd); });
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            refuse(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.find("-----BEGIN ") == std::string::npos) {
        refuse("it holds no PEM block");
    }
    return _path;
}

// The key goes with a client certificate (which may hold it too).
const std::string& checked_key_file(const client_options& _options) {
    if (!_options.key_file.empty() && _options.certificate_file.empty()) {
        throw exception("HTTP client has a key file but no certificate file: " + _options.key_file,
                        ORQ_SOURCE_LOCATION);
    }
    return checked_pem_file(_options.key_file, "key file");
}

// libcurl's reason for a failed transfer: the code's text, and the details
// of its error buffer ("SSL certificate problem: ...", "Operation timed out
// after ...") when there are any.
std::string transfer_error(CURLcode _code, const char* _details) {
    std::string text = std::string("curl_easy_perform failed:") + curl_easy_strerror(_code);
    if (_details[0] != '\0' && text.find(_details) == std::string::npos) {
        text.append(" (").append(_details);
        while (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        text.push_back(')');
    }
    return text;
}

}  // namespace

namespace detail {

easy_handle::easy_handle() : curl(curl_easy_init()) {}

easy_handle::~easy_handle() {
    curl_easy_cleanup(curl);
}

std::unique_ptr<easy_handle> easy_handles::acquire() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<easy_handle> handle = std::move(m_idle.back());
            m_idle.pop_back();
            return handle;
        }
    }
    return std::make_unique<easy_handle>();
}

void easy_handles::release(std::unique_ptr<easy_handle> _handle) noexcept {
    // Nothing in an idle handle points at the memory of a finished request.
    curl_easy_setopt(_handle->curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(_handle->curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(_handle->curl, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.push_back(std::move(_handle));
    } catch (...) {
        // Out of memory: the handle and its connections go.
    }
}

void finished_transfers::add(handle_impl& _handle, result&& _result) {
    // Complete before the result can reach the loop, so that a callback that
    // looks at is_complete() sees it as returned.
    _handle.mark_complete();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished.push_back({_handle.weak_from_this(), std::move(_result)});
        if (std::exchange(m_turn_posted, true)) {
            return;
        }
    }
    post_turn();
}

void finished_transfers::post_turn() {
    // Outside the lock: the loop's thread, woken by the post, takes it next.
    try {
        m_loop.post([self = shared_from_this()] { self->deliver(); }, source_location());
    } catch (...) {
        // No turn is due after all: the next result posts one.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_turn_posted = false;
        throw;
    }
}

void finished_transfers::deliver() {
    std::vector<finished> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        batch.swap(m_finished);
        m_turn_posted = false;
    }
    std::size_t next = 0;
    try {
        while (next < batch.size()) {
            finished& one = batch[next++];
            if (const auto handle = one.handle.lock()) {
                handle->deliver_on_loop(std::move(one.outcome));
            }
        }
    } catch (...) {
        // The rest go first on the next turn, in their order.
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished.insert(m_finished.begin(),
                              std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next)),
                              std::make_move_iterator(batch.end()));
            post = !m_finished.empty() && !std::exchange(m_turn_posted, true);
        }
        if (post) {
            post_turn();
        }
        throw;
    }
}

}  // namespace detail

client_impl::client_impl(events_loop& _main_events_loop, const component_logger& _logger, const std::string& _address,
                         const client_options& _options)
    : m_main_events_loop(_main_events_loop),
      m_logger(_logger),
      m_base_url(_address),
      m_timeout(checked_timeout(_options.timeout, "time-out")),
      m_connect_timeout(checked_timeout(_options.connect_timeout, "connect time-out")),
      m_disabled_methods(_options.disabled_methods.begin(), _options.disabled_methods.end()),
      m_headers(checked_headers(_options.headers)),
      m_ca_file(checked_pem_file(_options.ca_file, "CA file")),
      m_certificate_file(checked_pem_file(_options.certificate_file, "certificate file")),
      m_key_file(checked_key_file(_options)),
      m_verify_peer(_options.verify_peer),
      m_shared_curl_data(),
      m_json_headers(detail::make_header_list(detail::content::json, m_headers, {})),
      m_empty_body_headers(detail::make_header_list(detail::content::empty, m_headers, {})),
      m_no_content_headers(detail::make_header_list(detail::content::none, m_headers, {})),
      m_easy_handles(),
      m_finished(std::make_shared<detail::finished_transfers>(_main_events_loop)),
      m_alive(std::make_shared<const bool>(true)),
      m_worker_thread_pool(worker_thread_count(_options.num_threads)) {
    if (!m_verify_peer) {
        m_logger.warning(
            "HTTP client of %1% does not verify its servers: their certificates and names are not checked") %
            _address;
    }
}

client_impl::~client_impl() {
    m_alive.reset();
    // Requests still queued are dropped; a transfer in progress ends first
    // (bounded by its time-out unless there is none).
    m_worker_thread_pool.stop();
    m_worker_thread_pool.join();
}

result client_impl::perform_request(method _method, boost::string_view _address) {
    return perform_request(_method, _address, boost::string_view());
}

result client_impl::perform_request(method _method, boost::string_view _address, boost::string_view _body) {
    return perform_request_impl(_method, _address, _body, request_options());
}

result client_impl::perform_request(method _method, boost::string_view _address, boost::string_view _body,
                                    const request_options& _options) {
    return perform_request_impl(_method, _address, _body, _options);
}

client::handle_ptr client_impl::perform_async_request(method _method, std::string _address, callback _callback) {
    return perform_async_request(_method, std::move(_address), std::string(), std::move(_callback));
}

client::handle_ptr client_impl::perform_async_request(method _method, std::string _address, std::string _body,
                                                      callback _callback) {
    return perform_async_request_impl(
        std::make_shared<const queued_request>(queued_request{_method, std::move(_address), std::move(_body), {}}),
        std::move(_callback));
}

client::handle_ptr client_impl::perform_async_request(method _method, std::string _address, std::string _body,
                                                      request_options _options, callback _callback) {
    return perform_async_request_impl(std::make_shared<const queued_request>(queued_request{
                                          _method, std::move(_address), std::move(_body), std::move(_options)}),
                                      std::move(_callback));
}

client::handle_ptr client_impl::perform_async_request(method _method, std::string _address, std::string _body) {
    return perform_async_request(_method, std::move(_address), std::move(_body), callback());
}

boost::optional<std::string> client_impl::configure(detail::easy_handle& _handle) const {
    easy_options options(_handle.curl);
    ORQ_SET_OPTION(options, CURLOPT_WRITEFUNCTION, &write_body);
    ORQ_SET_OPTION(options, CURLOPT_ERRORBUFFER, _handle.error_details);
    ORQ_SET_OPTION(options, CURLOPT_FOLLOWLOCATION, 1L);
    ORQ_SET_OPTION(options, CURLOPT_MAXREDIRS, max_redirects);
    // libcurl's signal-based DNS time-outs are unsafe with threads.
    ORQ_SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
    ORQ_SET_OPTION(options, CURLOPT_SHARE, m_shared_curl_data.get_ptr());
    if (!m_ca_file.empty()) {
        ORQ_SET_OPTION(options, CURLOPT_CAINFO, m_ca_file.c_str());
    }
    if (!m_certificate_file.empty()) {
        ORQ_SET_OPTION(options, CURLOPT_SSLCERT, m_certificate_file.c_str());
        ORQ_SET_OPTION(options, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!m_key_file.empty()) {
        ORQ_SET_OPTION(options, CURLOPT_SSLKEY, m_key_file.c_str());
        ORQ_SET_OPTION(options, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (!m_verify_peer) {
        ORQ_SET_OPTION(options, CURLOPT_SSL_VERIFYPEER, 0L);
        ORQ_SET_OPTION(options, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    return options.error();
}

result client_impl::perform_request_impl(method _method, boost::string_view _address, boost::string_view _body,
                                         const request_options& _options) {
    const char* const method_name = to_string(_method);
    detail::request_url url = m_base_url.join(_address);
    if (url.error) {
        return result(std::move(*url.error));
    }
    if (auto refusal = detail::refuse_headers(_options.headers)) {
        return result(std::move(*refusal));
    }
    if (_options.timeout.count() < 0 || _options.connect_timeout.count() < 0) {
        return result("Request time-out is negative: " + std::to_string(_options.timeout.count()) + " ms, connect " +
                      std::to_string(_options.connect_timeout.count()) + " ms");
    }
    // POST and PUT always carry content, if only "Content-Length: 0"; the
    // other methods carry the body they are given.
    const bool with_content = !_body.empty() || _method == method::post || _method == method::put;
    const detail::content content =
        _body.empty() ? with_content ? detail::content::empty : detail::content::none : detail::content::json;
    // Requests without headers of their own share the client's lists.
    const header_list own_headers =
        _options.headers.empty() ? header_list() : detail::make_header_list(content, m_headers, _options.headers);
    curl_slist* const headers = !_options.headers.empty()           ? own_headers.get()
                                : content == detail::content::json  ? m_json_headers.get()
                                : content == detail::content::empty ? m_empty_body_headers.get()
                                                                    : m_no_content_headers.get();

    std::unique_ptr<detail::easy_handle> handle = m_easy_handles.acquire();
    ORQ_CHECK(handle->curl != NULL);
    CURL* const curl_handle = handle->curl;
    // The handle goes back with its options, open connections and caches.
    const scope_guard handle_guard = make_scope_guard([this, &handle] { m_easy_handles.release(std::move(handle)); });
    if (!handle->configured) {
        if (auto refusal = configure(*handle)) {
            return result(std::move(*refusal));
        }
        handle->configured = true;
    }

    // Every option below is set on every transfer: a value left by the
    // handle's previous transfer must not carry over.
    std::string body;
    easy_options options(curl_handle);
    ORQ_SET_OPTION(options, CURLOPT_HTTPHEADER, headers);
    if (with_content) {
        ORQ_SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(_body.size()));
        // Not copied: the transfer happens inside this call. Never null, which
        // would make libcurl read the body through a read function.
        ORQ_SET_OPTION(options, CURLOPT_POSTFIELDS, _body.empty() ? "" : _body.data());
    } else {
        ORQ_SET_OPTION(options, CURLOPT_HTTPGET, 1L);
    }
    if (_method == method::post) {
        // libcurl's own POST, not a custom verb: after 301, 302 and 303 the
        // next request is a GET without the body, after 307 and 308 the same POST.
        ORQ_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        ORQ_SET_OPTION(options, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_GET_ALL));
    } else if (_method == method::get && !with_content) {
        ORQ_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        ORQ_SET_OPTION(options, CURLOPT_POSTREDIR, 0L);
    } else {
        // A custom verb is sent on every request of the transfer, redirected
        // ones included; the body goes along on every redirect too.
        ORQ_SET_OPTION(options, CURLOPT_CUSTOMREQUEST, method_name);
        ORQ_SET_OPTION(options, CURLOPT_POSTREDIR, with_content ? static_cast<long>(CURL_REDIR_POST_ALL) : 0L);
    }
    ORQ_SET_OPTION(options, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    const auto timeout = _options.timeout.count() != 0 ? _options.timeout : m_timeout;
    const auto connect_timeout = _options.connect_timeout.count() != 0 ? _options.connect_timeout : m_connect_timeout;
    ORQ_SET_OPTION(options, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    ORQ_SET_OPTION(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    ORQ_SET_OPTION(options, CURLOPT_URL, url.url.c_str());
    if (options.error()) {
        return result(*options.error());
    }

    if (m_disabled_methods.count(_method) != 0) {
        return result(std::move(body), 200);
    }
    handle->error_details[0] = '\0';
    const CURLcode code = curl_easy_perform(curl_handle);
    if (code != CURLE_OK) {
        return result(transfer_error(code, handle->error_details));
    }
    long status = 200;
    curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &status);
    return result(std::move(body), static_cast<int>(status));
}

client::handle_ptr client_impl::perform_async_request_impl(std::shared_ptr<const queued_request> _request,
                                                           callback _callback) {
    // Runs on start() and on every restart(). Only the weak pointer to the
    // handle travels with the job: the handle's owner decides its lifetime.
    auto start = [this, alive = std::weak_ptr<const bool>(m_alive), request = std::move(_request)](
                     handle_impl::ptr /*_self*/, std::weak_ptr<handle_impl> _weak_self) {
        if (alive.expired()) {
            // restart() on a handle that outlived its client: nothing to send.
            return;
        }
        // Straight to the pool: its scheduler hands each transfer to an idle
        // thread at once.
        boost::asio::post(m_worker_thread_pool, [this, alive, weak_self = std::move(_weak_self), request] {
            if (alive.expired()) {
                // The client is being destroyed: requests not started yet are dropped.
                return;
            }
            run_worker_job(weak_self, *request);
        });
    };
    handle_impl::ptr handle = handle_impl::create(m_main_events_loop, std::move(start));
    // Installed before the request can complete: a caller on any thread gets
    // its result, however fast the result reaches the loop.
    if (_callback) {
        handle->set_callback(std::move(_callback));
    }
    handle->start();
    return handle;
}

void client_impl::run_worker_job(const std::weak_ptr<handle_impl>& _handle, const queued_request& _request) noexcept {
    if (_handle.expired()) {
        return;
    }
    // A failure to make an easy handle, or a method outside the enumeration,
    // completes the request with its text: nothing may leave a pool thread.
    try {
        auto outcome = [&] {
            try {
                return perform_request_impl(_request.verb, _request.address, _request.body, _request.options);
            } catch (...) {
                return result(exception_to_string());
            }
        }();
        if (const auto handle = _handle.lock()) {
            m_finished->add(*handle, std::move(outcome));
        }
    } catch (...) {
        // Out of memory handing the result over: the request stays open.
        m_logger.log_exception(ORQ_SOURCE_LOCATION);
    }
}

#undef ORQ_SET_OPTION

}  // namespace orq::libs::core::http
